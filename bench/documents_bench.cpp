// Documents written per second: the status document of a registration and
// the kssp body of a full batch (100 entries), each into a reused buffer as
// the link does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>

#include "server/ServerDocuments.h"

namespace {

using namespace kss;

StationStatus busyStatus()
{
    StationStatus s{};
    s.state = STATE_READY;
    const char16_t location[] = u"Lab 4, bench 2";
    std::memcpy(s.location, location, sizeof location);
    s.controllerModel = 2;
    s.controllerVersionMajor = 2;
    s.controllerVersionMinor = 16;
    std::strcpy(s.hostName, "station-host.example.org");
    std::strcpy(s.hostIPv4, "192.168.100.200");
    s.stationModel = 2;
    s.stationVersionMajor = 4;
    s.stationVersionMinor = 3;
    s.plugCount = 3;
    // Ids step by 17, from 0 up to 15 * 17 = 255, so every byte fits uint8_t and the 16 differ.
    for (int i = 0; i < 16; ++i)
        s.stationGuid[i] = static_cast<uint8_t>(i * 17);
    // Three plugs, each filled in full: plug p has ids p * 31 + i (plug 2 runs 62..77) and state 3
    // + p, so the states are 3, 4 and 5.
    for (uint32_t p = 0; p < 3; ++p) {
        for (int i = 0; i < 16; ++i)
            s.plugs[p].plugId[i] = static_cast<uint8_t>(p * 31 + i);
        s.plugs[p].plugModel = 1;
        s.plugs[p].plugVersionMajor = 1;
        s.plugs[p].plugVersionMinor = 10;
        s.plugStates[p] = 3 + p;
    }
    return s;
}

void BM_StatusDocument(benchmark::State& state)
{
    const StationStatus status = busyStatus();
    std::string out;
    for (auto _ : state) {
        // Prefix first, then the document after it, so each pass measures the same output from an
        // empty string.
        out.clear();
        out.append("ss_state=");
        writeStatusDocument(out, status);
        // Keeps the compiler from dropping a result nothing reads.
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Bytes per pass are taken from the last pass's output length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_StatusDocument);

// A full batch of key messages with 30 data bytes each, a typical key frame.
void BM_KsspBody100(benchmark::State& state)
{
    std::deque<StationMessage> queue;
    for (int i = 0; i < 100; ++i) {
        StationMessage m{};
        // Bytes past the first 30 stay 0xFF.
        std::memset(m.data, 0xFF, sizeof m.data);
        // Addresses cycle 1, 2, 3; seq keeps the top bit set over a 6-bit count, so i = 70 gives
        // 0x80 | 6 = 0x86.
        m.address = 1 + i % 3;
        m.seq = static_cast<uint8_t>(0x80 | (i & 0x3F));
        m.type = MessageType::KeyData;
        for (int b = 0; b < 30; ++b)
            m.data[b] = static_cast<uint8_t>(i + b * 7);
        m.control = 31;
        queue.push_back(m);
    }
    std::string out;
    // The same 100 queued messages are written on every pass.
    for (auto _ : state) {
        out.clear();
        writeMessageBatch(out, queue, batchSize(queue.size(), 0));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_KsspBody100);

} // namespace

BENCHMARK_MAIN();
