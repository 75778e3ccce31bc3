// The cost of a station in the real service: KSSService /console (the
// release build) under `prlimit --nofile=1024:20000`, the local sync server
// over HTTPS, and N virtual stations (the station simulator's library, in
// this process). The service trusts the system bundle; KSS_CA_FILE adds the
// test server's certificate beside it, as a test installation does (with
// --system-bundle-only it is left out and the stations cannot register,
// but the service still verifies against the system bundle).
//
// The stations are known to the server already (its state file lists them
// with their pass keys) and each holds its key in its own store, as a hub
// that restarts: the service stores the key, registers, and the station
// shows "Hub\nReady.". Measured from /proc of the service: resident memory,
// threads, descriptors by kind, and the CPU time used from the moment the
// stations appear until `--seconds` later (the first minute by default).
// With two or more station counts, the cost of one more station is the
// difference of two runs divided by the difference of their counts.
//
//   cmake --preset release && cmake --build --preset release --target hub_bench KSSService -j2
//   ./build/release/bench/hub_bench                        # 64 and 256 stations, about 3 minutes
//   ./build/release/bench/hub_bench --stations 1000        # one hub of 1,000 stations
//   ./build/release/bench/hub_bench --service /other/build/service/KSSService   # another build
#include "bench/BenchSupport.h"
#include "config/Reg.h"
#include "platform/Host.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tests/ipc/ChildProcess.h"
#include "tools/station-sim/StationSim.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using namespace std::chrono_literals;

namespace {

const std::string kLocation = "Hub";
constexpr size_t kPassKeyBytes = 16;

struct Config {
    std::string service = KSS_SERVICE_BINARY;
    std::vector<int> counts{64, 256};
    double seconds = 60;          // the span whose CPU time is counted
    double readyLimit = 600;      // give up waiting for ready after this long
    std::string nofile = "1024:20000";
    bool systemBundleOnly = false;
};

// What the service holds at one moment, from /proc.
struct Sample {
    long rssKiB = 0;
    long threads = 0;
    long descriptors = 0;
    double cpuS = 0;              // user + system since the process started
    std::map<std::string, long> kinds;
};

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
    if (target.rfind("pipe:", 0) == 0)
        return "pipe";
    return "other";
}

Sample sampleOf(pid_t pid)
{
    Sample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        ++s.descriptors;
        std::error_code linkError;
        ++s.kinds[kindOf(std::filesystem::read_symlink(it->path(), linkError).string())];
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            s.threads = std::stol(line.substr(8));
        else if (line.rfind("VmRSS:", 0) == 0)
            s.rssKiB = std::stol(line.substr(6));
    }
    // Fields 14 and 15 of stat, after the command name in parentheses.
    std::ifstream statFile(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            else if (i == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        s.cpuS = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    return s;
}

std::string hex(const uint8_t* bytes, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

std::string serialOf(int i)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "%04d", i);
    return serial;
}

// The simulator's default station id ("SIM-" and the serial) as the link
// writes it: 8-4-4-4-12 hex digits.
std::string guidOf(const std::string& serial)
{
    uint8_t id[16] = {};
    const std::string text = "SIM-" + serial.substr(0, 12);
    std::memcpy(id, text.data(), text.size());
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex(id + i, 1);
    }
    return out;
}

std::vector<uint8_t> passKeyOf(int i)
{
    std::vector<uint8_t> key(kPassKeyBytes);
    for (size_t b = 0; b < key.size(); ++b)
        key[b] = static_cast<uint8_t>((i * 131 + static_cast<int>(b) * 17 + 0x5A) & 0xFF);
    return key;
}

// The server's state file with every station registered.
void writeServerState(const std::string& path, int count)
{
    std::ofstream out(path);
    out << R"({"stations": [)";
    for (int i = 1; i <= count; ++i) {
        const std::vector<uint8_t> key = passKeyOf(i);
        out << (i > 1 ? "," : "") << R"({"guid": ")" << guidOf(serialOf(i)) << R"(", "pass_key": ")"
            << hex(key.data(), key.size()) << R"(", "location": ")" << kLocation
            << R"(", "host": "", "registered_at": 0, "last_seen": 0, "seq": 0, "tran": {}, "done_due": []})";
    }
    out << R"(], "pending": [], "codes_issued": {}, "locked": []})";
}

std::string shown(const sim::StationSim& station)
{
    std::string text = station.display();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int count = 0;
    int ready = 0;
    double readyS = -1;           // from the stations' start until every one is ready
    Sample before;                // the service up, no stations
    Sample atSpan;                // `seconds` after the stations started
    int readyAtSpan = 0;
    Sample atEnd;                 // then, or once all are ready if that is later
    double cpuS = 0;              // CPU time of the service over that span
    double spanS = 0;
};

// TMPDIR as this program found it: each run's environment points it into
// that run's folder, which is gone by the next run.
std::string gTmpDir;

bool runHub(const Config& cfg, int count, Result& r)
{
    r.count = count;
    setenv("TMPDIR", gTmpDir.c_str(), 1);
    bench::BenchEnv env;
    std::unique_ptr<test::SyncServerProcess> server;
    try {
        writeServerState(env.path("server-state.json"), count);
        server = std::make_unique<test::SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.path("tmp"),
                                                           std::vector<std::string>{"--state", env.path("server-state.json")});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hub_bench: %s\n", e.what());
        return false;
    }
    const std::u16string url(server->url().begin(), server->url().end());
    const uint32_t retrySeconds = 60;
    if (!Reg::setValue(RV_URL, u"01", url.c_str(), 0) ||
        !Reg::setValue(RV_REG_RETRY_PERIOD, nullptr, &retrySeconds, sizeof retrySeconds)) {
        std::fprintf(stderr, "hub_bench: cannot set the server URL and the retry period\n");
        return false;
    }
    std::vector<std::string> extra;
    if (!cfg.systemBundleOnly)
        extra.push_back("KSS_CA_FILE=" + server->certFile());
    else
        unsetenv("KSS_CA_FILE");

    // The console's echo goes to a file: a pipe nobody reads would hold the log lock.
    const std::string console = env.path("console.out");
    auto service = std::make_unique<test::ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec /usr/bin/prlimit --nofile=" + cfg.nofile + " '" + cfg.service +
                                           "' /console /log '" + env.path("service.log") + "' >'" + console + "' 2>&1"},
        test::environmentWith(extra));
    if (!bench::pollUntil([&] { return fileText(console).find("Hit <Enter> to exit.") != std::string::npos; }, 60, 20)) {
        std::fprintf(stderr, "hub_bench: the service did not start:\n%s\n", fileText(console).c_str());
        return false;
    }
    std::this_thread::sleep_for(1s);
    r.before = sampleOf(service->pid());

    std::vector<std::unique_ptr<sim::StationSim>> stations;
    const double start = bench::nowSeconds();
    for (int i = 1; i <= count; ++i) {
        sim::Options o;
        o.serial = serialOf(i);
        o.plugCount = 1;
        o.dir = env.path("stations");
        o.location.assign(kLocation.begin(), kLocation.end());
        o.passKey = passKeyOf(i);
        stations.push_back(std::make_unique<sim::StationSim>(o));
        if (const uint32_t rc = stations.back()->start(); rc != 0) {
            std::fprintf(stderr, "hub_bench: station %d did not start (%u)\n", i, rc);
            return false;
        }
    }
    const double startedS = bench::nowSeconds() - start;

    auto readyCount = [&] {
        int n = 0;
        for (const auto& s : stations)
            n += shown(*s) == kLocation + "\nReady." ? 1 : 0;
        return n;
    };
    // A registration the server could not take (it serves 32 connections
    // at a time) is tried again after the retry period, set to its least.
    const double waitEnd = start + std::max(cfg.readyLimit, cfg.seconds);
    bool sampledSpan = false;
    while (bench::nowSeconds() < waitEnd) {
        if (!sampledSpan && bench::nowSeconds() >= start + cfg.seconds) {
            sampledSpan = true;
            r.atSpan = sampleOf(service->pid());
            r.readyAtSpan = readyCount();
        }
        r.ready = readyCount();
        if (r.ready == count && r.readyS < 0)
            r.readyS = bench::nowSeconds() - start;
        if (bench::nowSeconds() >= start + cfg.seconds && (r.readyS >= 0 || cfg.systemBundleOnly))
            break;
        std::this_thread::sleep_for(250ms);
    }
    r.atEnd = sampleOf(service->pid());
    r.spanS = bench::nowSeconds() - start;
    r.cpuS = r.atEnd.cpuS - r.before.cpuS;

    std::printf("  %d stations: started in %.1f s; %d ready%s", count, startedS, r.ready,
                r.readyS >= 0 ? "" : " (not all)");
    if (r.readyS >= 0)
        std::printf(" after %.1f s", r.readyS);
    std::printf("\n");
    std::printf("    service before the stations: %ld KiB, %ld threads, %ld descriptors\n", r.before.rssKiB,
                r.before.threads, r.before.descriptors);
    std::printf("    after %.0f s: %ld KiB (%.1f MiB), %ld threads, %ld descriptors, %.2f CPU-s (%.2f ms per station)\n",
                r.spanS, r.atEnd.rssKiB, r.atEnd.rssKiB / 1024.0, r.atEnd.threads, r.atEnd.descriptors, r.cpuS,
                1000.0 * r.cpuS / count);
    if (r.atSpan.threads != 0 && r.spanS > cfg.seconds + 1)
        std::printf("    at %.0f s: %d ready, %ld KiB, %ld threads, %ld descriptors, %.2f CPU-s (%.2f ms per station)\n",
                    cfg.seconds, r.readyAtSpan, r.atSpan.rssKiB, r.atSpan.threads, r.atSpan.descriptors,
                    r.atSpan.cpuS - r.before.cpuS, 1000.0 * (r.atSpan.cpuS - r.before.cpuS) / count);
    std::printf("    descriptors:");
    for (const auto& [kind, n] : r.atEnd.kinds)
        std::printf(" %s %ld", kind.c_str(), n);
    std::printf("\n");
    const std::string log = fileText(env.path("service.log"));
    if (log.find("too many open files") != std::string::npos)
        std::printf("    the service ran out of descriptors\n");
    std::fflush(stdout);

    service->write("\n");
    if (!service->waitForExit(120s))
        std::fprintf(stderr, "hub_bench: the service did not stop within 120 s\n");
    service.reset();
    stations.clear();
    return true;
}

bool parse(int argc, char** argv, Config& cfg)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--service")
            cfg.service = value();
        else if (a == "--stations") {
            cfg.counts.clear();
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');)
                cfg.counts.push_back(std::stoi(n));
        } else if (a == "--seconds")
            cfg.seconds = std::stod(value());
        else if (a == "--ready-limit")
            cfg.readyLimit = std::stod(value());
        else if (a == "--nofile")
            cfg.nofile = value();
        else if (a == "--system-bundle-only")
            cfg.systemBundleOnly = true;
        else {
            std::fprintf(stderr,
                         "usage: hub_bench [--service PATH] [--stations N,N...] [--seconds S] [--ready-limit S]\n"
                         "                 [--nofile SOFT:HARD] [--system-bundle-only]\n");
            return false;
        }
    }
    return !cfg.counts.empty();
}

} // namespace

int main(int argc, char** argv)
{
    Config cfg;
    const char* tmp = std::getenv("TMPDIR");
    gTmpDir = tmp && *tmp ? tmp : "/tmp";
    try {
        if (!parse(argc, argv, cfg))
            return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hub_bench: %s\n", e.what());
        return 2;
    }
    // The virtual stations live here: a listening socket and a connection each.
    const int most = *std::max_element(cfg.counts.begin(), cfg.counts.end());
    if (platform::raiseOpenFileLimit() < static_cast<uint64_t>(most) * 4 + 256) {
        std::fprintf(stderr, "hub_bench: this process cannot hold the descriptors of %d virtual stations\n", most);
        return 1;
    }
    std::printf("hub_bench: %s, %s, nofile %s, CPU counted over %.0f s from the stations' start\n", cfg.service.c_str(),
                cfg.systemBundleOnly ? "system bundle only (no registration)" : "system bundle and the test CA",
                cfg.nofile.c_str(), cfg.seconds);
    std::vector<Result> results;
    for (int count : cfg.counts) {
        Result r;
        if (!runHub(cfg, count, r))
            return 1;
        results.push_back(r);
    }
    for (size_t i = 1; i < results.size(); ++i) {
        const Result& a = results[i - 1];
        const Result& b = results[i];
        const double n = b.count - a.count;
        std::printf("per station (%d -> %d): %.1f KiB, %.2f threads, %.2f descriptors, %.2f ms CPU\n", a.count, b.count,
                    (b.atEnd.rssKiB - a.atEnd.rssKiB) / n, (b.atEnd.threads - a.atEnd.threads) / n,
                    (b.atEnd.descriptors - a.atEnd.descriptors) / n, 1000.0 * (b.cpuS - a.cpuS) / n);
        std::printf("  descriptors per station by kind:");
        std::map<std::string, long> kinds = b.atEnd.kinds;
        for (const auto& [kind, count] : a.atEnd.kinds)
            kinds[kind] -= count;
        for (const auto& [kind, count] : kinds)
            std::printf(" %s %.2f", kind.c_str(), count / n);
        std::printf("\n");
    }
    return 0;
}
