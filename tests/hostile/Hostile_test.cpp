// The service against hostile local users. KSSService runs as root in the
// console with its runtime folder owned by root (0755) and a few virtual
// stations; two honest users watch it with `kss-ctl --watch` (root, and uid
// 1234 with folders of its own); attackers run kss_attacker as uid 65534 and
// 65533, speaking the raw wire. Each case attacks one way and then checks
// what the honest users still get: a new station's event seen by both
// watchers, root's requests answered, the service's memory and log bounded,
// its stop on time, and the service found again after it was killed. Each
// prints its figures.
//
// The service and the attackers need root (the service's folder, setpriv);
// without it, or without setpriv, every case is skipped.
#include "config/Reg.h"
#include "tests/TestEnv.h"
#include "tests/ipc/ChildProcess.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using namespace kss::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHonest = 1234;           // the second honest user
constexpr int kAttacker = 65534;
constexpr int kSecondAttacker = 65533;

// The sanitizers' own shadow memory and quarantine dwarf what is measured:
// memory is judged only in a build without them. (Times are judged in every
// build: the limits are seconds, the figures milliseconds.)
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryJudged = false;
#else
constexpr bool kMemoryJudged = true;
#endif

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A field of /proc/<pid>/status in KiB; -1 when there is none.
long statusKiB(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

long fileBytes(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The value of "key=value" in an attacker's output; -1 when absent.
long figure(const std::string& output, const std::string& key)
{
    for (size_t at = output.find(key + "="); at != std::string::npos; at = output.find(key + "=", at + 1))
        if (at == 0 || output[at - 1] == ' ' || output[at - 1] == '\n')
            return std::stol(output.substr(at + key.size() + 1));
    return -1;
}

// A long-lived child (the service, a watcher) whose output goes to a file
// rather than a pipe: one that prints while the test is busy elsewhere never
// blocks on a full pipe. Always ended by the destructor.
class LoggedProcess {
public:
    // `asUid`: as that uid and gid with no supplementary groups, when not -1.
    LoggedProcess(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& outputFile, int asUid = -1)
        : path_(outputFile)
    {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0)
            throw std::runtime_error("open " + outputFile);
        const int err = spawnChild(pid_, program, args, env, in[0], out, asUid);
        ::close(in[0]);
        ::close(out);
        input_ = in[1];
        if (err != 0)
            throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(err));
    }
    ~LoggedProcess()
    {
        if (!ended()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeInput();
    }
    LoggedProcess(const LoggedProcess&) = delete;
    LoggedProcess& operator=(const LoggedProcess&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& text) { (void)!::write(input_, text.data(), text.size()); }
    void closeInput()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    std::string output() const { return readFile(path_); }
    size_t find(const std::string& text, size_t from = 0) const
    {
        const std::string s = output();
        return from > s.size() ? std::string::npos : s.find(text, from);
    }
    bool waitForOutput(const std::string& text, size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = Clock::now() + limit;
        while (find(text, from) == std::string::npos) {
            if (Clock::now() > end)
                return find(text, from) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Has it ended (reaped here)?
    bool ended()
    {
        int status = 0;
        if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        return status_.has_value();
    }
    // The exit code; none when it did not end within the limit or ended by
    // a signal.
    std::optional<int> waitForExit(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        const auto end = Clock::now() + limit;
        while (!ended() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!status_ || !WIFEXITED(*status_))
            return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    const std::string path_;
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;   // the wait status once reaped
};

// Has `p` printed `text` from `from` on, by now?
bool printed(const LoggedProcess& p, const std::string& text, size_t from = 0)
{
    return p.find(text, from) != std::string::npos;
}

// Polls `done` until it holds or `seconds` pass.
template <typename Done>
bool waitUntil(double seconds, Done done)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The attacker's last line of figures, for the test's own output.
std::string lastLine(const std::string& output)
{
    std::string s = output;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t eol = s.rfind('\n');
    return eol == std::string::npos ? s : s.substr(eol + 1);
}

// A `kss-ctl --watch` of one user.
struct Watcher {
    std::string who;
    std::unique_ptr<LoggedProcess> process;
    uint32_t listenerId = 0;
};

class Hostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the hostile-user cases run the service as root and attackers as other uids: run them "
                            "as root (scripts/test.sh does, as CI)";
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "the hostile-user cases need /usr/bin/setpriv (util-linux) to run as other uids";

        // Everyone may pass through to the runtime folder; only root writes it.
        ASSERT_EQ(::chmod(env.dir().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(runtime().c_str(), 0755), 0);
        for (int uid : {kHonest, kAttacker, kSecondAttacker})
            makeHome(uid);
        // No sync server: the stations stay unregistered, and their events
        // are all the watchers need. A closed local port fails at once.
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", u"https://127.0.0.1:9", 0));

        startService();
        addStation();
        watchers.push_back(startWatcher("root", -1));
        watchers.push_back(startWatcher("uid 1234", kHonest));
        // Before anyone attacks, both learn of the station: announced to
        // them as new listeners (15), or found after they registered (1).
        for (Watcher& w : watchers) {
            const bool seen = waitUntil(60, [&] {
                return printed(*w.process, " type 15 station ") || printed(*w.process, " type 1 station ");
            });
            ASSERT_TRUE(seen) << w.who << " never saw a station, before any attack\n"
                              << w.process->output() << "\nservice:\n"
                              << service->output();
        }
    }
    void TearDown() override
    {
        // Each ends as asked, with nothing to say (a sanitizer's report
        // ends it with another code).
        for (Watcher& w : watchers) {
            w.process->signal(SIGINT);
            EXPECT_EQ(w.process->waitForExit(std::chrono::seconds(30)), 0) << w.who << "\n" << w.process->output();
        }
        watchers.clear();
        if (service) {
            service->write("\n");
            EXPECT_EQ(service->waitForExit(std::chrono::seconds(30)), 0) << service->output();
        }
        service.reset();
        stations.clear();
    }

    std::string runtime() { return env.path("run"); }
    std::string socket() { return runtime() + "/KSSService_Server"; }
    std::string logPath() { return env.path("tmp/KSSController.log"); }
    std::string home(int uid) { return env.path("home-" + std::to_string(uid)); }

    // A user's own folders: home, temporary folder, private runtime folder.
    void makeHome(int uid)
    {
        for (const std::string& dir : {home(uid), home(uid) + "/tmp", home(uid) + "/xdg"}) {
            std::filesystem::create_directories(dir);
            ASSERT_EQ(::chown(dir.c_str(), uid, uid), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
        }
    }
    // The environment of a program run as `uid`: the service's runtime
    // folder as everyone knows it, everything else its own.
    std::vector<std::string> userEnvironment(int uid)
    {
        if (uid < 0)
            return environmentWith();
        const std::string h = home(uid);
        return environmentWith({"HOME=" + h, "TMPDIR=" + h + "/tmp/", "XDG_RUNTIME_DIR=" + h + "/xdg",
                                "KSS_USER_RUNTIME_DIR=" + h + "/xdg/kssc",
                                "KSS_USER_DB=" + h + "/user.db", "KSS_MACHINE_DB=" + h + "/machine.db",
                                "KSS_MACHINE_KEY=" + h + "/machine.key"});
    }

    void startService()
    {
        // A system bus nobody answers on: no polkit authority says yes.
        service = std::make_unique<LoggedProcess>(
            KSS_SERVICE_BINARY, std::vector<std::string>{"/console"},
            environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env.path("no-bus")}),
            env.path("service-" + std::to_string(++started) + ".out"));
        ASSERT_TRUE(service->waitForOutput("Hit <Enter> to exit.\n")) << service->output();
    }

    Watcher startWatcher(const std::string& who, int uid)
    {
        Watcher w{who, std::make_unique<LoggedProcess>(KSS_CTL_BINARY, std::vector<std::string>{"--watch"},
                                                       userEnvironment(uid),
                                                       env.path("watch-" + std::to_string(++started) + ".out"), uid)};
        const std::string mark = "watching as listener ";
        EXPECT_TRUE(w.process->waitForOutput(mark)) << w.process->output();
        EXPECT_TRUE(w.process->waitForOutput("\n", w.process->find(mark)));
        const size_t at = w.process->find(mark);
        if (at != std::string::npos)
            w.listenerId = static_cast<uint32_t>(std::stoul(w.process->output().substr(at + mark.size())));
        return w;
    }

    std::unique_ptr<ChildProcess> attacker(int uid, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--socket", socket()});
        return std::make_unique<ChildProcess>(KSS_ATTACKER_BINARY, args, userEnvironment(uid), uid);
    }
    // Runs an attacker to its end; its output.
    std::string attackToEnd(int uid, std::vector<std::string> args, int limitSeconds = 300)
    {
        auto a = attacker(uid, std::move(args));
        a->closeInput();
        EXPECT_EQ(a->waitForExit(std::chrono::seconds(limitSeconds)), 0) << a->output();
        return a->output();
    }

    void addStation()
    {
        sim::Options o;
        o.serial = std::to_string(1001 + stations.size());
        o.dir = env.path("stations");
        stations.push_back(std::make_unique<sim::StationSim>(o));
        EXPECT_EQ(stations.back()->start(), 0u);
    }
    // A new station appears; the seconds until each watcher printed its
    // "added" event (type 1), or -1 when one did not within `waitSeconds`.
    std::vector<double> addStationAndWait(std::vector<Watcher>& who, double waitSeconds)
    {
        std::vector<size_t> marks;
        for (Watcher& w : who)
            marks.push_back(w.process->output().size());
        const auto t0 = Clock::now();
        addStation();
        std::vector<double> seen(who.size(), -1);
        const auto end = t0 + std::chrono::duration<double>(waitSeconds);
        while (Clock::now() < end && std::count(seen.begin(), seen.end(), -1.0) > 0) {
            for (size_t i = 0; i < who.size(); ++i)
                if (seen[i] < 0 && printed(*who[i].process, " type 1 ", marks[i]))
                    seen[i] = secondsSince(t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return seen;
    }
    // As above, and each watcher saw it within `limit` seconds; the figures
    // are printed under `what`.
    void expectWatchersSeeNewStation(const std::string& what, double limit, std::vector<Watcher>* who = nullptr)
    {
        std::vector<Watcher>& ws = who ? *who : watchers;
        const auto seen = addStationAndWait(ws, limit + 10);
        for (size_t i = 0; i < ws.size(); ++i) {
            std::printf("figure: %s: %s saw the new station after %.3f s (limit %.1f s)\n", what.c_str(),
                        ws[i].who.c_str(), seen[i], limit);
            EXPECT_GE(seen[i], 0) << ws[i].who << " never saw the new station " << what << "\n"
                                  << ws[i].process->output();
            EXPECT_LE(seen[i], limit) << ws[i].who << ", " << what;
        }
        std::fflush(stdout);
    }

    // Root's or a user's kss-ctl, timed.
    struct CtlRun {
        int code;
        std::string output;
        double seconds;
    };
    CtlRun ctl(const std::vector<std::string>& args, int uid = -1)
    {
        const auto t0 = Clock::now();
        auto [code, out] = runToEnd(KSS_CTL_BINARY, args, userEnvironment(uid), uid);
        return {code, out, secondsSince(t0)};
    }

    TempEnv env;
    std::unique_ptr<LoggedProcess> service;
    int started = 0;   // programs started with their output in a file, for the file's name
    std::vector<std::unique_ptr<sim::StationSim>> stations;
    std::vector<Watcher> watchers;
};

// Made-up ids from two users, with descriptors and without, and each user's
// own valid ids up to whatever the service allows: the service's memory
// stays within 64 MiB of where it was, and the watchers are still served.
TEST_F(Hostile, ListenerFloodKeepsMemoryBoundedAndTheWatchersServed)
{
    // Three stations: each registration used to replay them all to everyone.
    addStation();
    addStation();
    const pid_t pid = service->pid();
    const long rss0 = statusKiB(pid, "VmRSS");
    const long limitKiB = 64 * 1024;
    auto first = attacker(kAttacker, {"--seconds", "10", "flood"});
    auto second = attacker(kSecondAttacker, {"--seconds", "10", "flood"});
    first->closeInput();
    second->closeInput();
    // Sampled while the attackers run; far past the limit the attack is
    // ended: the fault is shown, and the machine is spared.
    std::atomic<long> peak{rss0};
    std::atomic<bool> attacking{true}, stopped{false};
    const auto t0 = Clock::now();
    std::thread sampler([&] {
        while (attacking) {
            peak = std::max(peak.load(), statusKiB(pid, "VmRSS"));
            if (peak - rss0 > 4 * limitKiB && !stopped) {
                std::printf("figure: flood stopped after %.1f s at %ld KiB of growth\n", secondsSince(t0),
                            peak - rss0);
                first->signal(SIGKILL);
                second->signal(SIGKILL);
                stopped = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    first->waitForExit(std::chrono::seconds(120));
    second->waitForExit(std::chrono::seconds(120));
    attacking = false;
    sampler.join();
    peak = std::max(peak.load(), statusKiB(pid, "VmRSS"));
    const long hwm = statusKiB(pid, "VmHWM");
    std::printf("figure: listener flood: service VmRSS %ld KiB before, peak %ld KiB (growth %ld KiB), VmHWM %ld KiB; "
                "limit growth %ld KiB%s\n",
                rss0, peak.load(), peak - rss0, hwm, limitKiB, kMemoryJudged ? "" : " (not judged in a sanitizer build)");
    std::printf("figure: uid %d: %s\nfigure: uid %d: %s\n", kAttacker, lastLine(first->output()).c_str(),
                kSecondAttacker, lastLine(second->output()).c_str());
    std::fflush(stdout);
    if (kMemoryJudged) {
        EXPECT_LE(peak - rss0, limitKiB);
        EXPECT_LE(hwm - rss0, limitKiB);
    }
    ASSERT_FALSE(stopped);
    for (auto* a : {first.get(), second.get()}) {
        const std::string& out = a->output();
        EXPECT_GT(figure(out, "madeup_sent"), 0) << out;
        EXPECT_EQ(figure(out, "madeup_accepted"), 0) << "an id that is not the caller's own was registered\n" << out;
        // Each user's own listeners are few.
        EXPECT_GE(figure(out, "own_accepted"), 1) << out;
        EXPECT_LE(figure(out, "own_accepted"), 32) << out;
    }
    expectWatchersSeeNewStation("after a listener flood", 5);
}

// Two users hold 300 idle connections each, opening again every one the
// service closes: root's requests and another user's are still answered
// within 3 s, a change is answered as it is made, and the watchers, which
// fetch each event over the same socket, still see a new station.
TEST_F(Hostile, IdleConnectionsDoNotKeepOthersOut)
{
    auto first = attacker(kAttacker, {"--count", "300", "--seconds", "120", "idle"});
    auto second = attacker(kSecondAttacker, {"--count", "300", "--seconds", "120", "idle"});
    ASSERT_TRUE(first->waitForOutput("ready ")) << first->output();
    ASSERT_TRUE(second->waitForOutput("ready ")) << second->output();
    std::printf("figure: idle connections, first round: uid %d %s, uid %d %s\n", kAttacker,
                lastLine(first->output()).c_str(), kSecondAttacker, lastLine(second->output()).c_str());

    const double allowed = 3;
    double worst = 0;
    std::string codes;
    int runs = 0;
    // Again and again for 3 s at least, across the service's 1-second
    // cycles of closing idle connections and the attackers' opening them.
    const auto t0 = Clock::now();
    for (int i = 0; i < 6 || secondsSince(t0) < 3; ++i) {
        ++runs;
        const int uid = i % 2 == 0 ? -1 : kHonest;
        CtlRun r = ctl({"stations"}, uid);
        worst = std::max(worst, r.seconds);
        if (r.code != 0 || codes.empty())
            codes += " " + std::to_string(r.code);
        EXPECT_EQ(r.code, 0) << (uid < 0 ? "root" : "uid 1234") << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), static_cast<long>(stations.size())) << r.output;
        EXPECT_LE(r.seconds, allowed) << (uid < 0 ? "root" : "uid 1234");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));   // a user's pace, not a flood of our own
    }
    std::printf("figure: kss-ctl stations with idle connections held (root, uid 1234 alternately): slowest %.3f s "
                "of %d in %.1f s (limit %.1f s), exit codes: the first and every other than 0:%s\n",
                worst, runs, secondsSince(t0), allowed, codes.c_str());
    CtlRun set = ctl({"set", "RegRetryPeriod", "333"});
    std::printf("figure: kss-ctl set with idle connections held: %.3f s, exit %d\n", set.seconds, set.code);
    EXPECT_EQ(set.code, 0) << set.output;
    EXPECT_LE(set.seconds, allowed);
    CtlRun get = ctl({"get", "RegRetryPeriod"});
    EXPECT_EQ(get.output, "333\n");

    expectWatchersSeeNewStation("while idle connections are held", 5);

    first->closeInput();
    second->closeInput();
    EXPECT_EQ(first->waitForExit(), 0);
    EXPECT_EQ(second->waitForExit(), 0);
    std::printf("figure: uid %d: %s\nfigure: uid %d: %s\n", kAttacker, lastLine(first->output()).c_str(),
                kSecondAttacker, lastLine(second->output()).c_str());
}

// Another user removes the watchers' listeners by their ids (exact, and
// every id their pids can have): nothing is removed, and they still see a
// new station.
TEST_F(Hostile, OthersCannotRemoveAListener)
{
    std::vector<std::string> args;
    for (const Watcher& w : watchers) {
        args.insert(args.end(), {"--pid", std::to_string(w.process->pid()), "--id", std::to_string(w.listenerId)});
    }
    args.insert(args.end(), {"--span", "64", "remove"});
    const std::string out = attackToEnd(kAttacker, args);
    std::printf("figure: uid %d: %s\n", kAttacker, lastLine(out).c_str());
    EXPECT_EQ(figure(out, "remove_sent"), 2 * 65) << out;
    EXPECT_EQ(figure(out, "remove_accepted"), 0) << out;
    expectWatchersSeeNewStation("after another user's removeListener of their ids", 5);
}

// Everything an attacker can try against the watchers' endpoints (idle
// connections to any name they might have, names planted for the next
// processes, their ids claimed with its own descriptor): the watchers, and
// one started afterwards, still see a new station while it holds on.
TEST_F(Hostile, JammedEndpointsStillDeliver)
{
    std::vector<std::string> args = {"--runtime", runtime(), "--user-runtime", home(kHonest) + "/xdg",
                                     "--user-runtime", home(kHonest) + "/xdg/kssc", "--span", "16"};
    for (const Watcher& w : watchers)
        args.insert(args.end(), {"--pid", std::to_string(w.process->pid())});
    args.push_back("jam");
    auto jam = attacker(kAttacker, args);
    ASSERT_TRUE(jam->waitForOutput("ready ")) << jam->output();
    ASSERT_TRUE(jam->waitForOutput("\n", jam->find("ready ")));
    const std::string out = jam->output();
    std::printf("figure: uid %d: %s\n", kAttacker, lastLine(out).c_str());
    EXPECT_EQ(figure(out, "claim_accepted"), 0) << "another user's listener id was registered\n" << out;

    // A watcher born after the planting, perhaps at a planted name.
    std::vector<Watcher> all;
    for (Watcher& w : watchers)
        all.push_back(std::move(w));
    watchers.clear();
    all.push_back(startWatcher("a later uid 1234", kHonest));
    expectWatchersSeeNewStation("while their endpoints are jammed", 5, &all);
    watchers = std::move(all);
    jam->closeInput();
    EXPECT_EQ(jam->waitForExit(), 0);
}

// Registrations with descriptors that are not an endpoint of the caller's
// own: none is taken where the peer is not the caller or there is no peer
// (a listening socket's peer is its own maker, and a stream end only harms
// its sender: those are printed, not judged), the service keeps no
// descriptor of any, and the watchers are still served. A connection to the service's own socket, taken, would have
// it send its notifications to itself.
TEST_F(Hostile, OddDescriptorsAreRefusedAndNotKept)
{
    const pid_t pid = service->pid();
    // The service's open descriptors of the kinds handed over: number →
    // what it is. (Files come and go with the service's own work: the
    // configuration store is opened by whichever thread needs it.)
    auto descriptors = [&] {
        std::map<int, std::string> open;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code lec;
            const std::string what = std::filesystem::read_symlink(it->path(), lec).string();
            if (what.rfind("socket:", 0) == 0 || what.rfind("pipe:", 0) == 0 || what == "/dev/null")
                open[std::stoi(it->path().filename().string())] = what;
        }
        return open;
    };
    const auto before = descriptors();
    const std::string out = attackToEnd(kAttacker, {"--count", "50", "oddfds"});
    std::printf("figure: uid %d: %s\n", kAttacker, lastLine(out).c_str());
    for (const char* kind : {"pipe", "devnull", "service", "short"}) {
        EXPECT_EQ(figure(out, std::string(kind) + "_sent"), 50) << kind << "\n" << out;
        EXPECT_EQ(figure(out, std::string(kind) + "_accepted"), 0) << kind << "\n" << out;
    }
    // Whatever was taken has hung up by now (the attacker closed every end).
    auto after = descriptors();
    waitUntil(15, [&] { return (after = descriptors()).size() <= before.size(); });
    std::string added;
    for (const auto& [fd, what] : after)
        if (!before.count(fd) || before.at(fd) != what)
            added += " " + std::to_string(fd) + ":" + what;
    std::printf("figure: service descriptors %zu before, %zu after 400 odd registrations%s%s\n", before.size(),
                after.size(), added.empty() ? "" : "; new:", added.c_str());
    EXPECT_LE(after.size(), before.size()) << "kept:" << added;
    expectWatchersSeeNewStation("after registrations with odd descriptors", 5);
}

// Twenty listeners that never read: the watchers see each new station
// within 3 s, again and again; and with twenty fresh ones registered (the
// first may have been dropped by then), the service still stops within 10 s.
TEST_F(Hostile, FrozenListenersDelayNobody)
{
    auto freeze = [&](int uid) {
        auto frozen = attacker(uid, {"--runtime", runtime(), "--count", "20", "frozen"});
        EXPECT_TRUE(frozen->waitForOutput("ready ")) << frozen->output();
        EXPECT_TRUE(frozen->waitForOutput("\n", frozen->find("ready ")));
        const std::string out = frozen->output();
        std::printf("figure: uid %d: %s\n", uid, lastLine(out).c_str());
        EXPECT_EQ(figure(out, "frozen_accepted"), 20) << "the case needs 20 frozen listeners registered\n" << out;
        return frozen;
    };
    auto first = freeze(kAttacker);
    // Each new station costs the frozen listeners another unanswered
    // notification; the first finds them all fresh.
    for (int round = 1; round <= 3; ++round)
        expectWatchersSeeNewStation("with 20 frozen listeners, round " + std::to_string(round), 3);

    auto second = freeze(kSecondAttacker);
    const auto t0 = Clock::now();
    service->write("\n");
    const auto code = service->waitForExit(std::chrono::seconds(60));
    const double took = secondsSince(t0);
    std::printf("figure: the service stopped %.3f s after it was asked, with 20 fresh frozen listeners (limit 10 s)\n",
                took);
    EXPECT_EQ(code, 0) << service->output();
    EXPECT_LE(took, 10.0);
    service.reset();
    for (auto* frozen : {first.get(), second.get()}) {
        frozen->closeInput();
        EXPECT_EQ(frozen->waitForExit(), 0);
    }
}

// 20,000 changes another user may not make: all refused, and the log grows
// by at most 1 MiB (log file and its one rotation together).
TEST_F(Hostile, RefusedChangesDoNotFloodTheLog)
{
    auto logBytes = [&] { return fileBytes(logPath()) + fileBytes(logPath() + ".1"); };
    const long before = logBytes();
    const auto t0 = Clock::now();
    const std::string out =
        attackToEnd(kAttacker, {"--count", "20000", "--setting-id", std::to_string(RV_REG_RETRY_PERIOD), "refused"});
    const double took = secondsSince(t0);
    // The service has answered every request, so it has written their lines.
    const long growth = logBytes() - before;
    std::printf("figure: uid %d: %s (%.1f s)\n", kAttacker, lastLine(out).c_str(), took);
    std::printf("figure: 20,000 refused changes added %ld bytes to the log (limit 1048576)\n", growth);
    EXPECT_EQ(figure(out, "setting_refused") + figure(out, "url_refused"), 20000) << out;
    EXPECT_EQ(figure(out, "setting_accepted") + figure(out, "url_accepted"), 0) << out;
    EXPECT_LE(growth, 1024 * 1024);
    // Refusals are still told, and nothing changed.
    EXPECT_NE(readFile(logPath()).find("uid 65534"), std::string::npos);
    EXPECT_EQ(ctl({"get", "RegRetryPeriod"}).output, "120\n");
}

// The service is killed and started again at once (its socket file left
// behind): both watchers say the link ended, and see the new service's
// stations within 15 s.
TEST_F(Hostile, WatchersFindAKilledServiceRestarted)
{
    std::vector<size_t> marks;
    for (Watcher& w : watchers)
        marks.push_back(w.process->output().size());
    service->signal(SIGKILL);
    service->waitForExit(std::chrono::seconds(30));
    service.reset();
    ASSERT_EQ(::access(socket().c_str(), F_OK), 0) << "the killed service's socket file is expected to stay behind";
    startService();
    const auto t0 = Clock::now();
    const double allowed = 15;
    for (size_t i = 0; i < watchers.size(); ++i) {
        LoggedProcess& p = *watchers[i].process;
        // "link ended", then a station of the new service: announced to a new
        // listener (15) or found after it registered (1).
        bool ended = false;
        double seen = -1;
        while (seen < 0 && secondsSince(t0) < allowed + 10) {
            ended = ended || printed(p, "link ended\n", marks[i]);
            const size_t restored = p.find("link restored\n", marks[i]);
            if (restored != std::string::npos && (p.find(" type 15 station ", restored) != std::string::npos ||
                                                  p.find(" type 1 station ", restored) != std::string::npos))
                seen = secondsSince(t0);
            else
                p.waitForOutput("\n", p.output().size(), std::chrono::seconds(1));
        }
        std::printf("figure: %s: link ended said %s; the restarted service's stations seen after %.3f s (limit %.1f s)\n",
                    watchers[i].who.c_str(), ended ? "yes" : "no", seen, allowed);
        EXPECT_TRUE(ended) << watchers[i].who << "\n" << p.output().substr(marks[i]);
        EXPECT_GE(seen, 0) << watchers[i].who << "\n" << p.output().substr(marks[i]);
        EXPECT_LE(seen, allowed) << watchers[i].who;
    }
    expectWatchersSeeNewStation("after the restart", 5);
}

// Names at the service's socket and lock: another user can neither plant nor
// remove them, whether the service runs or not; a stale socket is replaced;
// and a runtime folder that others may write is refused.
TEST_F(Hostile, PlantedNamesNeverKeepTheServiceUnreachable)
{
    // While it runs.
    std::string out = attackToEnd(kAttacker, {"--runtime", runtime(), "plant"}, 60);
    std::printf("figure: while running: uid %d: %s\n", kAttacker, lastLine(out).c_str());
    EXPECT_EQ(figure(out, "plant_planted"), 0) << out;
    EXPECT_EQ(figure(out, "plant_unlinked"), 0) << out;
    EXPECT_EQ(ctl({"stations"}).code, 0);

    // While it is stopped: the names are free, and stay the service's.
    service->write("\n");
    ASSERT_EQ(service->waitForExit(), 0) << service->output();
    service.reset();
    auto planter = attacker(kAttacker, {"--runtime", runtime(), "plant"});
    ASSERT_TRUE(planter->waitForOutput("ready ")) << planter->output();
    ASSERT_TRUE(planter->waitForOutput("\n", planter->find("ready ")));
    std::printf("figure: while stopped: uid %d: %s\n", kAttacker, lastLine(planter->output()).c_str());
    EXPECT_EQ(figure(planter->output(), "plant_planted"), 0) << planter->output();
    startService();
    CtlRun r = ctl({"stations"});
    EXPECT_EQ(r.code, 0) << r.output << service->output();
    planter->closeInput();
    EXPECT_EQ(planter->waitForExit(), 0);

    // A socket file whose listener is gone, as a killed service leaves it.
    service->write("\n");
    ASSERT_EQ(service->waitForExit(), 0) << service->output();
    service.reset();
    {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        ASSERT_EQ(::listen(fd, 1), 0);
        ::close(fd);
    }
    startService();
    r = ctl({"stations"});
    EXPECT_EQ(r.code, 0) << "a stale socket kept the service unreachable: " << r.output << service->output();

    // A runtime folder others may write: names there could be anybody's.
    service->write("\n");
    ASSERT_EQ(service->waitForExit(), 0) << service->output();
    service.reset();
    ASSERT_EQ(::chmod(runtime().c_str(), 01777), 0);
    ChildProcess refused(KSS_SERVICE_BINARY, {"/console"},
                         environmentWith({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env.path("no-bus")}));
    refused.closeInput();
    const auto code = refused.waitForExit(std::chrono::seconds(30));
    std::printf("figure: with the runtime folder 1777 the service ended with %d: %s\n", code ? *code : -1,
                lastLine(refused.output()).c_str());
    EXPECT_TRUE(code && *code != 0) << "the service started in a folder others may write:\n" << refused.output();
    EXPECT_NE(::access(socket().c_str(), F_OK), 0);
    ASSERT_EQ(::chmod(runtime().c_str(), 0755), 0);
    startService();
}

} // namespace
