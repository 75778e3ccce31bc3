// Discovery sources: hardware ids from HID_ID, simulated stations found by
// their socket files, and the watch waking when one appears or goes.
#include "platform/DeviceWatch.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

using namespace platform;

namespace {

// A listening socket standing for a simulated station.
int listenAt(const std::string& path)
{
    // SOCK_SEQPACKET with SOCK_CLOEXEC gives a listening Unix socket whose file in the station
    // directory is what discovery looks for; the descriptor does not leak into child processes.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed first and at most sun_path minus one bytes are copied, so even a path
    // that is too long stays zero-terminated, though it is then cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        // A failed bind or listen closes the socket and returns -1; callers assert the result is
        // not negative before relying on the station file.
        return -1;
    }
    return fd;
}

// Waits up to 50 times for 200 ms each, about ten seconds in all. Each wake drains the queued
// notices with take(), and only a DeviceChange among them ends the loop; any other notice just
// leads to the next wait.
bool waitForDeviceChange(DeviceWatch& watch)
{
    for (int i = 0; i < 50; ++i) {
        if (waitForSingleObject(watch, 200) == WAIT_OBJECT_0) {
            auto notices = watch.take();
            if (std::find(notices.begin(), notices.end(), DeviceWatch::DeviceChange) != notices.end())
                return true;
        }
    }
    return false;
}

} // namespace

TEST(DeviceWatch, HardwareIdFromHidId)
{
    // Only the vendor and product fields of HID_ID reach the result, as their last four hex digits
    // in upper case. For example "0003:000004d8:0000a59c" gives "HID\\VID_04D8&PID_A59C", the bus
    // field is dropped, and any malformed text gives an empty string.
    struct Row {
        const char* hidId;
        const char* expected;
    } rows[] = {
        {"0003:000004D8:0000A59C", "HID\\VID_04D8&PID_A59C"},
        {"0003:000004d8:0000a59c", "HID\\VID_04D8&PID_A59C"},
        {"0005:0000046D:0000B33D", "HID\\VID_046D&PID_B33D"},
        {"garbage", ""},
        {"", ""},
        {"0003:04D8", ""},
    };
    // Each row's input is streamed into a failing expectation so the message shows which row
    // broke.
    for (const auto& r : rows)
        EXPECT_EQ(hardwareIdFromHidId(r.hidId), r.expected) << r.hidId;
}

TEST(DeviceWatch, FindsSimulatedStationsAndSkipsOtherFiles)
{
    kss::test::TempEnv env;
    std::string dir = env.path("stations");
    // The sockets are made out of order, sn_0002 first, so the later checks show that enumeration
    // sorts by name rather than by creation.
    int a = listenAt(dir + "/vid_04d8&pid_a59c&sn_0002");
    int b = listenAt(dir + "/vid_04d8&pid_a59c&sn_0001");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // A regular file in the same directory must be skipped, because only sockets stand for
    // stations.
    std::ofstream(dir + "/not-a-socket") << "x";

    std::vector<DeviceInterface> sims;
    // enumerateHidInterfaces also reports real udev devices, so only entries whose path starts
    // with the temporary directory are kept.
    for (auto& d : enumerateHidInterfaces())
        if (d.path.rfind(dir, 0) == 0)
            sims.push_back(d);
    ASSERT_EQ(sims.size(), 2u);
    // The hardware id of a simulated station is its bare file name, and the entries come back in
    // name order.
    EXPECT_EQ(sims[0].hardwareId, "vid_04d8&pid_a59c&sn_0001");
    EXPECT_EQ(sims[0].path, dir + "/vid_04d8&pid_a59c&sn_0001");
    EXPECT_EQ(sims[1].hardwareId, "vid_04d8&pid_a59c&sn_0002");
    ::close(a);
    ::close(b);
}

TEST(DeviceWatch, WakesWhenAStationAppearsOrGoes)
{
    kss::test::TempEnv env;
    DeviceWatch watch;
    // Without an active device watch the waits below could never wake, so the test stops here.
    ASSERT_TRUE(watch.watchingDevices());
    std::string path = env.path("stations") + "/vid_04d8&pid_a59c&sn_0009";

    int fd = listenAt(path);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitForDeviceChange(watch));

    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_TRUE(waitForDeviceChange(watch));

    // Nothing more happened: the watch is quiet again.
    EXPECT_EQ(waitForSingleObject(watch, 0), WAIT_TIMEOUT);
}

TEST(DeviceWatch, MissingStationDirectoryIsSkippedNotFatal)
{
    kss::test::TempEnv env;
    // Points the station directory at a path that does not exist; constructing the watch must
    // record a failure that names the station directory instead of aborting.
    setenv("KSS_STATION_DIR", env.path("no-such-dir").c_str(), 1);
    DeviceWatch watch;
    bool named = false;
    for (auto& f : watch.failures())
        named |= f.find("station directory") != std::string::npos;
    EXPECT_TRUE(named);
    (void)enumerateHidInterfaces();   // no crash, whatever udev finds
}
