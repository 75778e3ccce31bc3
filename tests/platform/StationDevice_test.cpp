// Station devices: 65-byte transfers over a simulated station's socket (the
// peer here is a plain socket, not the layer's own listener), reads that
// complete at once or after the wait, the station going away, open
// failures, the write time-out, failing system calls, a hidraw-like
// character stream, and the listening side used by the virtual station.
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using namespace platform;

namespace {

using Transfer = std::array<uint8_t, STATION_TRANSFER_BYTES>;

// Byte 0 stays zero in the report-number position, and byte i is seed+i modulo 256. For example,
// seed 7 gives byte 1 = 8 and byte 64 = 71, so transfers with different seeds can be told apart.
Transfer pattern(uint8_t seed)
{
    Transfer t{};
    for (size_t i = 1; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(seed + i);
    return t;
}

sockaddr_un unixAddress(const std::string& path)
{
    // The zeroed address plus a copy of at most the size minus one leaves the path NUL-terminated.
    // A longer path is cut short.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A bound SOCK_SEQPACKET socket; listening unless told otherwise.
int bindAt(const std::string& path, bool listening = true)
{
    // The socket is closed if any step fails, and -1 is returned. Without listening the name
    // exists but refuses connections, which the open-failure test uses.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unixAddress(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A plain client of a listening socket.
int connectTo(const std::string& path)
{
    // Returns a connected descriptor, or -1 after closing the socket.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unixAddress(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    ::close(fd);
    return -1;
}

bool readable(int fd, int limitMs = 10000)
{
    // True when poll reports the descriptor ready within the limit, 10 s by default. A hang-up
    // also counts, since it makes poll return 1.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, limitMs) == 1;
}

class Fd {
public:
    // Owns one descriptor, closed on reset or destruction. -1 means none.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A station socket in the private station directory, a connected write and
// read handle pair, and the station's end of that connection.
class StationDeviceTest : public ::testing::Test {
protected:
    // Each test gets a listening socket standing in for the station, inside the stations directory
    // of a temporary environment.
    void SetUp() override
    {
        path_ = env_.path("stations/vid_04d8&pid_a59c&sn_0001");
        listener_.reset(bindAt(path_));
        ASSERT_GE(listener_.get(), 0);
    }
    // The write time-out test scales time, so the scale saved when the fixture was built is
    // restored after every test.
    void TearDown() override { setTimeScale(savedScale_); }

    // Opens both handles the way the worker does and accepts the connection.
    void connect()
    {
        // The write handle owns the connection and the read handle borrows it, so they must be
        // opened in this order. The connection waits in the listen backlog until the accept.
        ASSERT_EQ(writer_.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
        ASSERT_EQ(reader_.open(path_, StationDevice::Access::Read, &writer_), ERROR_SUCCESS);
        peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(peer_.get(), 0);
    }

    // One send per packet: SOCK_SEQPACKET delivers it as one message.
    void peerSend(const uint8_t* data, size_t size) { ASSERT_EQ(::send(peer_.get(), data, size, 0), ssize_t(size)); }

    kss::test::TempEnv env_;
    double savedScale_ = timeScale();
    std::string path_;
    Fd listener_;
    Fd peer_;
    StationDevice writer_;
    StationDevice reader_;
};

} // namespace

// ---- which paths are simulated stations ----

TEST(StationPath, SimulatedOnlyDirectlyInsideTheStationDirectory)
{
    // Only a name directly inside the station directory counts. The directory itself, a trailing
    // slash, a subdirectory, "..", a sibling directory whose name starts the same, a device node
    // and an empty path do not.
    kss::test::TempEnv env;
    const std::string dir = env.path("stations");
    struct Row {
        std::string path;
        bool expected;
    } rows[] = {
        {dir + "/vid_04d8&pid_a59c&sn_0001", true},
        {dir + "/anything", true},
        {dir + "/", false},
        {dir, false},
        {dir + "/sub/vid_04d8&pid_a59c&sn_0001", false},
        {dir + "/..", false},
        {dir + "x/vid_04d8&pid_a59c&sn_0001", false},
        {"/dev/hidraw0", false},
        {"", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(isSimulatedStationPath(r.path), r.expected) << r.path;

    // A doubled trailing slash in KSS_STATION_DIR still matches, so the directory is compared
    // after normalising. Once the variable is unset, the same path no longer counts as a station.
    setenv("KSS_STATION_DIR", (dir + "//").c_str(), 1);
    EXPECT_TRUE(isSimulatedStationPath(dir + "/vid_04d8&pid_a59c&sn_0001"));
    unsetenv("KSS_STATION_DIR");
    EXPECT_FALSE(isSimulatedStationPath(dir + "/vid_04d8&pid_a59c&sn_0001"));
}

// ---- transfers ----

TEST_F(StationDeviceTest, WriteSendsOnePacketOfSixtyFiveBytes)
{
    connect();
    Transfer out = pattern(7);
    uint32_t written = 0;
    // 6000 is the write time limit in milliseconds.
    ASSERT_EQ(writer_.write(out.data(), out.size(), 6000, written), ERROR_SUCCESS);
    EXPECT_EQ(written, STATION_TRANSFER_BYTES);

    uint8_t in[200];
    ASSERT_TRUE(readable(peer_.get()));
    // A 200-byte receive gets exactly 65, so the write went out as one packet with nothing added.
    ASSERT_EQ(::recv(peer_.get(), in, sizeof in, 0), ssize_t(STATION_TRANSFER_BYTES));
    EXPECT_EQ(std::memcmp(in, out.data(), out.size()), 0);
}

struct ReadCase {
    const char* name;
    // Chooses whether the packet is queued before startRead or arrives while the read is pending.
    bool peerSendsFirst;   // the packet is there before the read starts
};

class StationDeviceRead : public StationDeviceTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(StationDeviceRead, DeliversTheTransferAtOnceOrAfterTheWait)
{
    connect();
    // Index 0 is stop and index 1 is the reader, so WAIT_OBJECT_0 + 1 means the reader was
    // signalled. The sentinel 99 shows that the immediate case sets the byte count.
    Event stop(true);
    Waitable* objects[] = {&stop, &reader_};
    Transfer sent = pattern(40);
    Transfer got{};
    uint32_t bytes = 99;

    if (GetParam().peerSendsFirst) {
        peerSend(sent.data(), sent.size());
        ASSERT_TRUE(readable(reader_.waitDescriptor()));
        // With the packet already queued, startRead completes at once with all 65 bytes and leaves
        // no read pending.
        ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_SUCCESS);
        EXPECT_EQ(bytes, STATION_TRANSFER_BYTES);
        EXPECT_FALSE(reader_.readPending());
    } else {
        // With nothing queued, the read is left pending, the last error is set to match, and a
        // zero-timeout wait finds neither object signalled.
        ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_IO_PENDING);
        EXPECT_EQ(getLastError(), ERROR_IO_PENDING);
        EXPECT_TRUE(reader_.readPending());
        EXPECT_EQ(waitForMultipleObjects(objects, 0), WAIT_TIMEOUT);
        peerSend(sent.data(), sent.size());
        ASSERT_EQ(waitForMultipleObjects(objects, 10000), WAIT_OBJECT_0 + 1);
    }
    // The worker fetches the result either way.
    got.fill(0);
    // The transfer was cleared first, so finishRead must deliver it again even when startRead had
    // already completed.
    ASSERT_EQ(reader_.finishRead(got.data(), bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, STATION_TRANSFER_BYTES);
    EXPECT_EQ(got, sent);
    // Nothing left: a new read waits again.
    EXPECT_EQ(reader_.startRead(got.data(), bytes), ERROR_IO_PENDING);
}

INSTANTIATE_TEST_SUITE_P(Cases, StationDeviceRead,
                         ::testing::Values(ReadCase{"CompletesAtOnce", true}, ReadCase{"PendingThenSignalled", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationDeviceTest, PacketBoundariesAreKept)
{
    connect();
    // A 3-byte packet is followed by a full one. Each startRead returns one packet with its own
    // length, because SOCK_SEQPACKET keeps message boundaries.
    const uint8_t shortPacket[3] = {0, 1, 2};
    Transfer full = pattern(3);
    peerSend(shortPacket, sizeof shortPacket);
    peerSend(full.data(), full.size());
    Transfer got{};
    uint32_t bytes = 0;
    ASSERT_TRUE(readable(reader_.waitDescriptor()));
    ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, 3u);
    ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, STATION_TRANSFER_BYTES);
    EXPECT_EQ(got, full);
}

TEST_F(StationDeviceTest, CancelledReadReportsAborted)
{
    connect();
    Transfer got{};
    uint32_t bytes = 0;
    // Cancelling a pending read clears it, and the result then fetched is ERROR_OPERATION_ABORTED.
    ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_IO_PENDING);
    reader_.cancelIo();
    EXPECT_FALSE(reader_.readPending());
    EXPECT_EQ(reader_.finishRead(got.data(), bytes), ERROR_OPERATION_ABORTED);
}

// ---- one connection, two handles ----

long openDescriptors()
{
    // Counts every open descriptor, including the one the directory iteration itself holds.
    // Comparing two counts cancels that out.
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_F(StationDeviceTest, ReadHandleUsesTheWriteHandlesConnection)
{
    ASSERT_EQ(writer_.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    // The read handle adds no descriptor and waits on the write handle's descriptor.
    const long withWriter = openDescriptors();
    ASSERT_EQ(reader_.open(path_, StationDevice::Access::Read, &writer_), ERROR_SUCCESS);
    EXPECT_EQ(openDescriptors(), withWriter);   // no descriptor of its own
    EXPECT_EQ(reader_.waitDescriptor(), writer_.waitDescriptor());
    peer_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(peer_.get(), 0);

    // What the station sends reaches the read handle; closing the read
    // handle leaves the connection to the write handle.
    Transfer sent = pattern(21), got{};
    // After the station's packet is read, closing the read handle leaves the write handle able to
    // send.
    uint32_t bytes = 0, written = 0;
    peerSend(sent.data(), sent.size());
    ASSERT_TRUE(readable(reader_.waitDescriptor()));
    ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_SUCCESS);
    EXPECT_EQ(got, sent);
    reader_.close();
    EXPECT_FALSE(reader_.isOpen());
    ASSERT_EQ(writer_.write(sent.data(), sent.size(), 6000, written), ERROR_SUCCESS);
    EXPECT_EQ(written, STATION_TRANSFER_BYTES);

    // Closed the other way round, the read handle no longer reaches the
    // descriptor (which the process may have given to something else).
    ASSERT_EQ(reader_.open(path_, StationDevice::Access::Read, &writer_), ERROR_SUCCESS);
    // Closing the write handle closes the borrowing read handle too, and a later read answers
    // invalid handle.
    writer_.close();
    EXPECT_FALSE(reader_.isOpen());
    EXPECT_EQ(reader_.startRead(got.data(), bytes), ERROR_INVALID_HANDLE);

    // A read handle is no sibling to open another from, nor is a handle itself.
    ASSERT_EQ(writer_.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    // Only an open write handle can lend its connection. A read handle, or the handle being opened
    // itself, is refused as a sibling.
    ASSERT_EQ(reader_.open(path_, StationDevice::Access::Read, &writer_), ERROR_SUCCESS);
    StationDevice third;
    EXPECT_EQ(third.open(path_, StationDevice::Access::Read, &reader_), ERROR_INVALID_HANDLE);
    EXPECT_EQ(third.open(path_, StationDevice::Access::Read, &third), ERROR_INVALID_HANDLE);
}

// ---- the station going away ----

struct GoneCase {
    // Three orders are covered: the close meets a pending read, the close comes before any read,
    // or a 3-byte packet is queued before the close.
    const char* name;
    bool shortPacketFirst;   // a last packet of 3 bytes, then the close
    bool readPendingFirst;   // the close meets a read already waiting
};

class StationDeviceGone : public StationDeviceTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(StationDeviceGone, ReadEndsWithDeviceNotConnected)
{
    const GoneCase& c = GetParam();
    connect();
    Transfer got{};
    uint32_t bytes = 0;
    if (c.readPendingFirst) {
        ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_IO_PENDING);
    }
    if (c.shortPacketFirst) {
        const uint8_t part[3] = {0, 9, 9};
        peerSend(part, sizeof part);
    }
    // Closing the station's end ends the connection.
    peer_.reset();

    // In every case the hang-up or the queued packet signals the reader.
    ASSERT_EQ(waitForSingleObject(reader_, 10000), WAIT_OBJECT_0);
    if (!c.readPendingFirst) {
        // Without a pending read, a queued short packet is still delivered before the disconnect
        // is reported; otherwise the disconnect is reported at once.
        ASSERT_EQ(reader_.startRead(got.data(), bytes), c.shortPacketFirst ? ERROR_SUCCESS : ERROR_DEVICE_NOT_CONNECTED);
    }
    if (c.shortPacketFirst) {
        // The short packet is returned with its 3 bytes, and only the next read reports the
        // station gone.
        ASSERT_EQ(reader_.finishRead(got.data(), bytes), ERROR_SUCCESS);
        EXPECT_EQ(bytes, 3u);
        ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_DEVICE_NOT_CONNECTED);
    } else if (c.readPendingFirst) {
        EXPECT_EQ(reader_.finishRead(got.data(), bytes), ERROR_DEVICE_NOT_CONNECTED);
    }
    // Each path leaves ERROR_DEVICE_NOT_CONNECTED as the last error.
    EXPECT_EQ(getLastError(), ERROR_DEVICE_NOT_CONNECTED);

    // Writing to a station that went away fails without killing the process.
    Transfer out = pattern(1);
    uint32_t written = 0;
    // A send to the closed peer gives EPIPE. It is recorded as the failing call and mapped to
    // ERROR_BROKEN_PIPE with nothing written. The test process surviving shows that no SIGPIPE
    // ended it.
    EXPECT_EQ(writer_.write(out.data(), out.size(), 6000, written), ERROR_BROKEN_PIPE);
    EXPECT_EQ(written, 0u);
    EXPECT_STREQ(lastSysFailure().call, "send");
    EXPECT_EQ(lastSysFailure().err, EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Cases, StationDeviceGone,
                         ::testing::Values(GoneCase{"WhileReadPending", false, true},
                                           GoneCase{"BeforeReadStarts", false, false},
                                           GoneCase{"AfterAShortPacket", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- open failures ----

TEST_F(StationDeviceTest, OpenFailuresAnswerTheirErrorNumbers)
{
    const std::string dir = env_.path("stations");
    const std::string refusing = dir + "/vid_04d8&pid_a59c&sn_0002";
    // A bound socket that does not listen refuses connections, and that refusal is reported like a
    // missing station.
    Fd bound(bindAt(refusing, false));   // the file exists, nobody listens
    ASSERT_GE(bound.get(), 0);
    StationDevice closedSibling;

    // Together the rows give each failure its own code: missing file, refused connection, a path
    // longer than a socket address holds, a closed sibling, a missing device, an empty path and an
    // embedded NUL kept by the 13-byte constructor.
    struct Row {
        const char* name;
        std::string path;
        StationDevice::Access access;
        const StationDevice* sibling;
        uint32_t expected;
    } rows[] = {
        {"missing station", dir + "/vid_04d8&pid_a59c&sn_0404", StationDevice::Access::Write, nullptr, ERROR_FILE_NOT_FOUND},
        {"nobody listening", refusing, StationDevice::Access::Write, nullptr, ERROR_FILE_NOT_FOUND},
        {"name too long", dir + "/" + std::string(200, 'x'), StationDevice::Access::Write, nullptr,
         ERROR_FILENAME_EXCED_RANGE},
        {"sibling not open", path_, StationDevice::Access::Read, &closedSibling, ERROR_INVALID_HANDLE},
        {"missing device", env_.path("dev/hidraw7"), StationDevice::Access::Read, nullptr, ERROR_FILE_NOT_FOUND},
        {"empty path", "", StationDevice::Access::Write, nullptr, ERROR_INVALID_NAME},
        {"embedded NUL", std::string("/dev/hid\0raw0", 13), StationDevice::Access::Write, nullptr, ERROR_INVALID_NAME},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        StationDevice device;
        // The last error is cleared first, so the check after open proves open set it.
        setLastError(0);
        EXPECT_EQ(device.open(r.path, r.access, r.sibling), r.expected);
        EXPECT_EQ(getLastError(), r.expected);
        EXPECT_FALSE(device.isOpen());
    }
}

// ---- write time-out ----

TEST_F(StationDeviceTest, WriteTimesOutWhenTheStationNeverReads)
{
    connect();
    // With the 1000× scale, a limit of 0 fails as soon as the connection is full.
    setTimeScale(1000);   // the 6000 ms limit passes in 6 ms
    Transfer out = pattern(5);
    uint32_t written = 0;
    // Fill the connection: the peer never reads.
    int sent = 0;
    // Writes with no waiting until the connection is full. The 10000 cap stops the loop if it
    // never fills. After the loop, sent counts the writes that succeeded.
    for (; sent < 10000; ++sent) {
        uint32_t code = writer_.write(out.data(), out.size(), 0, written);
        if (code == WAIT_TIMEOUT)
            break;
        ASSERT_EQ(code, ERROR_SUCCESS);
    }
    ASSERT_LT(sent, 10000);
    // The full 6000 ms limit also ends with WAIT_TIMEOUT, sets the last error and reports nothing
    // written.
    EXPECT_EQ(writer_.write(out.data(), out.size(), 6000, written), WAIT_TIMEOUT);
    EXPECT_EQ(getLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(written, 0u);

    // Once the station reads, the waiting write goes through.
    std::thread drain([&] {
        // Reads sent+1 packets: each successful write from the loop plus the one made below. It
        // stops early if the peer end fails.
        uint8_t in[STATION_TRANSFER_BYTES];
        for (int i = 0; i <= sent; ++i)
            if (::recv(peer_.get(), in, sizeof in, 0) <= 0)
                return;
    });
    // Back to real time with a 60 s limit, so the last write waits for the drain to make room
    // instead of timing out.
    setTimeScale(1);
    EXPECT_EQ(writer_.write(out.data(), out.size(), 60000, written), ERROR_SUCCESS);
    EXPECT_EQ(written, STATION_TRANSFER_BYTES);
    drain.join();
}

TEST_F(StationDeviceTest, BadWriteArgumentsAreRejected)
{
    connect();
    uint32_t written = 7;
    Transfer out = pattern(0);
    // Null data and zero length are both refused, and written is reset from 7 to 0.
    EXPECT_EQ(writer_.write(nullptr, 65, 6000, written), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(writer_.write(out.data(), 0, 6000, written), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(written, 0u);
    StationDevice closed;
    EXPECT_EQ(closed.write(out.data(), out.size(), 6000, written), ERROR_INVALID_HANDLE);
    uint32_t bytes = 0;
    // Reads and writes on a handle never opened answer invalid handle. A null read buffer answers
    // invalid parameter.
    EXPECT_EQ(closed.startRead(out.data(), bytes), ERROR_INVALID_HANDLE);
    EXPECT_EQ(reader_.startRead(nullptr, bytes), ERROR_INVALID_PARAMETER);
}

// ---- failing system calls ----

enum class Step { Open, StartRead, FinishRead, Write };

struct FaultCase {
    // inject returns the fault object type-erased in a shared_ptr<void>, which still runs the
    // right destructor. The test keeps it alive only around the step under test. call is the
    // failing call expected to be recorded.
    const char* name;
    std::function<std::shared_ptr<void>()> inject;
    Step step;
    uint32_t expected;
    const char* call;   // recorded failing call, when the step fails
};

class StationDeviceFault : public StationDeviceTest, public ::testing::WithParamInterface<FaultCase> {};

template <auto Entry>
std::function<std::shared_ptr<void>()> failNth(unsigned nth, int err)
{
    // Returns a factory, so each test run makes its own fault object when it injects, not when the
    // cases are built.
    return [=] { return std::make_shared<FailNth<Entry>>(nth, err); };
}

TEST_P(StationDeviceFault, IsReportedOrRetried)
{
    const FaultCase& c = GetParam();
    Transfer sent = pattern(11);
    Transfer got{};
    uint32_t bytes = 0;
    uint32_t written = 0;
    // For Open, the fault covers both opens. The write handle must still succeed, and the fault's
    // effect is judged on the read handle.
    if (c.step == Step::Open) {
        auto fault = c.inject();
        EXPECT_EQ(writer_.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
        EXPECT_EQ(reader_.open(path_, StationDevice::Access::Read, &writer_), c.expected);
        return;
    }
    connect();
    if (c.step == Step::FinishRead) {
        // For FinishRead, the read is pending and the packet has arrived before the fault is set.
        // The failure or retry therefore hits the read that finishRead makes.
        ASSERT_EQ(reader_.startRead(got.data(), bytes), ERROR_IO_PENDING);
        peerSend(sent.data(), sent.size());
        ASSERT_EQ(waitForSingleObject(reader_, 10000), WAIT_OBJECT_0);
    } else if (c.step == Step::StartRead) {
        peerSend(sent.data(), sent.size());
        ASSERT_TRUE(readable(reader_.waitDescriptor()));
    }
    uint32_t code = 0;
    {
        // The fault is active only inside this block, so the checks after it run against normal
        // system calls.
        auto fault = c.inject();
        switch (c.step) {
        case Step::StartRead: code = reader_.startRead(got.data(), bytes); break;
        case Step::FinishRead: code = reader_.finishRead(got.data(), bytes); break;
        case Step::Write: code = writer_.write(sent.data(), sent.size(), 6000, written); break;
        case Step::Open: break;
        }
    }
    EXPECT_EQ(code, c.expected);
    // On success the full transfer must arrive: at the peer for a write, in the read buffer
    // otherwise. On failure, the recorded call and the last error must match the case.
    if (c.expected == ERROR_SUCCESS) {
        if (c.step == Step::Write) {
            EXPECT_EQ(written, STATION_TRANSFER_BYTES);
            ASSERT_TRUE(readable(peer_.get()));
            EXPECT_EQ(::recv(peer_.get(), got.data(), got.size(), 0), ssize_t(STATION_TRANSFER_BYTES));
        } else {
            EXPECT_EQ(bytes, STATION_TRANSFER_BYTES);
        }
        EXPECT_EQ(got, sent);
    } else {
        EXPECT_STREQ(lastSysFailure().call, c.call);
        EXPECT_EQ(getLastError(), c.expected);
    }
}

// EINTR is retried for read, poll and send. EAGAIN from read or send makes the device wait for
// readiness and try again. ENODEV maps to not connected. ENOMEM from the write's poll maps to
// ERROR_NOT_ENOUGH_MEMORY with poll recorded as the failing call.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationDeviceFault,
    ::testing::Values(
        FaultCase{"ReadFailsWithNoDevice", failNth<&Syscalls::read>(1, ENODEV), Step::StartRead,
                  ERROR_DEVICE_NOT_CONNECTED, "read"},
        FaultCase{"ReadInterruptedIsRetried", failNth<&Syscalls::read>(1, EINTR), Step::StartRead, ERROR_SUCCESS, nullptr},
        FaultCase{"CompletionFailsWithNoDevice", failNth<&Syscalls::read>(1, ENODEV), Step::FinishRead,
                  ERROR_DEVICE_NOT_CONNECTED, "read"},
        // The first read finds nothing yet: finishRead waits and reads again.
        FaultCase{"CompletionNotReadyYetWaits", failNth<&Syscalls::read>(1, EAGAIN), Step::FinishRead, ERROR_SUCCESS,
                  nullptr},
        FaultCase{"CompletionWaitInterruptedIsRetried",
                  [] {
                      struct Both {
                          // Both faults are active together: the first read finds nothing, and
                          // then the first wait for readiness is interrupted.
                          FailNth<&Syscalls::read> read{1, EAGAIN};
                          FailNth<&Syscalls::poll> poll{1, EINTR};
                      };
                      return std::make_shared<Both>();
                  },
                  Step::FinishRead, ERROR_SUCCESS, nullptr},
        FaultCase{"SendInterruptedIsRetried", failNth<&Syscalls::send>(1, EINTR), Step::Write, ERROR_SUCCESS, nullptr},
        // A full connection: wait until it is writable, then send again.
        FaultCase{"SendWouldBlockWaitsForRoom", failNth<&Syscalls::send>(1, EAGAIN), Step::Write, ERROR_SUCCESS, nullptr},
        FaultCase{"SendFailsWithNoDevice", failNth<&Syscalls::send>(1, ENODEV), Step::Write, ERROR_DEVICE_NOT_CONNECTED,
                  "send"},
        FaultCase{"WritePollFails", [] {
                      struct Both {
                          // The send finds the connection full, and the wait for room then fails,
                          // so the write ends with the poll's error.
                          FailNth<&Syscalls::send> send{1, EAGAIN};
                          FailNth<&Syscalls::poll> poll{1, ENOMEM};
                      };
                      return std::make_shared<Both>();
                  },
                  Step::Write, ERROR_NOT_ENOUGH_MEMORY, "poll"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationDeviceTest, ConnectInterruptedIsRetried)
{
    FailNth<&Syscalls::connect> fault(1, EINTR);
    EXPECT_EQ(writer_.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    // Two connect calls: the interrupted one and its retry.
    EXPECT_EQ(fault.calls(), 2u);
}

// ---- a hidraw-like character stream ----

// A FIFO stands in for the hidraw node: reads take 64 report bytes and get
// the report number in front; writes pass the 65 bytes as they are.
TEST(StationDeviceStream, ReadsAreReportsWithTheReportNumberInFront)
{
    // A FIFO stands in for a hidraw node.
    kss::test::TempEnv env;
    const std::string fifo = env.path("tmp/hidraw0");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    StationDevice reader;
    ASSERT_EQ(reader.open(fifo, StationDevice::Access::Read), ERROR_SUCCESS);
    // The device end is opened after the reader. Opening a FIFO read-write never blocks on Linux,
    // and it gives the write handle a reader to open against.
    Fd device(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));   // the "device" end, never blocks
    ASSERT_GE(device.get(), 0);
    StationDevice writer;
    ASSERT_EQ(writer.open(fifo, StationDevice::Access::Write), ERROR_SUCCESS);

    uint8_t report[64];
    for (int i = 0; i < 64; ++i)
        report[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(::write(device.get(), report, sizeof report), 64);
    Transfer got{};
    uint32_t bytes = 0;
    // One 64-byte report becomes a 65-byte transfer with 0 in front.
    ASSERT_EQ(reader.startRead(got.data(), bytes), ERROR_SUCCESS);
    EXPECT_EQ(bytes, STATION_TRANSFER_BYTES);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(std::memcmp(got.data() + 1, report, sizeof report), 0);

    Transfer out = pattern(2);
    uint32_t written = 0;
    ASSERT_EQ(writer.write(out.data(), out.size(), 6000, written), ERROR_SUCCESS);
    EXPECT_EQ(written, STATION_TRANSFER_BYTES);
    uint8_t raw[STATION_TRANSFER_BYTES];
    // The write passes all 65 bytes, including the leading 0, to the device unchanged.
    ASSERT_EQ(::read(device.get(), raw, sizeof raw), ssize_t(sizeof raw));
    EXPECT_EQ(std::memcmp(raw, out.data(), out.size()), 0);
}

// ---- the listening side ----

TEST(StationListener, ServesConnectionsAndRemovesItsFile)
{
    // The listener creates the socket file itself, and no other file appears beside it.
    kss::test::TempEnv env;
    const std::string path = env.path("stations/vid_04d8&pid_a59c&sn_0009");
    StationListener listener;
    ASSERT_EQ(listener.listen(path), ERROR_SUCCESS);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the station's own file is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.path("stations")),
                            std::filesystem::directory_iterator()),
              1);

    StationDevice station;
    // With no client waiting, accept answers pending and the listener is not signalled.
    EXPECT_EQ(listener.accept(station), ERROR_IO_PENDING);
    EXPECT_EQ(waitForSingleObject(listener, 0), WAIT_TIMEOUT);

    StationDevice first;
    ASSERT_EQ(first.open(path, StationDevice::Access::Write), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(listener, 10000), WAIT_OBJECT_0);
    // Once a client connects, the listener is signalled and accept hands the connection to
    // station. Data written there reaches the client.
    ASSERT_EQ(listener.accept(station), ERROR_SUCCESS);

    Transfer out = pattern(9);
    Transfer got{};
    uint32_t n = 0;
    ASSERT_EQ(station.write(out.data(), out.size(), 6000, n), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(first, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(first.startRead(got.data(), n), ERROR_SUCCESS);
    EXPECT_EQ(got, out);

    // A second connection replaces the first, which then sees the station gone.
    StationDevice second;
    // Accepting a second client into the same station device drops the first connection, and the
    // first client then reads ERROR_DEVICE_NOT_CONNECTED.
    ASSERT_EQ(second.open(path, StationDevice::Access::Write), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(listener, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(listener.accept(station), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(first, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(first.startRead(got.data(), n), ERROR_DEVICE_NOT_CONNECTED);

    // Closing removes the socket file, so a later open finds nothing.
    listener.close();
    EXPECT_FALSE(std::filesystem::exists(path));
    StationDevice late;
    EXPECT_EQ(late.open(path, StationDevice::Access::Write), ERROR_FILE_NOT_FOUND);
}

TEST(StationListener, KeepsALiveNameAndReplacesAStaleOne)
{
    kss::test::TempEnv env;
    const std::string path = env.path("stations/vid_04d8&pid_a59c&sn_0010");
    {
        // A station that died and left its file.
        Fd stale(bindAt(path));
        // The socket is closed at the end of this scope, which leaves its file with nobody
        // listening.
        ASSERT_GE(stale.get(), 0);
    }
    StationListener listener;
    // listen replaces the stale file, and a plain client can connect to it.
    ASSERT_EQ(listener.listen(path), ERROR_SUCCESS);
    Fd client(connectTo(path));
    EXPECT_GE(client.get(), 0);

    StationListener second;
    // A name with a live listener is refused with ERROR_ALREADY_EXISTS, and the existing file is
    // kept.
    EXPECT_EQ(second.listen(path), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(std::filesystem::exists(path));

    // Closing does not remove a file another station has put there since.
    std::filesystem::remove(path);
    // Another socket now owns the name. Closing the first listener leaves that file in place.
    Fd other(bindAt(path));
    ASSERT_GE(other.get(), 0);
    listener.close();
    EXPECT_TRUE(std::filesystem::exists(path));

    StationListener bad;
    // A missing directory is not created. An empty name is refused as invalid.
    EXPECT_EQ(bad.listen(env.path("missing-dir/vid_04d8&pid_a59c&sn_0011")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(bad.listen(""), ERROR_INVALID_NAME);
}
