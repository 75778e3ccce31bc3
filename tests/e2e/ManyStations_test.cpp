// A full hub: 256 virtual stations against KSSService in the console, run
// under a soft limit of 1,024 descriptors (what systemd gives a service),
// with the local sync server over HTTPS. Every station must register and
// become ready, which needs far more than 1,024 descriptors in the service.
// The figures per station (descriptors, threads, resident memory) are
// printed for the record.
#include "config/Reg.h"
#include "ctl/KssCtl.h"
#include "platform/Host.h"
#include "tests/TestEnv.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tests/ipc/ChildProcess.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

#ifdef KSS_MANY_STATIONS_SMALL
// Under ThreadSanitizer every lock and TLS handshake of 256 stations costs
// ten times as much: a quarter of the hub under a quarter of the limit still
// needs the raised limit and still runs every station's threads at once.
constexpr int kStations = 64;
constexpr rlim_t kServiceSoftLimit = 256;
#else
constexpr int kStations = 256;
constexpr rlim_t kServiceSoftLimit = 1024;
#endif
const std::string kLocation = "Hub";

// What a process holds, from /proc.
struct Usage {
    long descriptors = 0;
    long threads = 0;
    long rssKiB = 0;
    std::map<std::string, long> kinds;   // descriptors by what they are
};

// eventfd, timerfd, socket, the hive's files, or "other".
std::string kindOf(const std::string& target)
{
    for (const char* k : {"eventfd", "timerfd", "eventpoll", "inotify"})
        if (target.find(k) != std::string::npos)
            return k;
    if (target.rfind("socket:", 0) == 0)
        return "socket";
    for (const char* k : {"machine.db-wal", "machine.db-shm", "machine.db"})
        if (target.find(k) != std::string::npos)
            return k;
    return "other";
}

Usage usageOf(pid_t pid)
{
    Usage u;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++u.descriptors;
        std::error_code linkError;
        ++u.kinds[kindOf(std::filesystem::read_symlink(it->path(), linkError).string())];
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            u.threads = std::stol(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            u.rssKiB = std::stol(line.substr(6));
    }
    return u;
}

// The soft limit on open files of a process, from /proc/PID/limits.
std::string openFilesLimitLine(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line))
        if (line.rfind("Max open files", 0) == 0)
            return line;
    return {};
}

std::string shown(const sim::StationSim& station)
{
    std::string text = station.display();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

class ManyStations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stations of this test live in this process: four descriptors each.
        if (platform::raiseOpenFileLimit() < kStations * 4 + 512)
            GTEST_SKIP() << "this process cannot hold the descriptors of " << kStations << " virtual stations";
        if (::access("/usr/bin/prlimit", X_OK) != 0)
            GTEST_SKIP() << "prlimit (util-linux) is not installed";
        rlimit mine{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
        // The service's hard limit: as high as this process may give, at most 65,536.
        hardLimit = mine.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(mine.rlim_max, 65536);

        server = std::make_unique<test::SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.dir());
        setenv("KSS_CA_FILE", server->certFile().c_str(), 1);
        const std::u16string url(server->url().begin(), server->url().end());
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));
    }
    void TearDown() override
    {
        if (service) {
            service->write("\n");
            service->waitForExit(30s);
        }
        service.reset();
        stations.clear();
        server.reset();
        unsetenv("KSS_CA_FILE");
    }

    // Registers every pass code the server lists as waiting; answers how
    // many stations the server has issued a pass key to, and how many
    // registration requests it has had.
    size_t registerWaitingCodes(uint64_t& requests)
    {
        Json::Value state;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(server->state());
        if (!Json::parseFromStream(builder, in, &state, &errors))
            return 0;
        for (const Json::Value& p : state["pending"]) {
            const std::string code = p["code"].asString();
            if (p["registered"].asBool() || registered.count(code))
                continue;
            std::string reply;
            if (server->control("/control/register", R"({"code":")" + code + R"(","location":")" + kLocation + "\"}",
                                reply) == 200)
                registered.insert(code);
        }
        requests = state["counts"]["register"].asUInt64();
        return state["stations"].size();
    }
    int readyCount() const
    {
        int ready = 0;
        for (const auto& s : stations)
            ready += shown(*s) == kLocation + "\nReady." ? 1 : 0;
        return ready;
    }
    // The user's "retry registration" for every station, through kss-ctl's
    // commands, in place of the retry period.
    void retryRegistration()
    {
        std::ostringstream out, err;
        runKssCtl({"retry"}, out, err);
    }

    test::TempEnv env;
    rlim_t hardLimit = 0;
    std::unique_ptr<test::SyncServerProcess> server;
    std::unique_ptr<test::ChildProcess> service;
    std::vector<std::unique_ptr<sim::StationSim>> stations;
    std::set<std::string> registered;
};

TEST_F(ManyStations, AllBecomeReadyUnderTheServicesUsualDescriptorLimit)
{
    // The console's echo goes to a file: a pipe nobody reads while the
    // stations come up would hold the service's log lock.
    const std::string limits = "--nofile=" + std::to_string(kServiceSoftLimit) + ":" + std::to_string(hardLimit);
    const std::string console = env.path("console.out");
    service = std::make_unique<test::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec /usr/bin/prlimit " + limits + " '" + KSS_SERVICE_BINARY + "' /console /log '" +
                                           env.path("service.log") + "' >'" + console + "' 2>&1"},
        test::environmentWith());
    const auto up = Clock::now() + 30s;
    while (test::readFile(console).find("Hit <Enter> to exit.") == std::string::npos && Clock::now() < up)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(test::readFile(console).find("Hit <Enter> to exit."), std::string::npos) << test::readFile(console);
    // The service raised its own soft limit to the hard one at start.
    EXPECT_NE(openFilesLimitLine(service->pid()).find(std::to_string(hardLimit)), std::string::npos)
        << openFilesLimitLine(service->pid());
    const Usage idle = usageOf(service->pid());

    const auto start = Clock::now();
    for (int i = 1; i <= kStations; ++i) {
        sim::Options o;
        char serial[8];
        std::snprintf(serial, sizeof serial, "%04d", i);
        o.serial = serial;
        o.plugCount = 1;
        o.dir = env.path("stations");
        stations.push_back(std::make_unique<sim::StationSim>(o));
        ASSERT_EQ(stations.back()->start(), 0u) << "station " << i;
    }

    // Each retry takes every station one step: told it is unregistered
    // (its pass code shown), the code offered, the key issued. The next
    // retry goes once the server has had no request for a moment, so the
    // waves of requests do not pile up on a loaded machine.
    // Given up only when nothing moves for a minute (no station ready, no
    // request), or near the test's own time-out: a slow build (the
    // sanitizers) takes longer but keeps going.
    size_t issued = 0;
    int ready = 0, readySeen = 0;
    uint64_t requests = 0, seen = 0;
    auto lastChange = Clock::now();
    auto lastProgress = Clock::now();
    const auto limit = Clock::now() + 270s;
    while ((ready = readyCount()) < kStations && Clock::now() < limit && Clock::now() - lastProgress < 60s) {
        issued = registerWaitingCodes(requests);
        if (ready != readySeen || requests != seen)
            lastProgress = Clock::now();
        readySeen = ready;
        if (requests != seen) {
            seen = requests;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > 1s) {
            retryRegistration();
            lastChange = Clock::now();
        }
        std::this_thread::sleep_for(200ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(ready, kStations) << issued << " pass keys issued; service log tail:\n"
                                << test::readFile(env.path("service.log")).substr(0, 4000);

    const Usage full = usageOf(service->pid());
    // Past the soft limit it was started with: the raise is what let it through.
    EXPECT_GT(full.descriptors, static_cast<long>(kServiceSoftLimit));
    const std::string log = test::readFile(env.path("service.log"));
    EXPECT_EQ(log.find("too many open files"), std::string::npos);
    // No station went without its descriptors on the way.
    for (const char* failure : {"Error opening device for", "Error waiting for device read", "unable to make the USBController"})
        EXPECT_EQ(log.find(failure), std::string::npos) << failure;

    std::printf("[ figures  ] %d stations ready in %lld ms\n"
                "[ figures  ] service idle: %ld descriptors, %ld threads, %ld KiB resident\n"
                "[ figures  ] service with %d stations: %ld descriptors, %ld threads, %ld KiB resident\n"
                "[ figures  ] per station: %.2f descriptors, %.2f threads, %.1f KiB resident\n",
                kStations, static_cast<long long>(took), idle.descriptors, idle.threads, idle.rssKiB, kStations,
                full.descriptors, full.threads, full.rssKiB,
                double(full.descriptors - idle.descriptors) / kStations, double(full.threads - idle.threads) / kStations,
                double(full.rssKiB - idle.rssKiB) / kStations);
    for (const auto& [kind, count] : full.kinds)
        std::printf("[ figures  ]   %-15s %.2f per station\n", kind.c_str(),
                    double(count - (idle.kinds.count(kind) ? idle.kinds.at(kind) : 0)) / kStations);
    RecordProperty("descriptors_per_station", std::to_string(double(full.descriptors - idle.descriptors) / kStations));

    service->write("\n");
    EXPECT_EQ(service->waitForExit(60s), 0);
    service.reset();
}

} // namespace
