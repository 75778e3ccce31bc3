// Simulated stations over TCP on Linux, against a plain socket peer that
// writes in odd pieces: the device hands out whole transfers only.
#include "platform/Event.h"
#include "platform/StationDevice.h"
#include "platform/WinError.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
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

// A plain TCP socket listening on a free port of 127.0.0.1.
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

class TcpStationStream : public ::testing::Test {
protected:
    kss::test::TempEnv env_;
    const std::string path_ = env_.path("stations/vid_04d8&pid_a59c&sn_0042");
};

TEST_F(TcpStationStream, TransfersAreCutFromTheStreamWhateverItsPieces)
{
    // The station end is a plain socket writing in odd pieces; the layer's
    // device must hand out whole transfers, never a piece.
    uint16_t port = 0;
    Fd server(tcpListener(port));
    ASSERT_GE(server.get(), 0);
    std::ofstream(path_, std::ios::binary) << port << "\n";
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

} // namespace
