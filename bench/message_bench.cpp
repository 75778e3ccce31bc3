// The JSON text form of a station message, as written for every traced
// message and every message posted to the server: a typical KeyData message
// of 40 data bytes into a reused text.
#include "records/StationMessage.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

kss::StationMessage typicalKeyData()
{
    kss::StationMessage m = kss::startMessage(2, kss::MessageType::KeyData);
    m.seq = 0x93;
    for (uint8_t i = 0; i < 40; ++i)
        kss::appendData(m, static_cast<uint8_t>(0x81 + i * 37));
    return m;
}

void BM_WriteMessageEntry(benchmark::State& state)
{
    const kss::StationMessage m = typicalKeyData();
    std::string out;
    out.reserve(256);
    for (auto _ : state) {
        out.clear();
        kss::writeMessageEntry(out, m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(out.size()) + " bytes per entry");
}
BENCHMARK(BM_WriteMessageEntry);

} // namespace

BENCHMARK_MAIN();
