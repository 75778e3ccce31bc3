// Cost of the layer's wait primitives: set then wait on an auto-reset event,
// on one object and on the seven-object set a station link waits on.
#include "platform/Event.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace platform;

static void BM_AutoEventSetWait(benchmark::State& state)
{
    Event event(false);
    for (auto _ : state) {
        event.set();
        benchmark::DoNotOptimize(waitForSingleObject(event, INFINITE));
    }
}
BENCHMARK(BM_AutoEventSetWait);

// The signalled object is the last of seven, so every other one is polled too.
static void BM_AutoEventSetWaitOfSeven(benchmark::State& state)
{
    std::vector<std::unique_ptr<Event>> events;
    std::vector<Waitable*> objects;
    for (int i = 0; i < 7; ++i) {
        events.push_back(std::make_unique<Event>(false));
        objects.push_back(events.back().get());
    }
    for (auto _ : state) {
        events.back()->set();
        benchmark::DoNotOptimize(waitForMultipleObjects(objects, INFINITE));
    }
}
BENCHMARK(BM_AutoEventSetWaitOfSeven);

static void BM_TimerArmZeroWait(benchmark::State& state)
{
    WaitableTimer timer;
    for (auto _ : state) {
        timer.setRelative(0);
        benchmark::DoNotOptimize(waitForSingleObject(timer, INFINITE));
    }
}
BENCHMARK(BM_TimerArmZeroWait);

BENCHMARK_MAIN();
