// libFuzzer target: what reaches a desktop client from the other side of
// the link. A stand-in manager on the request pipe answers every call of a
// client proxy with the input's reply bytes (or closes without a reply),
// and the input's notification bytes go into the proxy's notification
// handler as they would come off its own endpoint.
//
// Input: a flags byte (bit 0: no reply at all), the reply's length in two
// bytes (little-endian,
// up to 700, so replies longer than the client's room occur), the reply,
// then the notification message, whose listener id 0xFFFFFFFE stands for
// the registered window (its id differs from run to run).
// Checked: strings handed back are terminated within the caller's room and
// empty on false; a false getSetting leaves its output alone when no full
// reply came; a notification posts at most one message, and only to the
// registered window.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <unistd.h>

#include "ipc/KMSSMainCli.h"
#include "platform/MessageTarget.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "notification_fuzz: %s\n", what);
    std::abort();
}

std::mutex replyLock;
// Never destroyed: the stand-in's thread may still serve a request of the
// client's (its re-registration) while the process exits.
std::string& replyBytes = *new std::string;   // under replyLock
bool noReply = false;     // under replyLock

// The request pipe's other end: every request gets the current reply.
class StandInManager final : public kss::KMSSMainIPC {
public:
    StandInManager() : KMSSMainIPC(buffer_, sizeof buffer_, -1) { setPipeName(kss::SERVER_PIPE_NAME); }
    ~StandInManager() override { stop(); }

protected:
    void processRequest(platform::PipeConnection& pipe, const uint8_t*, uint32_t, uint32_t,
                        platform::PipeConnection* handedOver) override
    {
        // The client's endpoint is kept, so the client does not take the
        // link for gone.
        if (handedOver)
            endpoint_ = std::move(*handedOver);
        std::lock_guard g(replyLock);
        if (!noReply)
            pipe.writeMessage(replyBytes.data(), replyBytes.size());
    }

private:
    uint8_t buffer_[kss::REQUEST_BYTES];
    platform::PipeConnection endpoint_;   // service thread only
};

StandInManager* standIn;
kss::KMSSMainCli* cli;
platform::MessageTarget* window;

void drain()
{
    platform::Message m;
    while (window->peek(m)) {
    }
}

void checkString(bool ok, const char16_t* buffer, uint32_t capacity)
{
    bool terminated = false;
    for (uint32_t i = 0; i < capacity; ++i)
        if (buffer[i] == 0) {
            terminated = true;
            break;
        }
    if (!terminated)
        fail("string not terminated within the caller's room");
    if (!ok && buffer[0] != 0)
        fail("a false string call left text behind");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static std::string dir = std::filesystem::temp_directory_path() / ("kss-fuzz-note-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("KSS_RUNTIME_DIR", dir.c_str(), 1);
    standIn = new StandInManager;
    standIn->start();
    window = new platform::MessageTarget;
    cli = new kss::KMSSMainCli;
    // Registered while the stand-in says yes, so the window is the client's.
    {
        std::lock_guard g(replyLock);
        replyBytes = std::string(1, '\x01');
    }
    for (int i = 0; i < 5000 && !cli->addListener(window->id(), true); ++i)
        usleep(1000);
    if (cli->registeredWindow() != window->id())
        fail("no window registered");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const uint8_t flags = data[0];
    size_t replyLength = (data[1] | data[2] << 8) % 701;
    data += 3;
    size -= 3;
    std::string reply(reinterpret_cast<const char*>(data), std::min(replyLength, size));
    reply.resize(replyLength, '\0');
    data += std::min(replyLength, size);
    size -= std::min(replyLength, size);
    {
        std::lock_guard g(replyLock);
        replyBytes = reply;
        noReply = flags & 1;
    }

    for (uint32_t capacity : {1u, 5u, 300u}) {
        char16_t buffer[300];
        std::memset(buffer, 0x55, sizeof buffer);
        checkString(cli->getServerURL(buffer, capacity), buffer, capacity);
        std::memset(buffer, 0x55, sizeof buffer);
        checkString(cli->getLogFilePath(buffer, capacity), buffer, capacity);
    }
    uint32_t value = 0xDEADBEEF;
    bool ok = cli->getSetting(4, value);
    if (!ok && value != 0xDEADBEEF && value != 0)
        fail("a false getSetting wrote something other than 0");
    kss::StationStatus status;
    cli->getStation(0, status, true);
    kss::ManagerEvent event;
    cli->getEvent(1, event);
    cli->setSetting(4, 5);
    cli->setServerURL(u"https://x");
    cli->retryRegistration();
    drain();   // the link changes posted to the window

    // The notification, as it comes off the client's pipe.
    uint8_t message[kss::REPLY_BYTES];
    const uint32_t length = static_cast<uint32_t>(std::min(size, sizeof message));
    std::memcpy(message, data, length);
    uint32_t named;
    if (length >= 4 && (std::memcpy(&named, message, 4), named == 0xFFFFFFFEu)) {
        named = window->id();
        std::memcpy(message, &named, 4);
    }
    uint32_t answer = 0xFFFFFFFF;
    const bool answered = cli->answerNotification(message, length, answer);
    if (answered != (length >= 16))
        fail("answered a short notification, or not a full one");
    const size_t posted = window->pending();
    if (posted > 1 || posted != (answer != 0 ? 1u : 0u))
        fail("posted count and answer disagree");
    if (answer != 0) {
        uint32_t id;
        std::memcpy(&id, message, 4);
        if (id != window->id())
            fail("posted for another target");
    }
    drain();
    return 0;
}
