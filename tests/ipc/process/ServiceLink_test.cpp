// The link between processes as people use it: KSSService in the console
// with a virtual station and the local sync server, watched and driven by
// kss-ctl processes and by a client proxy in this test. The station comes
// up and registers while both clients watch; settings change for root or
// the service's own user and are refused for anyone else; the service stops
// and starts again and the clients find it by themselves without losing
// events; and a raw-socket client checks the bytes of every reply.
#include "config/Reg.h"
#include "ipc/KMSSMainCli.h"
#include "platform/MessageTarget.h"
#include "platform/Text.h"
#include "tests/TestEnv.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tests/ipc/ChildProcess.h"
#include "tests/ipc/IpcDoubles.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace kss;
using namespace kss::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLocation = "Lab 4";
const std::string kPassKeyLabel = "Pass Key:\n";
constexpr uint32_t kNobody = 65534;

std::string shown(const sim::StationSim& sim)
{
    std::string text = sim.display();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// A desktop client in this process: the proxy with a registered window,
// the messages it was posted kept in order.
class Watcher {
public:
    Watcher()
    {
        cli.start();
        cli.addListener(window.id(), true);   // re-registers by itself while the service is away
    }
    ~Watcher()
    {
        cli.stop();
        cli.removeListener(window.id());
    }

    // Takes what was posted; answers the messages taken.
    void drain()
    {
        platform::Message m{};
        while (window.peek(m))
            messages.push_back(m);
    }
    // Waits for a message from `from` on; its index, or none.
    std::optional<size_t> waitFor(const std::function<bool(const platform::Message&)>& match, size_t from = 0)
    {
        std::optional<size_t> at;
        pollUntil([&] {
            drain();
            for (size_t i = from; i < messages.size(); ++i)
                if (match(messages[i])) {
                    at = i;
                    return true;
                }
            return false;
        });
        return at;
    }
    std::optional<size_t> waitForEvent(uint32_t type, size_t from = 0)
    {
        return waitFor([&](const platform::Message& m) { return m.wParam == type && m.lParam != 0; }, from);
    }
    std::optional<size_t> waitForLink(uint32_t type, size_t from = 0)
    {
        return waitFor([&](const platform::Message& m) { return m.wParam == type && m.lParam == 0; }, from);
    }
    // The station event types seen from `from` on.
    std::set<uint64_t> eventTypes(size_t from = 0)
    {
        std::set<uint64_t> out;
        for (size_t i = from; i < messages.size(); ++i)
            if (messages[i].lParam != 0)
                out.insert(messages[i].wParam);
        return out;
    }

    platform::MessageTarget window;
    KMSSMainCli cli;
    std::vector<platform::Message> messages;
};

class ServiceLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Others may reach the runtime directory (the refused client runs as
        // another user); the socket files carry their own modes.
        ::chmod(env.dir().c_str(), 0711);
        sync = std::make_unique<SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.dir());
        const std::u16string url(sync->url().begin(), sync->url().end());
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));
    }
    void TearDown() override
    {
        if (service) {
            service->write("\n");
            service->waitForExit();
        }
        service.reset();
        station.reset();
        sync.reset();
    }

    // The service's environment: the test's paths, the sync server's
    // certificate, and a system bus nobody answers on, so no polkit
    // authority decides for it.
    std::vector<std::string> serviceEnvironment()
    {
        return environmentWith({"KSS_CA_FILE=" + sync->certFile(),
                                "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + env.path("no-bus")});
    }
    void startService()
    {
        service = std::make_unique<ChildProcess>(KSS_SERVICE_BINARY, std::vector<std::string>{"/console"},
                                                 serviceEnvironment());
        ASSERT_TRUE(service->waitForOutput("Hit <Enter> to exit.\n")) << service->output();
    }
    void stopService()
    {
        service->write("\n");
        ASSERT_EQ(service->waitForExit(), 0) << service->output();
        service.reset();
    }
    void startStation()
    {
        sim::Options o;
        o.plugCount = 2;
        o.dir = env.path("stations");
        station = std::make_unique<sim::StationSim>(o);
        ASSERT_EQ(station->start(), 0u);
    }
    std::pair<int, std::string> ctl(const std::vector<std::string>& args, int asUid = -1,
                                    const std::vector<std::string>& env = {})
    {
        return runToEnd(KSS_CTL_BINARY, args, environmentWith(env), asUid);
    }
    // The pass code on the display, registered on the server's page, and
    // the station told to try again (as the user's "retry" does).
    void registerStation()
    {
        ASSERT_TRUE(pollUntil([&] { return shown(*station).rfind(kPassKeyLabel, 0) == 0; }))
            << "display: " << shown(*station);
        const std::string code = shown(*station).substr(kPassKeyLabel.size());
        ASSERT_EQ(ctl({"retry"}).first, 0);
        ASSERT_TRUE(pollUntil([&] { return sync->state().find("\"" + code + "\"") != std::string::npos; }))
            << sync->state();
        std::string reply;
        ASSERT_EQ(sync->control("/control/register",
                                R"({"code":")" + code + R"(","location":")" + kLocation + "\"}", reply),
                  200)
            << reply;
        ASSERT_EQ(ctl({"retry"}).first, 0);
    }
    std::string log() { return readFile(env.path("tmp/KSSController.log")); }
    std::string socket() { return env.path("run/KSSService_Server"); }

    TempEnv env;
    std::unique_ptr<SyncServerProcess> sync;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<sim::StationSim> station;
};

TEST_F(ServiceLink, ClientsWatchTheStationRegisterAndFindTheServiceAgainAfterARestart)
{
    startService();
    Watcher watcher;
    ASSERT_TRUE(pollUntil([&] { return watcher.cli.isConnected(); }));
    ChildProcess watch(KSS_CTL_BINARY, {"--watch"}, environmentWith());
    ASSERT_TRUE(watch.waitForOutput("watching as listener ")) << watch.output();

    // Up and registered: added, attached, ready, seen by both clients.
    startStation();
    registerStation();
    ASSERT_TRUE(watcher.waitForEvent(EVENT_STATION_READY)) << log();
    const std::set<uint64_t> seen = watcher.eventTypes();
    for (uint64_t type : {EVENT_STATION_ADDED, EVENT_STATION_ATTACHED, EVENT_STATION_READY})
        EXPECT_TRUE(seen.count(type)) << "event " << type;
    EXPECT_TRUE(watch.waitForOutput(" type 4 station 1 ")) << watch.output();
    EXPECT_NE(watch.find(" type 1 station 1 "), std::string::npos) << watch.output();
    EXPECT_NE(watch.find(" type 3 station 1 "), std::string::npos) << watch.output();

    // The walk of the stations, one line each.
    auto [code, listing] = ctl({"stations"});
    EXPECT_EQ(code, 0) << listing;
    EXPECT_EQ(listing.rfind("1\tready\tLab 4\t", 0), 0u) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 1) << listing;

    // The station goes away: it is exiting, in both clients.
    size_t mark = watcher.messages.size();
    station->vanish();
    EXPECT_TRUE(watcher.waitForEvent(EVENT_STATION_EXITING, mark));
    EXPECT_TRUE(watch.waitForOutput(" type 5 station 1 ")) << watch.output();
    station->appear();
    ASSERT_TRUE(watcher.waitForEvent(EVENT_STATION_READY, mark)) << log();

    // The service stops: the manager's own event 12 reaches both clients
    // before its pipe goes, and the clients' links end. kss-ctl is held
    // still meanwhile, as a loaded machine may do: it reads the event only
    // when the service is already gone, and must still report it whole.
    mark = watcher.messages.size();
    const size_t watchMark = watch.output().size();
    watch.signal(SIGSTOP);
    stopService();
    watch.signal(SIGCONT);
    ASSERT_TRUE(watcher.waitForEvent(EVENT_LINK_ENDED, mark));
    watcher.cli.markDisconnected();   // what a window does on event 12
    ASSERT_TRUE(watcher.waitForLink(EVENT_LINK_ENDED, mark));
    EXPECT_TRUE(watch.waitForOutput("type 12 station 0", watchMark)) << watch.output();
    EXPECT_TRUE(watch.waitForOutput("link ended\n", watchMark)) << watch.output();
    // Away for a while: the in-test client has tried twice to register
    // again (each try says "restored", then "ended"), kss-ctl as often.
    const auto firstTry = watcher.waitForLink(EVENT_LINK_RESTORED, mark);
    ASSERT_TRUE(firstTry);
    ASSERT_TRUE(watcher.waitForLink(EVENT_LINK_RESTORED, *firstTry + 1));

    // Started again: both clients register again by themselves within their
    // two-second period, without anyone telling them.
    watcher.drain();
    mark = watcher.messages.size();
    startService();
    const auto restarted = Clock::now();
    ASSERT_TRUE(pollUntil([&] { return watcher.cli.isConnected(); }));
    const double seconds = std::chrono::duration<double>(Clock::now() - restarted).count();
    std::printf("re-registered %.2f s after the service answered again\n", seconds);
    auto restored = watcher.waitForLink(EVENT_LINK_RESTORED, mark);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(watch.waitForOutput("link restored\n", watchMark)) << watch.output();
    // kss-ctl says each change once, not every try while the service was away.
    auto count = [&](const std::string& line) {
        const std::string out = watch.output().substr(watchMark);
        size_t n = 0;
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("link ended\n"), 1u) << watch.output();
    EXPECT_EQ(count("link restored\n"), 1u) << watch.output();

    // The station came back with its stored pass key, most likely before the
    // clients did: they learn of it by event 15. Unplugged and plugged in
    // again, it comes up while they watch; every event the new manager
    // raised from the client's first one on arrives, once, in order.
    ASSERT_TRUE(watcher.waitForEvent(EVENT_STATION_PRESENT, *restored));
    StationStatus st{};
    ASSERT_TRUE(pollUntil([&] { return watcher.cli.getStation(0, st, true) && st.state == STATE_READY; })) << log();
    const size_t replugMark = watcher.messages.size();
    station->vanish();
    ASSERT_TRUE(watcher.waitForEvent(EVENT_STATION_EXITING, replugMark));
    station->appear();
    ASSERT_TRUE(watcher.waitForEvent(EVENT_STATION_READY, replugMark)) << log();
    EXPECT_TRUE(watch.waitForOutput(" type 4 station 2 ", watchMark)) << watch.output();
    std::vector<uint32_t> seqs;
    watcher.drain();
    for (size_t i = *restored; i < watcher.messages.size(); ++i)
        if (watcher.messages[i].lParam != 0)
            seqs.push_back(static_cast<uint32_t>(watcher.messages[i].lParam));
    ASSERT_FALSE(seqs.empty());
    // Everything raised up to now, as far as the service's ring tells.
    ManagerEvent e{};
    uint32_t last = seqs.back();
    while (watcher.cli.getEvent(last + 1, e))
        ++last;
    ASSERT_TRUE(pollUntil([&] {
        watcher.drain();
        uint32_t got = 0;
        for (size_t i = *restored; i < watcher.messages.size(); ++i)
            if (watcher.messages[i].lParam != 0)
                got = std::max(got, static_cast<uint32_t>(watcher.messages[i].lParam));
        return got >= last;
    }));
    seqs.clear();
    for (size_t i = *restored; i < watcher.messages.size(); ++i)
        if (watcher.messages[i].lParam != 0)
            seqs.push_back(static_cast<uint32_t>(watcher.messages[i].lParam));
    // In order, once each; an event missing from the run can only be a
    // station announced to another listener as it registered (kss-ctl's).
    for (size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_GT(seqs[i], seqs[i - 1]) << "event " << seqs[i] << " twice or out of order";
        for (uint32_t missing = seqs[i - 1] + 1; missing < seqs[i]; ++missing) {
            ManagerEvent other{};
            ASSERT_TRUE(watcher.cli.getEvent(missing, other)) << missing;
            EXPECT_EQ(other.type, static_cast<uint32_t>(EVENT_STATION_PRESENT)) << "event " << missing << " lost";
        }
    }

    watch.signal(SIGINT);
    EXPECT_EQ(watch.waitForExit(), 0) << watch.output();
}

TEST_F(ServiceLink, SettingsChangeForRootOrTheOwnerOnly)
{
    startService();
    ASSERT_TRUE(pollUntil([&] { return ctl({"get", "RegRetryPeriod"}).first == 0; }));
    EXPECT_EQ(ctl({"get", "RegRetryPeriod"}), std::make_pair(0, std::string("120\n")));
    auto [setCode, setOut] = ctl({"set", "RegRetryPeriod", "300"});
    EXPECT_EQ(setCode, 0) << setOut;
    EXPECT_EQ(ctl({"get", "RegRetryPeriod"}), std::make_pair(0, std::string("300\n")));

    if (platform::currentUid() != 0)
        GTEST_SKIP() << "the refusal needs a second user: this test runs it with setpriv as uid " << kNobody
                     << ", which only root may do";
    // The other user's own writable corner for what kss-ctl might write.
    const std::string home = env.path("nobody");
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
    const std::vector<std::string> nobodyEnv = {"TMPDIR=" + home + "/", "KSS_USER_DB=" + home + "/user.db",
                                                "KSS_MACHINE_DB=" + home + "/machine.db",
                                                "KSS_MACHINE_KEY=" + home + "/machine.key", "HOME=" + home};
    auto [readCode, readOut] = ctl({"get", "RegRetryPeriod"}, kNobody, nobodyEnv);
    ASSERT_EQ(readCode, 0) << "reading is open to everyone: " << readOut;
    EXPECT_EQ(readOut, "300\n");

    struct Row {
        std::vector<std::string> args;
        const char* operation;
    } rows[] = {
        {{"set", "RegRetryPeriod", "60"}, "setSetting"},
        {{"url", "https://attacker.example"}, "setServerURL"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        auto [code, out] = ctl(row.args, kNobody, nobodyEnv);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("refused"), std::string::npos) << out;
        EXPECT_TRUE(pollUntil([&] {
            return log().find(std::string("KMSSMainSvr: refused ") + row.operation + " for uid 65534") !=
                   std::string::npos;
        })) << log();
    }
    EXPECT_EQ(ctl({"get", "RegRetryPeriod"}), std::make_pair(0, std::string("300\n")));
    auto [urlCode, url] = ctl({"url"});
    EXPECT_EQ(urlCode, 0);
    EXPECT_EQ(url, sync->url() + "\n");
}

// Reply bytes at an offset.
uint32_t at32(const std::string& s, size_t offset) { return le32at(s, offset); }
std::u16string textAt(const std::string& s, size_t offset, size_t maxChars)
{
    std::u16string out;
    for (size_t i = 0; i < maxChars && offset + 2 * i + 1 < s.size(); ++i) {
        char16_t c = static_cast<char16_t>(static_cast<uint8_t>(s[offset + 2 * i]) |
                                           static_cast<uint8_t>(s[offset + 2 * i + 1]) << 8);
        if (c == 0)
            break;
        out.push_back(c);
    }
    return out;
}

TEST_F(ServiceLink, EveryOpsReplyHasItsLayoutOnTheWire)
{
    startService();
    startStation();
    Watcher watcher;
    ASSERT_TRUE(pollUntil([&] { return watcher.cli.isConnected(); }));
    StationStatus viaProxy{};
    ASSERT_TRUE(pollUntil([&] { return watcher.cli.getStation(0, viaProxy, true) && viaProxy.plugCount == 2; }));
    // Some event about it (15 when it was there before the watcher, else 1).
    ASSERT_TRUE(watcher.waitFor([](const platform::Message& m) { return m.lParam != 0; }));

    auto call = [&](uint32_t op, const std::string& rest = "") {
        auto reply = rawTransact(socket(), le32s(op) + rest);
        EXPECT_TRUE(reply) << "op " << op;
        return reply.value_or(std::string("<none>"));
    };
    const std::u16string url(sync->url().begin(), sync->url().end());
    const std::u16string logPath = platform::widen(env.path("tmp/KSSController.log"));

    EXPECT_EQ(call(OP_START), "");   // running already: nothing to do, an empty reply
    EXPECT_EQ(call(2), "");

    std::string r = call(OP_GET_SERVER_URL, le32s(298));
    ASSERT_EQ(r.size(), 2 * (url.size() + 1) + 10);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(at32(r, 4), url.size() + 1);
    EXPECT_EQ(r.substr(8), u16bytes(url) + std::string(4, '\0'));
    r = call(OP_GET_SERVER_URL, le32s(5));   // does not fit
    EXPECT_EQ(r, std::string(12, '\0'));

    r = call(OP_SET_SERVER_URL, le32s(static_cast<uint32_t>(url.size())) + u16bytes(url) + "XX");
    EXPECT_EQ(r, std::string(1, '\x01'));

    r = call(OP_SET_SETTING, le32s(RV_REG_RETRY_PERIOD) + le32s(200));
    EXPECT_EQ(r, std::string(1, '\x01'));
    r = call(OP_GET_SETTING, le32s(RV_REG_RETRY_PERIOD));
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(at32(r, 4), 200u);
    r = call(OP_GET_SETTING, le32s(RV_URL));   // a per-server value: no
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0], 0);

    EXPECT_EQ(call(OP_RETRY_REGISTRATION), "");

    r = call(OP_GET_LOG_FILE_PATH, le32s(298));
    ASSERT_EQ(r.size(), 2 * (logPath.size() + 1) + 10);
    EXPECT_EQ(at32(r, 4), logPath.size() + 1);
    EXPECT_EQ(textAt(r, 8, 298), logPath);

    // A listener registers with the endpoint its notifications come on,
    // under an id that names its process.
    // (n = 1000: far from the ids of this process's own few targets)
    const uint32_t listener = static_cast<uint32_t>(::getpid()) << 10 | 1000;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    auto added = rawTransact(socket(), le32s(OP_ADD_LISTENER) + le32s(listener) + std::string("\x01\0\0\0", 4),
                             30000, pair[1]);
    ::close(pair[1]);
    ASSERT_TRUE(added);
    EXPECT_EQ(*added, std::string(1, '\x01'));
    // The station is announced to it at once: 16 bytes, its own id first.
    pollfd p{pair[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char note[32];
    ASSERT_EQ(::recv(pair[0], note, sizeof note, 0), 16);
    EXPECT_EQ(at32(std::string(note, 16), 0), listener);
    EXPECT_EQ(at32(std::string(note, 16), 8), static_cast<uint32_t>(EVENT_STATION_PRESENT));
    r = call(OP_REMOVE_LISTENER, le32s(listener));
    EXPECT_EQ(r, std::string(1, '\x01'));
    r = call(OP_REMOVE_LISTENER, le32s(listener));
    EXPECT_EQ(r, std::string(1, '\0'));
    ::close(pair[0]);

    r = call(OP_GET_STATION, le32s(0) + std::string("\x01\0\0\0", 4));
    ASSERT_EQ(r.size(), 548u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(static_cast<int32_t>(at32(r, 4 + 0)), viaProxy.stationId);
    EXPECT_EQ(at32(r, 4 + 416), 2u);                       // stationModel
    EXPECT_EQ(at32(r, 4 + 420), 4u);                       // stationVersionMajor
    EXPECT_EQ(at32(r, 4 + 424), 3u);                       // stationVersionMinor
    EXPECT_EQ(at32(r, 4 + 428), 2u);                       // plugCount
    EXPECT_EQ(r.substr(4 + 432, 16), std::string(reinterpret_cast<const char*>(viaProxy.stationGuid), 16));
    EXPECT_FALSE(textAt(r, 4 + 16, 120).empty());          // statusText
    r = call(OP_GET_STATION, le32s(static_cast<uint32_t>(viaProxy.stationId)) + std::string("\x01\0\0\0", 4));
    ASSERT_EQ(r.size(), 548u);
    EXPECT_EQ(r[0], 0);                                    // no station after it

    watcher.drain();
    auto lastEvent = std::find_if(watcher.messages.rbegin(), watcher.messages.rend(),
                                  [](const platform::Message& m) { return m.lParam != 0; });
    ASSERT_NE(lastEvent, watcher.messages.rend());
    const uint32_t seq = static_cast<uint32_t>(lastEvent->lParam);
    const uint32_t type = static_cast<uint32_t>(lastEvent->wParam);
    r = call(OP_GET_EVENT, le32s(seq));
    ASSERT_EQ(r.size(), 92u);
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(at32(r, 4 + 0), seq);
    EXPECT_EQ(at32(r, 4 + 4), type);
    r = call(OP_GET_EVENT, le32s(0));
    ASSERT_EQ(r.size(), 92u);
    EXPECT_EQ(r[0], 0);

    EXPECT_EQ(call(OP_RESET_STATIONS), "");
    EXPECT_TRUE(watcher.waitForEvent(EVENT_STATION_RESETTING));

    // Stop last: answered with an empty reply, then the manager and its
    // pipe end while the program waits for its console.
    EXPECT_EQ(call(OP_STOP), "");
    EXPECT_TRUE(watcher.waitForEvent(EVENT_LINK_ENDED));
    EXPECT_TRUE(pollUntil([&] { return ::access(socket().c_str(), F_OK) != 0; }));
}

} // namespace
