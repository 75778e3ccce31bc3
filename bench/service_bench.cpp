// probeService, which the tray calls every time its menu opens, against a
// mocked systemd on a private bus, beside a direct sd_bus_call of the same
// question (LoadUnit, then the unit's LoadState) on an open connection.
//
//   ./build/release/bench/service_bench
#include "bench/BenchSupport.h"
#include "platform/ServiceManager.h"
#include "service/ServiceControl.h"
#include "tests/support/PrivateBus.h"

#include <benchmark/benchmark.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

const char* const SYSTEMD = "org.freedesktop.systemd1";

// One bus with the mocked systemd (the unit installed by a package) and
// the mocked authority for the whole run.
struct Fixture {
    kss::bench::BenchEnv env;
    std::unique_ptr<kss::test::PrivateBus> bus;
    bool ok = false;

    Fixture()
    {
        bus = std::make_unique<kss::test::PrivateBus>(env.path("tmp"));
        if (!bus->ok()) {
            std::fprintf(stderr, "service_bench: %s\n", bus->error().c_str());
            return;
        }
        const std::string templ = std::string(KSS_SOURCE_ROOT) + "/tests/support/systemd_units.py";
        ok = bus->startMock(templ, SYSTEMD,
                            R"({"package_units": {"KSSController.service": "/usr/lib/systemd/system/KSSController.service"}})") &&
             bus->startMock("polkitd", "org.freedesktop.PolicyKit1") &&
             bus->call({"org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                        "org.freedesktop.DBus.Mock", "SetAllowed", "as", "1", "org.freedesktop.systemd1.manage-units"});
        if (!ok)
            std::fprintf(stderr, "service_bench: the mocked services did not start\n");
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_probeService(benchmark::State& state)
{
    if (!fixture().ok) {
        state.SkipWithError("no mocked bus");
        return;
    }
    platform::testing::setCallerUnprivileged(false);
    for (auto _ : state) {
        kss::ServiceProbe p = kss::probeService();
        if (!p.installed || !p.mayStart) {
            state.SkipWithError("probe did not find the service");
            return;
        }
    }
}
BENCHMARK(BM_probeService)->Unit(benchmark::kMicrosecond);

// An ordinary user: the authority is asked for start and for stop.
void BM_probeServiceAsUser(benchmark::State& state)
{
    if (!fixture().ok) {
        state.SkipWithError("no mocked bus");
        return;
    }
    platform::testing::setCallerUnprivileged(true);
    for (auto _ : state) {
        kss::ServiceProbe p = kss::probeService();
        if (!p.installed || !p.mayStart) {
            state.SkipWithError("probe did not find the service");
            break;
        }
    }
    platform::testing::setCallerUnprivileged(false);
}
BENCHMARK(BM_probeServiceAsUser)->Unit(benchmark::kMicrosecond);

bool directProbe(sd_bus* bus)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, SYSTEMD, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                               "LoadUnit", &error, &reply, "s", "KSSController.service");
    const char* path = nullptr;
    if (r >= 0)
        r = sd_bus_message_read(reply, "o", &path);
    std::string unitPath = r > 0 && path ? path : "";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (unitPath.empty())
        return false;
    char* loadState = nullptr;
    r = sd_bus_get_property_string(bus, SYSTEMD, unitPath.c_str(), "org.freedesktop.systemd1.Unit", "LoadState",
                                   &error, &loadState);
    bool found = r >= 0 && loadState && std::string(loadState) != "not-found";
    free(loadState);
    sd_bus_error_free(&error);
    return found;
}

// The reference: the same two calls on a connection already open.
void BM_directSdBusCall(benchmark::State& state)
{
    if (!fixture().ok) {
        state.SkipWithError("no mocked bus");
        return;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        state.SkipWithError("cannot open the bus");
        return;
    }
    for (auto _ : state) {
        if (!directProbe(bus)) {
            state.SkipWithError("direct probe failed");
            break;
        }
    }
    sd_bus_flush_close_unref(bus);
}
BENCHMARK(BM_directSdBusCall)->Unit(benchmark::kMicrosecond);

// What a new connection per probe would cost: why the connection is kept.
void BM_directSdBusCallNewConnection(benchmark::State& state)
{
    if (!fixture().ok) {
        state.SkipWithError("no mocked bus");
        return;
    }
    for (auto _ : state) {
        sd_bus* bus = nullptr;
        if (sd_bus_open_system(&bus) < 0 || !directProbe(bus)) {
            state.SkipWithError("direct probe failed");
            sd_bus_flush_close_unref(bus);
            break;
        }
        sd_bus_flush_close_unref(bus);
    }
}
BENCHMARK(BM_directSdBusCallNewConnection)->Unit(benchmark::kMicrosecond);

// The two alternately, one of each per round, so a machine whose load
// changes during the run weighs on both alike; counters are the medians.
void BM_interleaved(benchmark::State& state)
{
    if (!fixture().ok) {
        state.SkipWithError("no mocked bus");
        return;
    }
    platform::testing::setCallerUnprivileged(false);
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        state.SkipWithError("cannot open the bus");
        return;
    }
    std::vector<double> probe, direct;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        kss::ServiceProbe p = kss::probeService();
        auto t1 = std::chrono::steady_clock::now();
        bool found = directProbe(bus);
        auto t2 = std::chrono::steady_clock::now();
        if (!p.installed || !found) {
            state.SkipWithError("a probe failed");
            break;
        }
        probe.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        direct.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    sd_bus_flush_close_unref(bus);
    auto median = [](std::vector<double>& v) {
        if (v.empty())
            return 0.0;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    const double p = median(probe), d = median(direct);
    state.counters["probe_us"] = p;
    state.counters["direct_us"] = d;
    state.counters["ratio"] = d > 0 ? p / d : 0;
}
BENCHMARK(BM_interleaved)->Unit(benchmark::kMicrosecond)->Iterations(3000);

} // namespace

BENCHMARK_MAIN();
