// A server link on its real thread, with a real Reg in a private
// configuration store, the recording controller and the scripted transport.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "server/HTTPSClient.h"
#include "tests/TestEnv.h"
#include "tests/server/ServerDoubles.h"

namespace kss::test {

inline constexpr uint8_t kDeviceId[16] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// A KeyData message from a key, numbered so batches can be checked for order.
inline StationMessage keyData(uint32_t index, uint8_t command = 0x11)
{
    StationMessage m{};
    std::memset(m.data, 0xFF, sizeof m.data);
    m.address = 1;
    m.seq = static_cast<uint8_t>(0x80 | (index & 0x3F));
    m.type = MessageType::KeyData;
    m.data[0] = command;
    m.data[1] = static_cast<uint8_t>(index);
    m.data[2] = static_cast<uint8_t>(index >> 8);
    m.control = 4;
    return m;
}

inline StationStatus sampleStatus()
{
    StationStatus s{};
    s.stationId = 7;
    s.state = STATE_ATTACHED;
    s.controllerModel = 2;
    s.controllerVersionMajor = 2;
    s.controllerVersionMinor = 16;
    std::memcpy(s.stationGuid, kDeviceId, sizeof kDeviceId);
    return s;
}

class LinkFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Log::setPath(platform::widen(env.path("kss.log"))));
        Log::setLevel(0);
        // The 0.6 s coalescing delay becomes ten minutes: whatever a test
        // sees posted went out at once, never on that delay.
        platform::setTimeScale(0.001);
        if (selectIdentity) {
            ASSERT_TRUE(reg.selectSS(kDeviceId));
        }
    }
    void TearDown() override
    {
        link.reset();
        Log::setLevel(0);
        Log::setPath(u"");
        platform::setTimeScale(1);
    }

    void start()
    {
        link = std::make_unique<HTTPSClient>(7, controller, reg, std::make_unique<ScriptedTransport>(script));
    }
    std::string log() { return readFile(env.path("kss.log")); }
    bool waitForLog(const std::string& text)
    {
        return pollUntil([&] { return log().find(text) != std::string::npos; });
    }
    std::string passKey()
    {
        char key[HTTPSClient::PASS_KEY_BUFFER_BYTES];
        uint32_t error = 0;
        return reg.getPassKey(key, sizeof key, error) ? std::string(key) : std::string();
    }

    bool selectIdentity = true;
    TempEnv env;
    Reg reg{7};
    RecordingController controller;
    std::shared_ptr<TransportScript> script = std::make_shared<TransportScript>();
    std::unique_ptr<HTTPSClient> link;   // last: goes first
};

} // namespace kss::test
