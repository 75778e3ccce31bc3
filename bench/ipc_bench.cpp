// The desktop-service link against a live KMSSMain in this process (one
// virtual station, a server transport that registers at once):
//   - getStation (a 548-byte reply) through KMSSMainCli, beside the same
//     exchange on plain sockets (connect, send, receive, close): each alone,
//     and both alternately in one loop for the ratio of their medians;
//   - requests per second with 8 client threads, proxy and plain sockets;
//   - notify in the manager to the message posted to the window of a client
//     in another process (this program run with --client), median and p99,
//     alone and with 64 listeners of other client processes registered;
//   - this process's descriptors and memory with 50 client processes
//     registered, and after 1,000 clients that register and die;
//   - this process's descriptors and memory with 1,024 listeners registered
//     on the wire by registrant processes (this program run with
//     --registrant), 32 of them under 32 uids when run as root.
#include "bench/BenchSupport.h"
#include "tests/support/RegisteringTransport.h"
#include "config/Reg.h"
#include "ipc/KMSSMainCli.h"
#include "ipc/KMSSMainSvr.h"
#include "manager/KMSSMain.h"
#include "platform/MessageTarget.h"
#include "server/HTTPSClient.h"
#include "tools/station-sim/StationSim.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace kss;
using namespace kss::bench;
using kss::test::makeRegistering;

namespace {

constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};

// The service side, made once for every benchmark.
struct Service {
    BenchEnv env;
    std::unique_ptr<sim::StationSim> station;
    std::unique_ptr<KMSSMain> manager;
    int32_t stationId = 0;

    Service()
    {
        // Run as root, helpers of other uids reach the request socket; the
        // bench's folder is otherwise private.
        if (::geteuid() == 0) {
            ::chmod(env.path("").c_str(), 0711);
            ::chmod(env.path("run").c_str(), 0755);
        }
        // One descriptor per registered listener, as a service needs.
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        setServerTransportFactory(&makeRegistering);
        sim::Options o;
        o.dir = env.path("stations");
        station = std::make_unique<sim::StationSim>(o);
        if (station->start() != 0)
            throw std::runtime_error("station did not start");
        manager = std::make_unique<KMSSMain>(&kServiceOptions);
        manager->start();
        StationStatus st{};
        if (!pollUntil([&] { return manager->getStation(0, st, true) && st.state == STATE_READY; }))
            throw std::runtime_error("station not ready");
        stationId = st.stationId;
    }
    ~Service()
    {
        manager->stop();
        manager.reset();
        station.reset();
        setServerTransportFactory(nullptr);
    }
    std::string socketPath() { return env.path("run/KSSService_Server"); }
};

Service* service;

int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Mean time per round trip of the last run of each, for the ratio.
std::atomic<double> proxyNs{0}, rawNs{0};

void BM_GetStation_Proxy(benchmark::State& state)
{
    KMSSMainCli cli;
    StationStatus st{};
    const double t0 = nowSeconds();
    for (auto _ : state)
        if (!cli.getStation(service->stationId, st, false))
            state.SkipWithError("getStation failed");
    proxyNs = (nowSeconds() - t0) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStation_Proxy)->UseRealTime();

// The reference: the same request and reply on plain sockets.
bool rawGetStation(const sockaddr_un& addr, int32_t id, uint8_t (&reply)[608])
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    uint8_t request[12] = {12, 0, 0, 0};
    std::memcpy(request + 4, &id, 4);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request &&
              ::recv(fd, reply, sizeof reply, 0) == 548;
    ::close(fd);
    return ok;
}

sockaddr_un serverAddress()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, service->socketPath().c_str(), sizeof addr.sun_path - 1);
    return addr;
}

void BM_GetStation_RawSocket(benchmark::State& state)
{
    const sockaddr_un addr = serverAddress();
    uint8_t reply[608];
    const double t0 = nowSeconds();
    for (auto _ : state)
        if (!rawGetStation(addr, service->stationId, reply))
            state.SkipWithError("raw getStation failed");
    rawNs = (nowSeconds() - t0) * 1e9 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStation_RawSocket)->UseRealTime();

// The two alternately, each call timed on its own: the ratio of the
// medians holds even while other work on the machine comes and goes.
void BM_GetStation_ProxyVsRaw(benchmark::State& state)
{
    KMSSMainCli cli;
    StationStatus st{};
    const sockaddr_un addr = serverAddress();
    uint8_t reply[608];
    std::vector<double> proxy, raw;
    for (auto _ : state) {
        int64_t t0 = monotonicNs();
        bool ok = cli.getStation(service->stationId, st, false);
        int64_t t1 = monotonicNs();
        ok = rawGetStation(addr, service->stationId, reply) && ok;
        int64_t t2 = monotonicNs();
        if (!ok)
            state.SkipWithError("getStation failed");
        proxy.push_back(static_cast<double>(t1 - t0) / 1e3);
        raw.push_back(static_cast<double>(t2 - t1) / 1e3);
    }
    std::sort(proxy.begin(), proxy.end());
    std::sort(raw.begin(), raw.end());
    state.counters["proxy_median_us"] = proxy[proxy.size() / 2];
    state.counters["raw_median_us"] = raw[raw.size() / 2];
    state.counters["ratio"] = proxy[proxy.size() / 2] / raw[raw.size() / 2];
}
BENCHMARK(BM_GetStation_ProxyVsRaw)->Iterations(20000)->UseRealTime();

// 8 client threads, each with its own proxy; items/s is requests/s.
void BM_GetStation_Proxy8(benchmark::State& state)
{
    KMSSMainCli cli;
    StationStatus st{};
    for (auto _ : state)
        if (!cli.getStation(service->stationId, st, false))
            state.SkipWithError("getStation failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStation_Proxy8)->Threads(8)->UseRealTime();

void BM_GetStation_RawSocket8(benchmark::State& state)
{
    const sockaddr_un addr = serverAddress();
    uint8_t reply[608];
    for (auto _ : state)
        if (!rawGetStation(addr, service->stationId, reply))
            state.SkipWithError("raw getStation failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStation_RawSocket8)->Threads(8)->UseRealTime();

// ---- client processes: this program with --client ----

// The path of this program, for starting it again (under setpriv too,
// where /proc/self/exe would name setpriv).
std::string selfPath()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}

class ClientProcess {
public:
    // mode: "watch" registers and reports each event with the time it was
    // taken from the window; "stay" registers and waits; "die" registers
    // and ends at once without unregistering.
    explicit ClientProcess(const char* mode, int asUid = -1) : ClientProcess({"--client", mode}, asUid) {}
    // This program with `args`, as `asUid` (with no groups) when not -1.
    ClientProcess(const std::vector<std::string>& args, int asUid)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> store;
        if (asUid >= 0)
            store = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUid), "--regid=" + std::to_string(asUid),
                     "--clear-groups"};
        store.push_back(selfPath());
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : store)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int err = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        fd_ = out[0];
        if (err != 0)
            throw std::runtime_error("posix_spawn");
    }
    ~ClientProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }
    // The next output line, or "" after the limit or at the end.
    std::string line(int limitMs = 30000)
    {
        for (;;) {
            size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string l = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return l;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, limitMs) != 1)
                return "";
            char buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    void wait()
    {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};

int runClient(const std::string& mode)
{
    platform::MessageTarget window;
    KMSSMainCli cli;
    cli.start();
    if (!pollUntil([&] { return cli.addListener(window.id(), true); }))
        return 1;
    std::printf("ready %u\n", window.id());
    std::fflush(stdout);
    if (mode == "die")
        _exit(0);   // gone without a word, as a crash leaves it
    for (;;) {
        platform::Message m{};
        if (!window.get(m, platform::INFINITE))
            continue;
        if (mode == "watch" && m.lParam != 0) {
            const int64_t now = monotonicNs();
            std::printf("%llu %lld\n", static_cast<unsigned long long>(m.wParam), static_cast<long long>(now));
            std::fflush(stdout);
        }
    }
}

int runRegistrant(int count);

// notify in the manager → the message taken from the client's window, one
// event at a time, each waited for before the next: the next line of its
// type is its own (the station replay, event 15, is skipped).
void measureNotifyToClient(benchmark::State& state)
{
    ClientProcess client("watch");
    if (client.line().rfind("ready ", 0) != 0) {
        state.SkipWithError("client did not register");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const int64_t t0 = monotonicNs();
        service->manager->notify(service->stationId, 1, EVENT_PLUG_CHANGED, 0, 0, nullptr);
        for (;;) {
            std::string l = client.line();
            if (l.empty()) {
                state.SkipWithError("no notification");
                return;
            }
            unsigned long long type = 0;
            long long at = 0;
            if (std::sscanf(l.c_str(), "%llu %lld", &type, &at) == 2 && type == EVENT_PLUG_CHANGED) {
                us.push_back(static_cast<double>(at - t0) / 1e3);
                break;
            }
        }
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

void BM_NotifyToClientProcess(benchmark::State& state) { measureNotifyToClient(state); }
BENCHMARK(BM_NotifyToClientProcess)->Iterations(1000)->UseRealTime();

// Run as root, helpers take uids from here on, one uid per group of
// listeners a user may hold.
constexpr int kFirstHelperUid = 61000;

// The same with 64 other client processes registered (each a proxy that
// answers every notification), under 4 uids of 16 clients each when run as
// root: a user holds only so many listeners.
void BM_NotifyToClientProcess_64Others(benchmark::State& state)
{
    const bool root = ::geteuid() == 0;
    std::vector<std::unique_ptr<ClientProcess>> others;
    for (int i = 0; i < 64; ++i)
        others.push_back(std::make_unique<ClientProcess>("stay", root ? kFirstHelperUid + i / 16 : -1));
    int registered = 0;
    for (auto& c : others)
        registered += c->line().rfind("ready ", 0) == 0 ? 1 : 0;
    state.counters["others_registered"] = registered;
    measureNotifyToClient(state);
}
BENCHMARK(BM_NotifyToClientProcess_64Others)->Iterations(1000)->UseRealTime();

// The same 64 listeners held by two registrant processes of 32 (this program
// with --registrant, answering on the plain wire): the service's fan-out
// without 64 processes to wake on the machine's cores.
void BM_NotifyToClientProcess_64OthersInTwo(benchmark::State& state)
{
    const bool root = ::geteuid() == 0;
    std::vector<std::unique_ptr<ClientProcess>> others;
    for (int i = 0; i < 2; ++i)
        others.push_back(std::make_unique<ClientProcess>(std::vector<std::string>{"--registrant", "32"},
                                                         root ? kFirstHelperUid + i : -1));
    long registered = 0;
    for (auto& c : others) {
        std::string l = c->line();
        if (l.rfind("ready ", 0) == 0)
            registered += std::stol(l.substr(6));
    }
    state.counters["others_registered"] = static_cast<double>(registered);
    measureNotifyToClient(state);
}
BENCHMARK(BM_NotifyToClientProcess_64OthersInTwo)->Iterations(1000)->UseRealTime();

// Descriptors and memory of this process (the service side) with 50
// clients registered, then after 1,000 that register and die; the dead are
// dropped at the next event, as in life.
void BM_ClientsRegisterAndDie(benchmark::State& state)
{
    for (auto _ : state) {
        auto settle = [&] {
            service->manager->notify(service->stationId, 1, EVENT_PLUG_CHANGED, 0, 0, nullptr);
            pollUntil([&] { return service->manager->pipeServer()->queued() == 0; });
            KMSSMainCli probe;
            uint32_t v;
            probe.getSetting(RV_LOG_LEVEL, v);   // served after the last delivery
        };
        settle();
        const long fds0 = fdCount(), rss0 = rssKiB();

        std::vector<uint32_t> ids;
        {
            std::vector<std::unique_ptr<ClientProcess>> fifty;
            // A user holds at most 32 listeners: run as root, two uids of 25.
            const bool root = ::geteuid() == 0;
            for (int i = 0; i < 50; ++i)
                fifty.push_back(std::make_unique<ClientProcess>("stay", root ? kFirstHelperUid + i / 25 : -1));
            for (auto& c : fifty) {
                std::string l = c->line();
                if (l.rfind("ready ", 0) == 0)
                    ids.push_back(static_cast<uint32_t>(std::stoul(l.substr(6))));
            }
            settle();
            state.counters["clients50_registered"] = static_cast<double>(ids.size());
            // Less this program's own pipes to the 50 clients' output; what
            // is left is the service's: one endpoint per listener.
            state.counters["clients50_fds_delta"] = static_cast<double>(fdCount() - fds0 - 50);
            state.counters["clients50_rss_delta_KiB"] = static_cast<double>(rssKiB() - rss0);
        }   // killed
        settle();

        int registered = 0;
        for (int round = 0; round < 100; ++round) {
            std::vector<std::unique_ptr<ClientProcess>> batch;
            for (int i = 0; i < 10; ++i)
                batch.push_back(std::make_unique<ClientProcess>("die"));
            for (auto& c : batch) {
                std::string l = c->line();
                if (l.rfind("ready ", 0) == 0) {
                    ++registered;
                    ids.push_back(static_cast<uint32_t>(std::stoul(l.substr(6))));
                }
                c->wait();
            }
            if (round % 5 == 4)
                settle();
        }
        settle();
        // Every client that registered is gone from the listener table.
        int left = 0;
        for (uint32_t id : ids)
            left += service->manager->removeListener(id) ? 1 : 0;
        state.counters["cycles_registered"] = registered;
        state.counters["listeners_left"] = left;
        state.counters["after_fds_delta"] = static_cast<double>(fdCount() - fds0);
        state.counters["after_rss_delta_KiB"] = static_cast<double>(rssKiB() - rss0);
    }
}
BENCHMARK(BM_ClientsRegisterAndDie)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- registrants: this program with --registrant N, on the plain wire ----

// Registers N listeners of its own (ids pid << 10 | n, each with one end of
// a socketpair passed along with the request) and answers every
// notification on them; prints "ready <registered>".
int runRegistrant(int count)
{
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    const char* dir = std::getenv("KSS_RUNTIME_DIR");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/KSSService_Server", dir ? dir : "/run/kssc");
    std::vector<pollfd> ends;
    for (int n = 1; n <= count; ++n) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            break;
        const uint32_t id = static_cast<uint32_t>(::getpid()) << 10 | static_cast<uint32_t>(n);
        uint8_t request[12] = {10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        std::memcpy(request + 4, &id, 4);
        iovec iov{request, sizeof request};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        uint8_t reply[16] = {};
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request) &&
                  ::recv(fd, reply, sizeof reply, 0) >= 1 && reply[0] != 0;
        ::close(fd);
        ::close(sv[1]);
        if (ok)
            ends.push_back({sv[0], POLLIN, 0});
        else
            ::close(sv[0]);
    }
    std::printf("ready %zu\n", ends.size());
    std::fflush(stdout);
    for (;;) {
        if (::poll(ends.data(), ends.size(), -1) < 0)
            continue;
        for (pollfd& p : ends) {
            if (p.revents & POLLIN) {
                uint8_t note[16];
                if (::recv(p.fd, note, sizeof note, MSG_DONTWAIT) == 16) {
                    const uint32_t posted = 1;
                    ::send(p.fd, &posted, sizeof posted, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            } else if (p.revents & (POLLHUP | POLLERR)) {
                ::close(p.fd);
                p.fd = -1;   // poll skips it from now on
            }
        }
    }
}

// This process's descriptors and memory with 1,024 listeners registered,
// each answering: 32 registrant processes of 32 listeners, under 32 uids
// when run as root (a user holds at most 32). An event reaches all of them
// before the reading; `registered` says how many the service took.
void BM_ListenerMemory1024(benchmark::State& state)
{
    const bool root = ::geteuid() == 0;
    for (auto _ : state) {
        auto settle = [&] {
            service->manager->notify(service->stationId, 1, EVENT_PLUG_CHANGED, 0, 0, nullptr);
            KMSSMainCli probe;
            uint32_t v;
            probe.getSetting(RV_LOG_LEVEL, v);
        };
        settle();
        const long fds0 = fdCount(), rss0 = rssKiB();
        std::vector<std::unique_ptr<ClientProcess>> registrants;
        for (int i = 0; i < 32; ++i)
            registrants.push_back(
                std::make_unique<ClientProcess>(std::vector<std::string>{"--registrant", "32"}, root ? kFirstHelperUid + i : -1));
        long registered = 0;
        for (auto& r : registrants) {
            std::string l = r->line();
            if (l.rfind("ready ", 0) == 0)
                registered += std::stol(l.substr(6));
        }
        for (int i = 0; i < 3; ++i)
            settle();
        // Less this program's own 32 pipes to the registrants' output.
        const long fds = fdCount() - fds0 - 32, rss = rssKiB() - rss0;
        state.counters["registered"] = static_cast<double>(registered);
        state.counters["fds_delta"] = static_cast<double>(fds);
        state.counters["rss_delta_KiB"] = static_cast<double>(rss);
        state.counters["KiB_per_listener"] = registered > 0 ? static_cast<double>(rss) / static_cast<double>(registered) : 0;
        registrants.clear();   // killed: the service finds their ends hung up
        settle();
        state.counters["after_fds_delta"] = static_cast<double>(fdCount() - fds0);
        state.counters["after_rss_delta_KiB"] = static_cast<double>(rssKiB() - rss0);
    }
}
BENCHMARK(BM_ListenerMemory1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string(argv[1]) == "--client")
        return runClient(argv[2]);
    if (argc >= 3 && std::string(argv[1]) == "--registrant")
        return runRegistrant(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    Service s;
    service = &s;
    benchmark::RunSpecifiedBenchmarks();
    if (proxyNs > 0 && rawNs > 0)
        std::printf("getStation round trip, separate runs: proxy %.1f us, plain sockets %.1f us, ratio %.2f\n",
                    proxyNs / 1e3, rawNs / 1e3, proxyNs / rawNs);
    benchmark::Shutdown();
    service = nullptr;
    return 0;
}
