// Station side at real time: a controller against in-process virtual
// stations on the simulated transport, with a server that answers at once.
// Reports (a) server messages delivered to a key per second beside the
// pacing bound of the link (a bare SOCK_SEQPACKET loop), (b) key messages
// per second into the server link's queue, (c) resident memory per
// registered idle station with 32 stations, (d) CPU time of 32 idle
// stations over 10 s. A plain main: every figure is one long run, which
// Google Benchmark's iteration model does not fit.
#include "bench/BenchSupport.h"
#include "config/Err.h"
#include "controller/KMSSController.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "server/HTTPSClient.h"
#include "tools/station-sim/StationSim.h"

#include <malloc.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using namespace kss::bench;

namespace {



// ---- doubles at the controller's outer seams ----

class QuietHost final : public ControllerHost {
public:
    void notify(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char16_t*) override {}
    void bindDevice(const uint8_t[16], int32_t) override {}
    bool hostedByService() const override { return true; }
};

// Shared by the bench and every transport it hands out.
struct ServerSide {
    std::atomic<uint64_t> entriesIn{0};   // kssp entries posted by the links
    std::atomic<int> feed{0};             // server messages to answer the next key post with
    std::atomic<double> fedAt{0};         // when the last fed reply went back
    std::atomic<uint64_t> posts{0};
};

constexpr uint8_t kServerCommand = 0x11;   // neither a priority request nor an invoke
constexpr uint8_t kKeyCommand = 0x12;      // asks for no continue

// Registers every station; a key post is answered with `feed` KeyData
// records for plug 1 once the bench asks for them.
class BenchTransport final : public ServerTransport {
public:
    explicit BenchTransport(ServerSide& side) : side_(side) {}

    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) override
    {
        // Counted before the scrub, which wipes the start of the body.
        const std::string body(link.requestBuffer(), link.requestLength());
        link.scrubPassKey();
        side_.posts.fetch_add(1);
        std::string reply = "{\"reg_state\":\"ok\"";
        bool keyPost = true;
        for (const char16_t* p = path; p && *p; ++p)
            if (*p == u'r' && std::u16string_view(p).starts_with(u"register"))
                keyPost = false;
        if (keyPost) {
            uint64_t entries = 0;
            for (size_t at = body.find("{\"address\":"); at != std::string::npos;
                 at = body.find("{\"address\":", at + 1))
                ++entries;
            side_.entriesIn.fetch_add(entries);
            if (const int n = side_.feed.exchange(0); n > 0) {
                reply += ",\"kssp\":[";
                char entry[96];
                for (int i = 0; i < n; ++i) {
                    std::snprintf(entry, sizeof entry, "%s{\"address\":1,\"seq\":64,\"type\":6,\"data\":\"%02x%02x\"}",
                                  i ? "," : "", kServerCommand, i & 0xFF);
                    reply += entry;
                }
                reply += "]";
                side_.fedAt.store(nowSeconds());
            }
        }
        reply += "}";
        if (reply.size() > HTTPSClient::MAX_REPLY_BYTES) {
            errorCode = 12030;
            return false;
        }
        std::memcpy(link.receiveBuffer(), reply.data(), reply.size());
        link.setReceivedLength(static_cast<uint32_t>(reply.size()));
        errorCode = 0;
        return true;
    }
    void closeHandles() override {}

private:
    ServerSide& side_;
};

bool readyAndRegistered(const KMSSController& c)
{
    StationStatus st{};
    c.copyStatus(st);
    return st.state == STATE_READY && st.regState == REG_REGISTERED;
}

uint32_t plugStateOf(const KMSSController& c, int plug)
{
    StationStatus st{};
    c.copyStatus(st);
    return st.plugStates[plug - 1];
}

sim::Options simOptions(const std::string& serial, int plugs)
{
    sim::Options o;
    o.serial = serial;
    o.plugCount = plugs;
    return o;
}

// ---- (a) reference: the pacing bound of one message per round trip + 1 ms ----

double referenceLoop(double seconds)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return -1;
    std::thread peer([fd = sv[1]] {
        unsigned char buf[65];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            if (write(fd, buf, static_cast<size_t>(n)) != n)
                return;
        }
    });
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    unsigned char buf[65] = {};
    uint64_t count = 0;
    const double start = nowSeconds();
    double now = start;
    while (now - start < seconds) {
        if (write(sv[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf))
            break;
        pollfd p{sv[0], POLLIN, 0};
        if (poll(&p, 1, -1) != 1 || read(sv[0], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf))
            break;
        itimerspec one{};
        one.it_value.tv_nsec = 1000000;
        timerfd_settime(tfd, 0, &one, nullptr);
        pollfd t{tfd, POLLIN, 0};
        uint64_t expirations;
        if (poll(&t, 1, -1) != 1 || read(tfd, &expirations, sizeof expirations) != sizeof expirations)
            break;
        ++count;
        now = nowSeconds();
    }
    shutdown(sv[0], SHUT_RDWR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
    close(tfd);
    return static_cast<double>(count) / (now - start);
}

// Server messages the station received after its first `base` packets
// (it keeps the newest 4096).
size_t serverMessagesSince(const sim::StationSim& station, uint64_t base)
{
    const uint64_t total = station.receivedCount();
    const auto packets = station.received();
    uint64_t index = total - packets.size();
    size_t n = 0;
    for (const auto& p : packets) {
        if (index++ < base)
            continue;
        if (p.message.isPlain() && p.message.type == MessageType::KeyData && p.message.address == 1 &&
            p.message.data[0] == kServerCommand)
            ++n;
    }
    return n;
}

// ---- where resident memory sits ----

// Rss in KiB by kind of mapping, from /proc/self/smaps: the main heap,
// thread stacks (the 8 MiB anonymous mappings), other anonymous memory
// (malloc's per-thread arenas among it) and file-backed pages.
std::map<std::string, long> rssByKind()
{
    std::map<std::string, long> out;
    std::ifstream in("/proc/self/smaps");
    std::string line;
    std::string kind;
    long sizeKiB = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            // address perms offset dev inode [path]
            size_t pos = 0;
            for (int field = 0; field < 5 && pos != std::string::npos; ++field)
                pos = line.find_first_not_of(' ', line.find(' ', pos));
            const std::string path = pos == std::string::npos ? "" : line.substr(pos);
            kind = path.empty() ? "anon" : path[0] == '[' ? path : "file";
            continue;
        }
        if (line.rfind("Size:", 0) == 0) {
            sizeKiB = std::strtol(line.c_str() + 5, nullptr, 10);
            if (kind == "anon" && sizeKiB == 8192)
                kind = "thread stacks";
        } else if (line.rfind("Rss:", 0) == 0) {
            out[kind] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return out;
}

void printRssDelta(const char* tag, const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                   int per)
{
    std::map<std::string, long> all = after;
    for (const auto& [k, v] : before)
        all.try_emplace(k, 0);
    for (const auto& [kind, kib] : all) {
        const auto it = before.find(kind);
        const long delta = kib - (it == before.end() ? 0 : it->second);
        if (delta != 0)
            std::printf("%s   %-16s %+6ld KiB (%+.1f KiB per station)\n", tag, kind.c_str(), delta,
                        static_cast<double>(delta) / per);
    }
}

// Voluntary context switches of every thread: each one is a wake-up after a wait.
long voluntarySwitches()
{
    long total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::strtol(line.c_str() + 24, nullptr, 10);
    }
    return total;
}

double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // --no-pcache-bulk: what (c) becomes when SQLite makes no initial bulk
    // page-cache allocation for each connection (it must precede SQLite's
    // initialisation, hence first thing here).
    const bool noBulk = argc > 1 && std::strcmp(argv[1], "--no-pcache-bulk") == 0;
    if (argc > 1 && !noBulk) {
        std::fprintf(stderr, "usage: station_bench [--no-pcache-bulk]\n");
        return 2;
    }
    if (noBulk && sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite3_config(SQLITE_CONFIG_PAGECACHE) refused\n");
        return 1;
    }
    BenchEnv env;
    ServerSide side;
    QuietHost host;
    std::printf("station_bench: KSS_TIME_SCALE=1, controller and virtual stations in one process%s\n",
                noBulk ? "; SQLite page-cache bulk allocation off" : "");
    std::printf("sizeof(KMSSController) = %zu, sizeof(HTTPSClient) = %zu bytes; link buffers %u + %u bytes\n",
                sizeof(KMSSController), sizeof(HTTPSClient), HTTPSClient::REQUEST_BUFFER_BYTES,
                HTTPSClient::RECEIVE_BUFFER_BYTES);

    // ---- (c) and (d): 32 registered idle stations, first, so that the
    // allocator is as fresh as in a service that has just found them ----
    {
        constexpr int kStations = 32;
        // One station first, kept up, so that code and data touched once per
        // process (libraries, the hive, the allocator's first arenas) are not
        // charged to the 32.
        sim::StationSim warmStation(simOptions("w000", 2));
        if (warmStation.start() != 0) {
            std::fprintf(stderr, "virtual station did not start\n");
            return 1;
        }
        KMSSController warm(&host, 99, warmStation.path(), std::make_unique<BenchTransport>(side));
        if (!pollUntil([&] { return readyAndRegistered(warm); })) {
            std::fprintf(stderr, "station not ready and registered\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long rss0 = rssKiB();
        const long threads0 = threadCount();
        std::vector<std::unique_ptr<sim::StationSim>> stations;
        for (int i = 0; i < kStations; ++i) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "c%03d", i);
            stations.push_back(std::make_unique<sim::StationSim>(simOptions(serial, 2)));
            if (stations.back()->start() != 0) {
                std::fprintf(stderr, "virtual station %d did not start\n", i);
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long rss1 = rssKiB();
        const auto kinds1 = rssByKind();
        const auto heap1 = mallinfo2();
        const int64_t sql1 = sqlite3_memory_used();
        const long threads1 = threadCount();

        std::vector<std::unique_ptr<KMSSController>> controllers;
        for (int i = 0; i < kStations; ++i)
            controllers.push_back(std::make_unique<KMSSController>(&host, 100 + i, stations[i]->path(),
                                                                   std::make_unique<BenchTransport>(side)));
        const bool allReady = pollUntil(
            [&] {
                return std::all_of(controllers.begin(), controllers.end(),
                                   [](const auto& c) { return readyAndRegistered(*c); });
            },
            60, 5);
        if (!allReady) {
            std::fprintf(stderr, "not every station became ready and registered\n");
            return 1;
        }
        // Let the display texts and registration replies settle.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long rss2 = rssKiB();
        const long threads2 = threadCount();
        const auto kinds2 = rssByKind();
        const auto heap2 = mallinfo2();
        const int64_t sql2 = sqlite3_memory_used();
        std::printf("(c) Rss (smaps_rollup): base %ld KiB; +%d virtual stations %ld KiB (%.1f KiB each, %ld threads)\n",
                    rss0, kStations, rss1, static_cast<double>(rss1 - rss0) / kStations, threads1 - threads0);
        std::printf("(c) +%d connected, registered, idle controllers: %ld KiB -> %.1f KiB per station "
                    "(target <= 256), %ld threads (%.1f each)\n",
                    kStations, rss2, static_cast<double>(rss2 - rss1) / kStations, threads2 - threads1,
                    static_cast<double>(threads2 - threads1) / kStations);
        std::printf("(c) where the controllers' pages are (/proc/self/smaps Rss by mapping):\n");
        printRssDelta("(c)", kinds1, kinds2, kStations);
        std::printf("(c) malloc in use (mallinfo2, every arena): %+.1f KiB per station, of which SQLite "
                    "(sqlite3_memory_used: one connection per thread that reads the hive) %+.1f KiB; "
                    "malloc arena bytes %+.1f KiB, mmapped chunks %+.1f KiB per station\n",
                    static_cast<double>(heap2.uordblks + heap2.hblkhd) / 1024.0 / kStations -
                        static_cast<double>(heap1.uordblks + heap1.hblkhd) / 1024.0 / kStations,
                    static_cast<double>(sql2 - sql1) / 1024.0 / kStations,
                    (static_cast<double>(heap2.arena) - static_cast<double>(heap1.arena)) / 1024.0 / kStations,
                    (static_cast<double>(heap2.hblkhd) - static_cast<double>(heap1.hblkhd)) / 1024.0 / kStations);

        // (d) no busy waiting: only timers may wake them.
        const long switches0 = voluntarySwitches();
        const double cpu0 = cpuSeconds();
        const double wall0 = nowSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu1 = cpuSeconds();
        const double wall1 = nowSeconds();
        const long switches1 = voluntarySwitches();
        std::printf("(d) %d idle stations (controllers + virtual stations): %.3f ms CPU over %.2f s wall "
                    "(getrusage RUSAGE_SELF), %ld wake-ups (voluntary context switches, all threads)\n",
                    kStations, (cpu1 - cpu0) * 1000, wall1 - wall0, switches1 - switches0);
        controllers.clear();
        stations.clear();
        warm.kill();
    }
    // ---- (a) and (b): one station with a key in plug 1 ----
    {
        sim::StationSim station(simOptions("a001", 1));
        if (station.start() != 0) {
            std::fprintf(stderr, "virtual station did not start\n");
            return 1;
        }
        KMSSController controller(&host, 1, station.path(), std::make_unique<BenchTransport>(side));
        if (!pollUntil([&] { return readyAndRegistered(controller); })) {
            std::fprintf(stderr, "station not ready and registered\n");
            return 1;
        }
        sim::KeyScript script;
        script.hello = kKeyCommand;
        script.dataMessages = 0;
        script.priority = 0;

        const double referenceRate = referenceLoop(3.0);

        constexpr int kFeed = 2500;   // ~120 KB of reply, well inside the receive buffer
        double best = 0;
        for (int round = 0; round < 2; ++round) {
            side.fedAt = 0;
            side.feed = kFeed;
            const uint64_t base = station.receivedCount();
            if (round == 0) {
                station.insert(1, script);   // the key's hello is posted; the reply carries the feed
                pollUntil([&] { return plugStateOf(controller, 1) == PLUG_KEY_READY; });
            } else {
                station.keyData(1, {kKeyCommand, 0x01});
            }
            if (!pollUntil([&] { return side.fedAt.load() != 0; }, 10)) {
                std::fprintf(stderr, "the feed was not posted\n");
                return 1;
            }
            bool done = pollUntil(
                [&] {
                    if (station.receivedCount() - base < static_cast<uint64_t>(kFeed))
                        return false;
                    return serverMessagesSince(station, base) >= static_cast<size_t>(kFeed);
                },
                30, 2);
            const double end = nowSeconds();
            if (!done) {
                std::fprintf(stderr, "(a) only %zu of %d server messages reached the key\n",
                             serverMessagesSince(station, base), kFeed);
                return 1;
            }
            const double rate = kFeed / (end - side.fedAt.load());
            std::printf("(a) round %d: %d server messages to the key in %.3f s = %.0f msg/s\n", round + 1, kFeed,
                        end - side.fedAt.load(), rate);
            best = std::max(best, rate);
        }
        std::printf("(a) reference loop (SOCK_SEQPACKET round trip + 1 ms timerfd, 3 s): %.0f msg/s\n", referenceRate);
        std::printf("(a) delivered / reference = %.3f (target >= 0.9)\n", best / referenceRate);

        // (b) the key sends as fast as the controller ACKs: at most kWindow
        // unanswered at a time. A key message that arrives while the
        // controller awaits an answer is relayed but never ACKed, so a window
        // that stops moving for 3 ms (some 30 round trips) counts those as lost and slides on.
        constexpr int kKeyMessages = 3000;
        constexpr uint32_t kWindow = 4;
        const uint64_t inBefore = side.entriesIn.load();
        uint32_t unackedBase = station.unackedCount();
        int notAcked = 0;
        const double start = nowSeconds();
        double stallSince = 0;
        for (int i = 0; i < kKeyMessages;) {
            const uint32_t unacked = station.unackedCount();
            if (unacked < unackedBase)
                unackedBase = unacked;
            if (unacked < unackedBase + kWindow) {
                station.keyData(1, {kKeyCommand, static_cast<uint8_t>(i)});
                ++i;
                stallSince = 0;
                continue;
            }
            const double now = nowSeconds();
            if (stallSince == 0) {
                stallSince = now;
            } else if (now - stallSince > 0.003) {
                notAcked += static_cast<int>(unacked - unackedBase);
                unackedBase = unacked;
                stallSince = 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const double sent = nowSeconds();
        const bool arrived =
            pollUntil([&] { return side.entriesIn.load() - inBefore >= static_cast<uint64_t>(kKeyMessages); }, 30, 1);
        const double end = nowSeconds();
        const uint64_t in = side.entriesIn.load() - inBefore;
        std::printf("(b) %d key messages sent in %.3f s (%.0f msg/s, %d not ACKed: met an awaited answer)\n",
                    kKeyMessages, sent - start, kKeyMessages / (sent - start), notAcked);
        std::printf("(b) %llu reached the transport%s in %.3f s = %.0f msg/s into aMsgToServer and out\n",
                    static_cast<unsigned long long>(in), arrived ? "" : " (NOT all)", end - start,
                    static_cast<double>(in) / (end - start));
        controller.kill();
    }

    return 0;
}
