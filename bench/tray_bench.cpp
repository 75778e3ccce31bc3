// The desktop program's costs, in client mode against a stand-in service
// (a manager of made-up stations behind the real pipe server):
//  (a) latency from the service's notify to the tray icon changed: the
//      pipe server's notification, the client's listener thread, the posted
//      message, the GUI thread's getEvent and getStation over the request
//      pipe, the new icon set. Here the tray runs in the bench process on
//      Qt's offscreen platform; the service side runs on its own threads.
//  (b) resident memory of a KSSController process (client mode, offscreen)
//      with 0 and with 32 stations;
//  (c) its CPU over 10 s of idleness, with the service up and with it down
//      (the link's 2 s re-registration).
//   tray_bench [events]     (1000 events by default)
#include "bench/BenchSupport.h"

#include "desktop/InstanceChannel.h"
#include "desktop/TrayClient.h"
#include "ipc/KMSSMainSvr.h"
#include "ipc/KMSSMainCli.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace kss;

namespace {

// The service's side: stations and an event ring in memory, listeners told
// through the pipe server as the manager's notify does.
class StandInManager final : public IKMSSMain {
public:
    void start() override {}
    void stop() override {}
    bool isConnected() override { return true; }
    void markDisconnected() override {}
    bool getServerURL(char16_t*, uint32_t) override { return false; }
    bool setServerURL(const char16_t*) override { return false; }
    bool getSetting(uint32_t, uint32_t&) override { return false; }
    bool setSetting(uint32_t, uint32_t) override { return false; }
    void retryRegistration() override {}
    void resetStations() override {}
    bool getLogFilePath(char16_t*, uint32_t) override { return false; }
    bool addListener(uint32_t id, bool) override
    {
        std::vector<int32_t> ids;
        {
            std::lock_guard g(lock);
            listeners.push_back(id);
            for (auto& [sid, s] : stations)
                ids.push_back(sid);
        }
        for (int32_t sid : ids)
            notify(sid, EVENT_STATION_PRESENT);
        return true;
    }
    bool removeListener(uint32_t id) override
    {
        std::lock_guard g(lock);
        listeners.erase(std::remove(listeners.begin(), listeners.end(), id), listeners.end());
        return true;
    }
    bool getStation(int32_t id, StationStatus& out, bool) override
    {
        std::lock_guard g(lock);
        auto it = stations.find(id);
        if (it == stations.end())
            return false;
        out = it->second;
        return true;
    }
    bool getEvent(uint32_t seq, ManagerEvent& out) override
    {
        std::lock_guard g(lock);
        if (seq == 0 || seq > seqNow || seqNow - seq >= EVENT_RING_SIZE)
            return false;
        out = ring[seq % EVENT_RING_SIZE];
        return true;
    }

    void setStation(int32_t id, uint32_t state)
    {
        std::lock_guard g(lock);
        StationStatus s{};
        s.stationId = id;
        s.state = state;
        const char16_t text[] = u"Bench\nReady.";
        std::memcpy(s.statusText, text, sizeof text);
        s.plugCount = 2;
        stations[id] = s;
    }
    void notify(int32_t id, uint32_t type)
    {
        std::vector<uint32_t> to;
        uint32_t seq;
        {
            std::lock_guard g(lock);
            seq = ++seqNow;
            ManagerEvent e{};
            e.seq = seq;
            e.type = type;
            e.stationId = id;
            ring[seq % EVENT_RING_SIZE] = e;
            to = listeners;
        }
        for (uint32_t l : to)
            server->queueNotification({l, WM_MANAGER_EVENT, type, seq});
    }

    KMSSMainSvr* server = nullptr;
    std::mutex lock;
    std::map<int32_t, StationStatus> stations;
    ManagerEvent ring[EVENT_RING_SIZE] = {};
    uint32_t seqNow = 0;
    std::vector<uint32_t> listeners;
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A KSSController process, offscreen, in client mode.
struct Controller {
    explicit Controller(const std::string& program)
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::vector<std::string> args{program, "/client"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Controller()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    long rssKiB() const { return bench::rssKiB(std::to_string(pid)); }
    // User and system CPU seconds so far.
    double cpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15)
                stime = std::stod(field);
        }
        return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // The number of station icons it shows, from its instance socket.
    int stationIcons() const
    {
        const QString path = InstanceChannel::directory() + QStringLiteral("/KSSMANAGERSVC.") + QString::number(pid);
        const QString state = InstanceChannel::request(path, QStringLiteral("state"), 500);
        int n = 0;
        for (const QString& line : state.split('\n'))
            if (line.startsWith(QStringLiteral("icon ")) && !line.startsWith(QStringLiteral("icon 26418 ")))
                ++n;
        return state.contains(QStringLiteral("end\n")) ? n : -1;
    }
    pid_t pid = -1;
};

} // namespace

int main(int argc, char** argv)
{
    const int events = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    bench::BenchEnv env;
    // Where desktop instances find each other: private, as a session's is.
    std::filesystem::create_directories(env.path("xdg"));
    std::filesystem::permissions(env.path("xdg"), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", env.path("xdg").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    StandInManager service;
    auto server = std::make_unique<KMSSMainSvr>(service);
    service.server = server.get();
    service.setStation(1, STATE_READY);
    server->start();

    // (a) latency, the tray in this process.
    {
        KMSSMainCli cli;
        cli.start();
        TrayHooks hooks;
        hooks.now = [] { return std::time(nullptr); };
        TrayClient tray(&cli, ManagerOptions{0, 0, 0, 1, 1, 1}, hooks);
        if (!bench::pollUntil([&] {
                QCoreApplication::processEvents();
                return tray.trayResource(1) == 133;
            })) {
            std::fprintf(stderr, "tray_bench: the tray never showed the station\n");
            return 1;
        }
        std::vector<double> ms;
        ms.reserve(static_cast<size_t>(events));
        for (int i = 0; i < events; ++i) {
            // Every event changes the picture: ready (133) and attached (135) in turn.
            const int want = i % 2 == 0 ? 135 : 133;
            service.setStation(1, want == 135 ? STATE_ATTACHED : STATE_READY);
            const double t0 = bench::nowSeconds();
            service.notify(1, EVENT_PLUG_CHANGED);
            // The GUI thread waits in its loop as it does in the program.
            while (tray.trayResource(1) != want) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
                if (bench::nowSeconds() - t0 > 10) {
                    std::fprintf(stderr, "tray_bench: event %d never changed the icon\n", i);
                    return 1;
                }
            }
            ms.push_back((bench::nowSeconds() - t0) * 1000.0);
        }
        std::printf("(a) notify -> tray icon changed, client mode, %d events: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    events, percentile(ms, 0.5), percentile(ms, 0.99), *std::max_element(ms.begin(), ms.end()));
        tray.destroyWindow();
        cli.stop();
    }

    // (b) and (c): KSSController as a process.
    const std::string program = KSS_CONTROLLER_BINARY;
    for (int stations : {0, 32}) {
        {
            std::lock_guard g(service.lock);
            service.stations.clear();
        }
        for (int i = 1; i <= stations; ++i)
            service.setStation(i, STATE_READY);
        Controller c(program);
        if (!bench::pollUntil([&] { return c.stationIcons() == stations; }, 60, 50)) {
            std::fprintf(stderr, "tray_bench: KSSController never showed %d stations\n", stations);
            return 1;
        }
        // Settle, then read.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long rss = c.rssKiB();
        const double cpu0 = c.cpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double cpu = c.cpuSeconds() - cpu0;
        std::printf("(b) KSSController RSS with %2d stations: %ld KiB\n", stations, rss);
        std::printf("(c) KSSController idle CPU over 10 s, service up, %2d stations: %.3f s (%.3f %%)\n", stations, cpu,
                    cpu * 10.0);
        if (stations == 0) {
            server->stop();
            const double down0 = c.cpuSeconds();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const double down = c.cpuSeconds() - down0;
            std::printf("(c) KSSController idle CPU over 10 s, service down (2 s re-registration): %.3f s (%.3f %%)\n",
                        down, down * 10.0);
            server->start();
        }
    }
    server->stop();
    return 0;
}
