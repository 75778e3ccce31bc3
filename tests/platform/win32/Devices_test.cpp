// Stations on Windows: discovery with no HID station attached (as under
// Wine), the watch waking when a simulated station comes and goes, a device
// path that is not there, and the transport Windows lacks.
#include "platform/DeviceWatch.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

using namespace platform;

namespace {

TEST(Win32Devices, WithoutStationsDiscoveryListsNoneOfOurs)
{
    kss::test::TempEnv env;
    std::ofstream(env.path("stations/vid_04d8&pid_a59c&sn_0001")) << "not a port";
    for (const DeviceInterface& d : enumerateHidInterfaces())
        EXPECT_EQ(d.hardwareId.find("vid_04d8&pid_a59c"), std::string::npos) << d.hardwareId << " " << d.path;
}

TEST(Win32Devices, TheWatchWakesWhenAStationComesAndGoes)
{
    kss::test::TempEnv env;
    DeviceWatch watch;
    ASSERT_TRUE(watch.watchingDevices());
    EXPECT_TRUE(watch.failures().empty());
    EXPECT_EQ(waitForSingleObject(watch, 0), WAIT_TIMEOUT);

    StationListener station;
    ASSERT_EQ(station.listen(env.path("stations/vid_04d8&pid_a59c&sn_0003")), ERROR_SUCCESS);
    ASSERT_EQ(waitForSingleObject(watch, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(watch.take(), std::vector<DeviceWatch::Notice>{DeviceWatch::DeviceChange});
    // Taken: quiet until the next change (a late notice of the same one may
    // still come, and is taken too).
    if (waitForSingleObject(watch, 50) == WAIT_OBJECT_0)
        watch.take();
    EXPECT_EQ(waitForSingleObject(watch, 0), WAIT_TIMEOUT);

    station.close();
    ASSERT_EQ(waitForSingleObject(watch, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(watch.take(), std::vector<DeviceWatch::Notice>{DeviceWatch::DeviceChange});
}

TEST(Win32Devices, AMissingDeviceIsNotFoundAndLocalSocketsAreNotOffered)
{
    kss::test::TempEnv env;
    StationDevice device;
    EXPECT_EQ(device.open("\\\\?\\hid#vid_04d8&pid_a59c#0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          StationDevice::Access::Read),
              static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(defaultStationTransport(), StationTransport::Tcp);
    StationListener listener;
    EXPECT_EQ(listener.listen(env.path("stations/vid_04d8&pid_a59c&sn_0004"), StationTransport::Socket),
              static_cast<uint32_t>(ERROR_NOT_SUPPORTED));
}

} // namespace
