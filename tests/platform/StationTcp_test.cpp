// Simulated stations over TCP: the port file, transfers both ways on one
// connection shared by the read and write handles, transfers cut from a
// stream that arrives in pieces, a new connection replacing the old, stale
// and live files, and discovery listing the station.
#include "platform/DeviceWatch.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace platform;

namespace {

using Transfer = std::array<uint8_t, STATION_TRANSFER_BYTES>;

Transfer pattern(uint8_t seed)
{
    Transfer t{};
    for (size_t i = 1; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(seed + i);
    return t;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// A plain TCP socket on 127.0.0.1: listening on a free port, or not (a
// port nobody answers on once it is closed).
int tcpListener(uint16_t& port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int tcpConnect(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Reads one transfer through the layer, waiting for it when it is not there.
uint32_t readOne(StationDevice& device, Transfer& got)
{
    uint32_t n = 0;
    uint32_t code = device.startRead(got.data(), n);
    if (code == ERROR_IO_PENDING) {
        if (waitForSingleObject(device, 10000) != WAIT_OBJECT_0)
            return WAIT_TIMEOUT;
        code = device.finishRead(got.data(), n);
    }
    if (code == ERROR_SUCCESS && n != STATION_TRANSFER_BYTES)
        return ERROR_INVALID_DATA;
    return code;
}

class TcpStation : public ::testing::Test {
protected:
    kss::test::TempEnv env_;
    const std::string path_ = env_.path("stations/vid_04d8&pid_a59c&sn_0042");
};

TEST_F(TcpStation, ServesBothHandlesOfOneConnectionAndRemovesItsFile)
{
    StationListener listener;
    ASSERT_EQ(listener.listen(path_, StationTransport::Tcp), ERROR_SUCCESS);
    // A regular file holding the port, alone in the directory.
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string port = kss::test::readFile(path_);
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env_.path("stations")),
                            std::filesystem::directory_iterator()),
              1);
    // Discovery finds it by its name, as a socket station.
    bool listed = false;
    for (const DeviceInterface& d : enumerateHidInterfaces())
        listed |= d.hardwareId == "vid_04d8&pid_a59c&sn_0042" && d.path == path_;
    EXPECT_TRUE(listed);
    EXPECT_TRUE(isSimulatedStationPath(path_));

    StationDevice writer, reader, station;
    ASSERT_EQ(writer.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    ASSERT_EQ(reader.open(path_, StationDevice::Access::Read, &writer), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(listener, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(listener.accept(station), ERROR_SUCCESS);

    // Several transfers each way, back to back on the stream.
    uint32_t n = 0;
    for (uint8_t seed : {1, 2, 3}) {
        const Transfer out = pattern(seed);
        ASSERT_EQ(writer.write(out.data(), out.size(), 6000, n), ERROR_SUCCESS);
        EXPECT_EQ(n, STATION_TRANSFER_BYTES);
    }
    for (uint8_t seed : {1, 2, 3}) {
        Transfer got{};
        ASSERT_EQ(readOne(station, got), ERROR_SUCCESS);
        EXPECT_EQ(got, pattern(seed));
    }
    const Transfer back = pattern(7);
    ASSERT_EQ(station.write(back.data(), back.size(), 6000, n), ERROR_SUCCESS);
    Transfer got{};
    ASSERT_EQ(readOne(reader, got), ERROR_SUCCESS);
    EXPECT_EQ(got, back);

    // A new connection replaces the old, whose reader sees the station gone.
    StationDevice second;
    ASSERT_EQ(second.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(listener, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(listener.accept(station), ERROR_SUCCESS);
    EXPECT_EQ(readOne(reader, got), ERROR_DEVICE_NOT_CONNECTED);

    listener.close();
    EXPECT_FALSE(std::filesystem::exists(path_));
    StationDevice late;
    EXPECT_EQ(late.open(path_, StationDevice::Access::Write), ERROR_FILE_NOT_FOUND);
}

TEST_F(TcpStation, TransfersAreCutFromTheStreamWhateverItsPieces)
{
    // The station end is a plain socket writing in odd pieces; the layer's
    // device must hand out whole transfers, never a piece.
    uint16_t port = 0;
    Fd server(tcpListener(port));
    ASSERT_GE(server.get(), 0);
    writeFile(path_, std::to_string(port) + "\n");
    StationDevice device;
    ASSERT_EQ(device.open(path_, StationDevice::Access::Write), ERROR_SUCCESS);
    Fd peer(::accept(server.get(), nullptr, nullptr));
    ASSERT_GE(peer.get(), 0);

    const Transfer a = pattern(10), b = pattern(20);
    uint8_t both[2 * STATION_TRANSFER_BYTES];
    std::memcpy(both, a.data(), a.size());
    std::memcpy(both + a.size(), b.data(), b.size());
    const size_t pieces[] = {1, 40, 30, 50, 9};   // 130 bytes, cut across the boundary
    size_t at = 0;
    Transfer got{};
    uint32_t n = 0;
    for (size_t piece : pieces) {
        ASSERT_EQ(::send(peer.get(), both + at, piece, 0), ssize_t(piece));
        at += piece;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (at < STATION_TRANSFER_BYTES) {
            EXPECT_EQ(device.startRead(got.data(), n), ERROR_IO_PENDING) << at;
            device.cancelIo();
        }
    }
    ASSERT_EQ(readOne(device, got), ERROR_SUCCESS);
    EXPECT_EQ(got, a);
    ASSERT_EQ(readOne(device, got), ERROR_SUCCESS);
    EXPECT_EQ(got, b);

    // The peer closing mid-transfer is the station going away.
    ASSERT_EQ(::send(peer.get(), both, 20, 0), 20);
    ::shutdown(peer.get(), SHUT_RDWR);
    EXPECT_EQ(readOne(device, got), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(TcpStation, StaleFilesAreReplacedLiveOnesKeptBadOnesRefused)
{
    // A station that died and left its port file: nobody answers there.
    uint16_t deadPort = 0;
    {
        Fd gone(tcpListener(deadPort));
        ASSERT_GE(gone.get(), 0);
    }
    writeFile(path_, std::to_string(deadPort));
    StationDevice device;
    EXPECT_EQ(device.open(path_, StationDevice::Access::Write), ERROR_FILE_NOT_FOUND);

    StationListener listener;
    ASSERT_EQ(listener.listen(path_, StationTransport::Tcp), ERROR_SUCCESS);
    EXPECT_NE(kss::test::readFile(path_), std::to_string(deadPort));
    StationListener second;
    EXPECT_EQ(second.listen(path_, StationTransport::Tcp), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second.listen(path_, StationTransport::Socket), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(std::filesystem::exists(path_));
    listener.close();

    struct Row {
        const char* text;
        uint32_t error;
    } rows[] = {
        {"", ERROR_INVALID_DATA},
        {"port", ERROR_INVALID_DATA},
        {"0", ERROR_INVALID_DATA},
        {"65536", ERROR_INVALID_DATA},
        {"12 34", ERROR_INVALID_DATA},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        writeFile(path_, row.text);
        EXPECT_EQ(device.open(path_, StationDevice::Access::Write), row.error);
        EXPECT_FALSE(device.isOpen());
    }
}

} // namespace
