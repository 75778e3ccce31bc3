// Reading the configuration store on a warm hive: what every periodic check
// of a controller pays for a number, and for a station's text.
#include "config/Reg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Every path the system uses points into a private temporary directory.
class BenchEnv {
public:
    BenchEnv()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable
        // buffer; without a private directory nothing can be isolated, so the run stops.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kss-bench-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        dir_ = tmpl;
        // Overwrite flag 1 replaces any value inherited from the caller's environment.
        setenv("KSS_MACHINE_DB", (dir_ + "/machine.db").c_str(), 1);
        setenv("KSS_USER_DB", (dir_ + "/user.db").c_str(), 1);
        setenv("KSS_MACHINE_KEY", (dir_ + "/machine.key").c_str(), 1);
        setenv("KSS_RUNTIME_DIR", dir_.c_str(), 1);
        setenv("KSS_STATION_DIR", dir_.c_str(), 1);
        setenv("TMPDIR", (dir_ + "/").c_str(), 1);
    }
    ~BenchEnv()
    {
        // The error_code overload never throws, so a failed removal cannot terminate the program
        // from a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BenchEnv(const BenchEnv&) = delete;
    BenchEnv& operator=(const BenchEnv&) = delete;

private:
    std::string dir_;
};

void BM_GetValueDword(benchmark::State& state)
{
    uint32_t stored = 900;
    // Written once before timing, so each iteration reads an existing value; a failed write skips
    // the benchmark.
    if (!kss::Reg::setValue(kss::RV_REG_CHECK_PERIOD, nullptr, &stored, sizeof stored)) {
        state.SkipWithError("cannot write the hive");
        return;
    }
    for (auto _ : state) {
        uint32_t value = 0;
        bool found = kss::Reg::getValue(kss::RV_REG_CHECK_PERIOD, nullptr, &value, sizeof value);
        // Keeps the compiler from discarding a call whose results are otherwise unused.
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetValueDword);

void BM_GetValueStationLocation(benchmark::State& state)
{
    const char16_t* station = u"be45cb2605bf36bebde684841a28f0fd43c69850a3dce5fedba69928ee3a8991";
    if (!kss::Reg::setValue(kss::RV_LOCATION, station, u"Reception desk", 0)) {
        state.SkipWithError("cannot write the hive");
        return;
    }
    for (auto _ : state) {
        // sizeof gives 64 bytes (32 char16_t); "Reception desk" needs 15 units with its
        // terminator.
        char16_t location[32];
        bool found = kss::Reg::getValue(kss::RV_LOCATION, station, location, sizeof location);
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(location);
    }
}
BENCHMARK(BM_GetValueStationLocation);

} // namespace

int main(int argc, char** argv)
{
    // Constructed before any benchmark runs, so the variables are set first; destroyed after
    // Shutdown.
    BenchEnv env;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
