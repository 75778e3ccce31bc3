// Server replies: any bytes as the reply text of a post, through the link's
// reply processing, into a controller double that checks what it is told.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Err.h"
#include "config/Reg.h"
#include "server/HTTPSClient.h"

namespace {

using namespace kss;

[[noreturn]] void fail() { __builtin_trap(); }

// The link's reports, checked against what the reply processing may say.
class CheckingController final : public ControllerLink {
public:
    void setRegState(uint32_t regState, uint32_t) override
    {
        if (regState < REG_NETWORK_DOWN || regState > REG_REGISTERED)
            fail();
    }
    void setPlugState(uint32_t, uint32_t state) override
    {
        if (state < 5 || state > 7)
            fail();
    }
    bool setLocation(const char* text) override { return std::strlen(text) % 2 == 0; }
    void sendStationStore() override {}
    void showText(const char*) override {}
    void signalServerMessages() override { ++signals; }
    int signals = 0;
};

// Never reached: the fuzzer hands replies straight to the processing.
class NoNetwork final : public ServerTransport {
public:
    bool post(HTTPSClient&, const char16_t*, uint32_t& errorCode) override
    {
        errorCode = 0;
        return false;
    }
    void closeHandles() override {}
};

struct World {
    CheckingController controller;
    Reg reg{1};
    std::unique_ptr<HTTPSClient> link;
};

World* world;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A private configuration store, so stored pass keys land nowhere real.
    char dir[] = "/tmp/kss-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    const std::string base = dir;
    setenv("KSS_MACHINE_DB", (base + "/machine.db").c_str(), 1);
    setenv("KSS_USER_DB", (base + "/user.db").c_str(), 1);
    setenv("KSS_MACHINE_KEY", (base + "/machine.key").c_str(), 1);
    setenv("KSS_RUNTIME_DIR", base.c_str(), 1);
    setenv("TMPDIR", (base + "/").c_str(), 1);

    world = new World;
    const uint8_t deviceId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (!world->reg.selectSS(deviceId))
        std::abort();
    world->link = std::make_unique<HTTPSClient>(1, world->controller, world->reg, std::make_unique<NoNetwork>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > HTTPSClient::MAX_REPLY_BYTES)
        return 0;
    // The reply as the transport leaves it: NUL-terminated text.
    std::string reply(reinterpret_cast<const char*>(data), size);
    world->controller.signals = 0;
    world->link->processReply(reply.c_str());

    size_t taken = 0;
    for (StationMessage m; world->link->takeServerMessage(false, m); ++taken) {
        if (m.isNak())
            fail();   // NAKs are only logged
        if (m.isAck())
            continue;
        if (m.length() > MESSAGE_MAX_LENGTH)
            fail();
        for (size_t i = m.dataLength(); i < MESSAGE_DATA_BYTES; ++i)
            if (m.data[i] != 0xFF)
                fail();
    }
    if ((taken != 0) != (world->controller.signals == 1))
        fail();
    return 0;
}
