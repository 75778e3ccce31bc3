// Simulated stations over TCP: the port file, transfers both ways on one
// connection shared by the read and write handles, a new connection
// replacing the old, stale and live files, bad port files, and discovery
// listing the station.
#include "platform/DeviceWatch.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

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
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
    const std::string port = kss::test::readFile(path_);
    EXPECT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env_.path("stations")),
                            std::filesystem::directory_iterator()),
              1);
    // Discovery finds it by its name, as a socket station (the path with
    // the platform's separators).
    const auto same = [](const std::string& a, const std::string& b) {
        return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
    };
    bool listed = false;
    for (const DeviceInterface& d : enumerateHidInterfaces())
        listed |= d.hardwareId == "vid_04d8&pid_a59c&sn_0042" && same(d.path, path_);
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

TEST_F(TcpStation, StaleFilesAreReplacedLiveOnesKeptBadOnesRefused)
{
    // A station that died and left its port file: nobody answers there.
    std::string deadPort;
    {
        StationListener gone;
        ASSERT_EQ(gone.listen(path_, StationTransport::Tcp), ERROR_SUCCESS);
        deadPort = kss::test::readFile(path_);
    }
    ASSERT_FALSE(std::filesystem::exists(path_));
    writeFile(path_, deadPort);
    StationDevice device;
    EXPECT_EQ(device.open(path_, StationDevice::Access::Write), ERROR_FILE_NOT_FOUND);

    StationListener listener;
    ASSERT_EQ(listener.listen(path_, StationTransport::Tcp), ERROR_SUCCESS);
    EXPECT_NE(kss::test::readFile(path_), deadPort);
    StationListener second;
    EXPECT_EQ(second.listen(path_, StationTransport::Tcp), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(second.listen(path_), ERROR_ALREADY_EXISTS);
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
