// The hidraw path on an emulated USB HID device 04d8:a59c: discovery through
// libudev, the udev monitor and the hidraw transport, with umockdev's
// testbed standing in for /sys, /dev and the kernel's uevents.
//
// Each emulated station is a hidraw node whose other end this test holds (a
// pseudo-terminal in raw mode, so the test can also hang it up), bridged to
// a virtual station: every 65-byte transfer the controller writes to the
// node goes to the station as one packet, and every packet of the station
// comes back through the node as the 64-byte report a hidraw read gives.
//
// The program runs itself again under umockdev's preload library (as
// umockdev-wrapper does) before any test starts.
#include "manager/KMSSMain.h"

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Text.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};
const std::string kLocation = "Bench";
const std::string kPassKeyLabel = "Pass Key:\n";

bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return done();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string shown(const sim::StationSim& station)
{
    std::string text = station.display();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// One emulated station: its USB HID device and hidraw node in the testbed,
// the node's other end, and the virtual station behind it.
class HidrawStation {
public:
    HidrawStation(UMockdevTestbed* testbed, int number, const std::string& simDir, const std::string& serial)
        : testbed_(testbed), node_("hidraw" + std::to_string(number))
    {
        // The node's other end: a pseudo-terminal in raw mode, so bytes pass
        // as they are and a closed master fails the node's reads (EIO), as
        // an unplugged hidraw device does.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const std::string slave = ::ptsname(master_);
        // Held open so the master never reads EIO between two connections of the controller.
        slave_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0)
            throw std::runtime_error("pseudo-terminal slave");
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);

        // A USB HID interface with the station's ids and its hidraw node.
        const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number + 1);
        hid_ = usb + "/1-" + std::to_string(number + 1) + ":1.0/0003:04D8:A59C.000" + std::to_string(number + 1);
        hidraw_ = hid_ + "/hidraw/" + node_;
        const std::string description = "P: " + hid_ +
                                        "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:000004D8:0000A59C\n"
                                        "E: HID_NAME=Key Sync Station\nE: HID_UNIQ=" +
                                        serial + "\n\nP: " + hidraw_ + "\nN: " + node_ +
                                        "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node_ + "\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) {
            std::string what = error ? error->message : "?";
            g_clear_error(&error);
            throw std::runtime_error("testbed: " + what);
        }
        // The testbed's node is a link to a pseudo-terminal of its own,
        // whose master it keeps: point it at this one instead.
        gchar* root = umockdev_testbed_get_root_dir(testbed_);
        const std::string link = std::string(root) + "/dev/" + node_;
        g_free(root);
        ::unlink(link.c_str());
        if (::symlink(slave.c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link " + link);

        sim::Options o;
        o.serial = serial;
        o.plugCount = 1;
        o.dir = simDir;
        o.verbose = true;
        station = std::make_unique<sim::StationSim>(o);
        if (station->start() != 0)
            throw std::runtime_error("the virtual station did not start");
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        bridge_ = std::thread(&HidrawStation::bridge, this);
    }
    ~HidrawStation()
    {
        stopBridge();
        hangUp();
        ::close(wake_);
        station.reset();
    }

    void uevent(const char* action)
    {
        const std::string path = "/sys" + hidraw_;
        umockdev_testbed_uevent(testbed_, path.c_str(), action);
    }
    // Unplugged, first the node: every read fails from now on (EIO).
    void failReads()
    {
        stopBridge();
        hangUp();
    }
    // Then the device leaves the system and udev says "remove".
    void remove()
    {
        uevent("remove");
        umockdev_testbed_remove_device(testbed_, ("/sys" + hid_).c_str());
    }

    std::string path() const { return "/dev/" + node_; }
    uint64_t transfersIn() const { return transfersIn_; }
    uint64_t reportsOut() const { return reportsOut_; }
    bool badTransfer() const { return badTransfer_; }

    std::unique_ptr<sim::StationSim> station;

private:
    void stopBridge()
    {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        if (bridge_.joinable())
            bridge_.join();
    }
    void hangUp()
    {
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        master_ = slave_ = -1;
    }

    // Carries transfers between the node's other end and the station's
    // socket until woken to stop.
    void bridge()
    {
        int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, station->path().c_str(), sizeof addr.sun_path - 1);
        if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(sock);
            badTransfer_ = true;
            return;
        }
        std::vector<uint8_t> pending;   // bytes from the controller not yet a whole transfer
        for (;;) {
            pollfd fds[3] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}, {sock, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN) {
                uint8_t buf[512];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    pending.insert(pending.end(), buf, buf + n);
                // Each write of the controller is one 65-byte transfer, report number 0 first.
                while (pending.size() >= platform::STATION_TRANSFER_BYTES) {
                    if (pending[0] != 0)
                        badTransfer_ = true;
                    ::send(sock, pending.data(), platform::STATION_TRANSFER_BYTES, MSG_NOSIGNAL);
                    pending.erase(pending.begin(), pending.begin() + platform::STATION_TRANSFER_BYTES);
                    ++transfersIn_;
                }
            }
            if (fds[2].revents & (POLLIN | POLLHUP)) {
                uint8_t packet[platform::STATION_TRANSFER_BYTES];
                const ssize_t n = ::recv(sock, packet, sizeof packet, 0);
                if (n <= 0)
                    break;
                // A hidraw read gives the report without its number.
                if (n == static_cast<ssize_t>(sizeof packet) && ::write(master_, packet + 1, n - 1) == n - 1)
                    ++reportsOut_;
            }
        }
        ::close(sock);
    }

    UMockdevTestbed* const testbed_;
    const std::string node_;
    std::string hid_, hidraw_;       // sysfs paths below /sys
    int master_ = -1;                // the test's end of the node
    int slave_ = -1;
    int wake_ = -1;
    std::thread bridge_;
    std::atomic<uint64_t> transfersIn_{0};
    std::atomic<uint64_t> reportsOut_{0};
    std::atomic<bool> badTransfer_{false};
};

class UmockdevHidraw : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // The preload library and the testbed's GLib threads are not
        // instrumented: ThreadSanitizer takes their reuse of descriptors and
        // libudev's own state for races in this program.
        GTEST_SKIP() << "umockdev's preload and ThreadSanitizer do not mix";
#endif
        // No system bus for power notices: nobody's bus is touched.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.path("no-bus")).c_str(), 1);
        ASSERT_TRUE(Log::setPath(platform::widen(env.path("kss.log"))));
        testbed = umockdev_testbed_new();
        ASSERT_NE(testbed, nullptr);
        server = std::make_unique<test::SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.dir());
        setenv("KSS_CA_FILE", server->certFile().c_str(), 1);
        const std::u16string url(server->url().begin(), server->url().end());
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));
        std::filesystem::create_directories(env.path("sims"));
    }
    void TearDown() override
    {
        if (manager)
            manager->stop();
        manager.reset();
        stations.clear();
        server.reset();
        if (testbed)
            g_object_unref(testbed);
        unsetenv("KSS_CA_FILE");
        Log::setPath(u"");
    }

    HidrawStation& plug(int number, const std::string& serial)
    {
        stations.push_back(std::make_unique<HidrawStation>(testbed, number, env.path("sims"), serial));
        return *stations.back();
    }
    void collect()
    {
        platform::Message m{};
        while (listener.peek(m)) {
            ManagerEvent e{};
            if (manager->getEvent(static_cast<uint32_t>(m.lParam), e))
                events.push_back(e);
        }
    }
    std::optional<ManagerEvent> waitForEvent(uint32_t type, int32_t stationId = 0)
    {
        std::optional<ManagerEvent> found;
        pollUntil([&] {
            collect();
            for (const ManagerEvent& e : events)
                if (e.type == type && (stationId == 0 || e.stationId == stationId)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // The station whose controller serves `path`.
    std::optional<StationStatus> statusOf(int32_t id)
    {
        StationStatus st{};
        if (manager->getStation(id, st, false))
            return st;
        return std::nullopt;
    }
    std::string passCode(const HidrawStation& s)
    {
        const std::string text = shown(*s.station);
        return text.rfind(kPassKeyLabel, 0) == 0 ? text.substr(kPassKeyLabel.size()) : std::string();
    }

    test::TempEnv env;
    UMockdevTestbed* testbed = nullptr;
    std::unique_ptr<test::SyncServerProcess> server;
    std::vector<std::unique_ptr<HidrawStation>> stations;
    platform::MessageTarget listener;
    std::unique_ptr<KMSSMain> manager;
    std::vector<ManagerEvent> events;
};

TEST_F(UmockdevHidraw, FoundAtStartPluggedInLaterRegisteredAndUnplugged)
{
    // Present at start: found by the first scan through libudev.
    HidrawStation& first = plug(0, "0101");
    manager = std::make_unique<KMSSMain>(&kServiceOptions);
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    auto added = waitForEvent(EVENT_STATION_ADDED);
    ASSERT_TRUE(added);
    const int32_t firstId = added->stationId;

    // The start-up queries went over the node: the station's identity is
    // known and its pass code is on its display.
    ASSERT_TRUE(pollUntil([&] { return passCode(first).size() == 6; })) << "display: " << shown(*first.station);
    auto st = statusOf(firstId);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->stationModel, 2u);
    EXPECT_EQ(st->plugCount, 1u);

    // Registration: the code offered at the next attempt, registered on the
    // server's page, the pass key issued at the one after.
    const std::string code = passCode(first);
    manager->retryRegistration();
    ASSERT_TRUE(pollUntil([&] { return server->state().find("\"" + code + "\"") != std::string::npos; }))
        << server->state();
    std::string reply;
    ASSERT_EQ(server->control("/control/register", R"({"code":")" + code + R"(","location":")" + kLocation + "\"}", reply),
              200)
        << reply;
    manager->retryRegistration();
    ASSERT_TRUE(pollUntil([&] { return shown(*first.station) == kLocation + "\nReady."; }))
        << "display: " << shown(*first.station);
    ASSERT_TRUE(pollUntil([&] { return statusOf(firstId) && statusOf(firstId)->state == STATE_READY; }));

    // Plugged in later: the testbed's "add" uevent reaches the udev monitor
    // and a scan starts a controller for the new node.
    HidrawStation& second = plug(1, "0102");
    second.uevent("add");
    std::optional<ManagerEvent> secondAdded;
    ASSERT_TRUE(pollUntil([&] {
        collect();
        for (const ManagerEvent& e : events)
            if (e.type == EVENT_STATION_ADDED && e.stationId != firstId)
                secondAdded = e;
        return secondAdded.has_value();
    }));
    ASSERT_TRUE(pollUntil([&] { return passCode(second).size() == 6; })) << "display: " << shown(*second.station);

    // Every transfer crossed the node whole in both directions.
    EXPECT_FALSE(first.badTransfer());
    EXPECT_FALSE(second.badTransfer());
    EXPECT_GT(first.transfersIn(), 5u);
    EXPECT_GT(first.reportsOut(), 5u);
    for (const std::string& line : first.station->output())
        EXPECT_EQ(line.find("bad packet"), std::string::npos) << line;

    // Unplugged: the node fails its reads and the controller reports the
    // device gone; then the "remove" uevent's scan stops the controller.
    first.failReads();
    ASSERT_TRUE(waitForEvent(EVENT_STATION_ERROR, firstId));
    const std::string tag = "[" + std::to_string(firstId) + "] ";
    ASSERT_TRUE(pollUntil([&] {
        return test::readFile(env.path("kss.log"))
                   .find(tag + "KMSSController::setState(port=0) state(5->2): Error reading device on read completion "
                               "[WinErr(1167)") != std::string::npos;
    })) << test::readFile(env.path("kss.log"));
    first.remove();
    ASSERT_TRUE(waitForEvent(EVENT_STATION_REMOVED, firstId));
    ASSERT_TRUE(pollUntil([&] { return statusOf(firstId) && statusOf(firstId)->state == STATE_DISCONNECTED; }));
    const std::string log = test::readFile(env.path("kss.log"));
    EXPECT_NE(log.find("Starting up USBController on device " + first.path()), std::string::npos);
    EXPECT_NE(log.find("Starting up USBController on device " + second.path()), std::string::npos);

    // The other station is untouched.
    auto other = statusOf(secondAdded->stationId);
    ASSERT_TRUE(other);
    EXPECT_NE(other->state, uint32_t(STATE_DISCONNECTED));
    EXPECT_NE(other->state, uint32_t(STATE_FAILED_DEV));
}

} // namespace

// Runs the program again under umockdev's preload library, which diverts
// /sys, /dev and the uevent socket into the testbeds the tests make.
int main(int argc, char** argv)
{
    const char* preload = std::getenv("LD_PRELOAD");
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
        std::string value = "libumockdev-preload.so.0";
        if (preload && *preload)
            value += std::string(":") + preload;
        setenv("LD_PRELOAD", value.c_str(), 1);
        // The sanitizer runtimes want to come first; the preload is the one exception here.
        setenv("ASAN_OPTIONS", (std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                ":verify_asan_link_order=0")
                                   .c_str(),
               1);
        ::execv("/proc/self/exe", argv);
        std::perror("umockdev tests: cannot run again under the preload library");
        return 1;
    }
    // Loaded now; the programs the tests start (the sync server, openssl) run without it.
    unsetenv("LD_PRELOAD");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
