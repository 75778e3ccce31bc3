// libFuzzer target: request bytes into the pipe server's parser
// (KMSSMainSvr::serve) against a manager that records and checks what it is
// handed, without a thread or a socket.
//
// Input: one byte choosing the peer (bit 0: another user rather than this
// one; bit 1: the request hands over a notification endpoint; bit 2: the
// peer's process id is the one the listener id names), then the request as
// it came off the pipe. Registrations are bounded, so the listener table
// stays small however long the run. Checked: no reply below 4
// bytes; every reply no longer than 608 bytes and of its op's length; the
// strings handed to the manager terminated within the room it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "ipc/KMSSMainSvr.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "processRequest_fuzz: %s\n", what);
    std::abort();
}

// Fills every buffer to the last unit it may write, so a room larger than
// the server's buffer shows as an overflow.
class CheckingManager : public kss::IKMSSMain {
public:
    uint32_t calls = 0;
    void start() override { ++calls; }
    void stop() override { ++calls; }
    bool isConnected() override { return true; }
    void markDisconnected() override {}
    bool getServerURL(char16_t* buffer, uint32_t capacity) override { return fill(buffer, capacity); }
    bool setServerURL(const char16_t* url) override
    {
        ++calls;
        if (!url)
            fail("null URL");
        size_t n = 0;
        while (url[n] != 0)
            if (++n > kss::MAX_URL_CHARS)
                fail("URL not terminated within 34 characters");
        return true;
    }
    bool getSetting(uint32_t valueId, uint32_t& value) override
    {
        ++calls;
        value = valueId * 3;
        return valueId & 1;
    }
    bool setSetting(uint32_t, uint32_t) override
    {
        ++calls;
        return true;
    }
    void retryRegistration() override { ++calls; }
    void resetStations() override { ++calls; }
    bool getLogFilePath(char16_t* buffer, uint32_t capacity) override { return fill(buffer, capacity); }
    bool addListener(uint32_t listenerId, bool) override
    {
        ++calls;
        return listenerId & 1;
    }
    bool removeListener(uint32_t listenerId) override
    {
        ++calls;
        return listenerId & 2;
    }
    bool getStation(int32_t stationId, kss::StationStatus& status, bool) override
    {
        ++calls;
        std::memset(&status, 0x5A, sizeof status);
        return stationId & 1;
    }
    bool getEvent(uint32_t seq, kss::ManagerEvent& event) override
    {
        ++calls;
        std::memset(&event, 0xA5, sizeof event);
        return seq & 1;
    }

private:
    bool fill(char16_t* buffer, uint32_t capacity)
    {
        ++calls;
        if (!buffer || capacity == 0)
            return false;
        if (capacity > kss::MAX_STRING_CHARS)
            fail("string room above 298 characters");
        for (uint32_t i = 0; i + 1 < capacity; ++i)
            buffer[i] = u'x';
        buffer[capacity - 1] = 0;
        return capacity & 1;
    }
};

CheckingManager* manager;
kss::KMSSMainSvr* server;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The reply length the table gives an op, or -1 when it depends on the answer.
int expectedLength(uint32_t op, uint32_t length)
{
    switch (op) {
    case 3: case 9: return length < 8 ? 0 : -1;
    case 4: return -1;
    case 5: return length < 8 ? 0 : 8;
    case 6: return length < 12 ? 0 : 1;
    case 10: return length < 12 ? 0 : 1;
    case 11: return length < 8 ? 0 : 1;
    case 12: return length < 12 ? 0 : 548;
    case 13: return length < 8 ? 0 : 92;
    default: return 0;   // 0, 1, 7, 8, 2 and anything above 13
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No system bus: a refused peer is decided at once, without polkit.
    static std::string dir = std::filesystem::temp_directory_path() / ("kss-fuzz-req-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("KSS_RUNTIME_DIR", dir.c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    manager = new CheckingManager;
    server = new kss::KMSSMainSvr(*manager);   // never started: no thread, no socket
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    platform::PeerCredentials peer{1, (flags & 1) ? platform::currentUid() + 1 : platform::currentUid(), 0};
    ++data;
    --size;
    if ((flags & 4) && size >= 8)
        peer.pid = le32(data + 4) >> 10;   // the process the listener id names
    platform::PipeConnection keep, give;
    if ((flags & 2) && !platform::PipeConnection::makePair(keep, give))
        fail("no endpoint pair");
    // The endpoint reads at most its capacity; a longer message never arrives.
    if (size > kss::REQUEST_BYTES)
        size = kss::REQUEST_BYTES;
    const uint32_t length = static_cast<uint32_t>(size);
    uint8_t request[kss::REQUEST_BYTES];   // exactly what arrived, in a buffer of the endpoint's size
    std::memcpy(request, data, size);
    const uint8_t* reply = nullptr;
    uint32_t replyLength = 0;
    const bool answered = server->serve(request, length, kss::REQUEST_BYTES, peer, give.valid() ? &give : nullptr,
                                        reply, replyLength);
    if (server->listeners() > kss::KMSSMainSvr::MAX_LISTENERS_PER_UID * 2)
        fail("more listeners than two users may register");
    if (length < 4) {
        if (answered)
            fail("a reply to fewer than 4 bytes");
        return 0;
    }
    if (!answered)
        fail("no reply to a request of 4 bytes or more");
    if (replyLength > kss::REPLY_BYTES)
        fail("reply longer than 608 bytes");
    const uint32_t op = le32(request);
    const int expected = expectedLength(op, length);
    if (expected >= 0 && replyLength != static_cast<uint32_t>(expected))
        fail("reply length not the op's");
    if ((op == 3 || op == 9) && length >= 8) {
        if (replyLength != 12 && (replyLength < 12 || replyLength % 2 != 0))
            fail("string reply of a bad length");
        if (replyLength > 12 || reply[0]) {
            const uint32_t c = le32(reply + 4);
            if (c == 0 || 2 * c + 10 != replyLength || reply[8 + 2 * (c - 1)] != 0 || reply[9 + 2 * (c - 1)] != 0)
                fail("string reply count, length and terminator disagree");
        }
    }
    if (op == 4 && replyLength != 0 && replyLength != 1)
        fail("setServerURL reply not 0 or 1 byte");
    // Touch the whole reply, as the write does.
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < replyLength; ++i)
        sink = sink ^ reply[i];
    return 0;
}
