// libFuzzer target: station bytes into KMSSController::processMessage, with
// a fake station state and no worker thread (writes to the closed device
// fail like a station that went away).
//
// Input: 9 bytes of station state (model, version major, minor, plug count,
// the three plug states, station state, registration state), then records of
// one directive byte and a 64-byte message; a shorter tail is a short read.
// The directive puts something in the controller's way before the message
// arrives, so that answers have a query to match:
//   bits 2-0: 0 nothing, 1 a StationQuery, 2 a PlugQuery, 3 a PlugStatus
//             query (both to the message's address), 4 a StationStore query,
//             5 a HostStatus, 6 a display text, 7 a StationStore with the
//             stored location and pass key;
//   bit 3:    the message takes the seq of whatever now waits for an answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "controller/KMSSController.h"

namespace {

class QuietHost : public kss::ControllerHost {
public:
    void notify(int32_t, uint32_t, uint32_t, uint32_t, uint32_t textBytes, const char16_t* text) override
    {
        // Touch the text the way a manager copies it.
        volatile char16_t sink = 0;
        for (uint32_t i = 0; text && i < textBytes / 2; ++i)
            sink = text[i];
        (void)sink;
    }
    void bindDevice(const uint8_t stationGuid[16], int32_t) override
    {
        volatile uint8_t sink = stationGuid[15];
        (void)sink;
    }
    bool hostedByService() const override { return true; }
};

// The network is never there.
class NoServer : public kss::ServerTransport {
public:
    bool post(kss::HTTPSClient& link, const char16_t*, uint32_t& errorCode) override
    {
        link.scrubPassKey();
        errorCode = 12029;
        return false;
    }
    void closeHandles() override {}
};

QuietHost* host;
kss::KMSSController* controller;
std::string* workDir;

void removeWorkDir()
{
    std::error_code ec;
    std::filesystem::remove_all(*workDir, ec);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Everything the controller writes stays in a private directory.
    char dir[] = "/tmp/kss-fuzz-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    const std::string base = dir;
    workDir = new std::string(base);
    std::atexit(removeWorkDir);
    setenv("KSS_MACHINE_DB", (base + "/machine.db").c_str(), 1);
    setenv("KSS_USER_DB", (base + "/user.db").c_str(), 1);
    setenv("KSS_MACHINE_KEY", (base + "/machine.key").c_str(), 1);
    setenv("KSS_RUNTIME_DIR", base.c_str(), 1);
    setenv("KSS_STATION_DIR", base.c_str(), 1);
    setenv("TMPDIR", (base + "/").c_str(), 1);

    host = new QuietHost;
    controller = new kss::KMSSController(host, 1, base + "/vid_04d8&pid_a59c&sn_fuzz", std::make_unique<NoServer>(),
                                         /*startWorker=*/false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    kss::StationStatus fake{};
    fake.stationModel = data[0];
    fake.stationVersionMajor = data[1];
    fake.stationVersionMinor = data[2];
    fake.plugCount = data[3] % 4;
    for (size_t i = 0; i < kss::MAX_PLUGS; ++i)
        fake.plugStates[i] = data[4 + i] % 8;
    fake.state = data[7] % 9;
    fake.regState = data[8] % 9;
    controller->primeForTesting(fake);
    data += 9;
    size -= 9;

    while (size > 0) {
        const uint8_t directive = data[0];
        ++data;
        --size;
        const size_t chunk = size < kss::MESSAGE_BYTES ? size : kss::MESSAGE_BYTES;
        uint8_t transfer[kss::TRANSFER_BYTES] = {};
        std::memcpy(transfer + 1, data, chunk);
        const uint8_t address = transfer[1];
        switch (directive & 7) {
        case 1: controller->queueToStation(kss::makeStationQuery(), false); break;
        case 2: controller->queueToStation(kss::makePlugQuery(address), false); break;
        case 3: controller->queueToStation(kss::makePlugStatusQuery(address), false); break;
        case 4: controller->queueToStation(kss::makeStationStoreQuery(), false); break;
        case 5: controller->queueToStation(kss::makeHostStatus(fake.regState), false); break;
        case 6: controller->showText("fuzz"); break;
        case 7: controller->sendStationStore(); break;
        default: break;
        }
        if ((directive & 8) != 0 && chunk >= 2) {
            if (const uint8_t seq = controller->answerSeqForTesting())
                transfer[2] = seq;
        }
        kss::StationMessage message;
        if (kss::fromTransfer(transfer, chunk + 1, message))
            controller->processMessage(message);
        data += chunk;
        size -= chunk;
    }
    return 0;
}
