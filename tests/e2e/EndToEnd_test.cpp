// The road of one key, end to end: a virtual station in-process, the real
// manager and controller, and the local sync server over HTTPS on loopback.
// The station shows its pass code, the test registers it on the server, the
// station becomes ready, a key syncs both ways and is pulled; a second run of
// the same station signs in with its stored pass key.
#include "manager/KMSSMain.h"

#include "config/Reg.h"
#include "controller/KMSSController.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"
#include "tests/e2e/SyncServerProcess.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using Clock = std::chrono::steady_clock;

namespace {

constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};
constexpr auto kLimit = std::chrono::seconds(60);
const std::string kLocation = "Lab 4";
const std::string kReadyText = kLocation + "\nReady.";
const std::string kPassKeyLabel = "Pass Key:\n";

bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = kLimit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The display bytes without the padding a station may keep after the text.
std::string shown(const sim::StationSim& sim)
{
    std::string text = sim.display();
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// The integer after `"name":` in the server's state document, or -1.
long countOf(const std::string& state, const std::string& name)
{
    const std::string mark = "\"" + name + "\":";
    const size_t at = state.find(mark);
    return at == std::string::npos ? -1 : std::strtol(state.c_str() + at + mark.size(), nullptr, 10);
}

// The pass key the server issued to its only station, or empty.
std::string passKeyOf(const std::string& state)
{
    const std::string mark = "\"pass_key\":\"";
    const size_t at = state.find(mark);
    if (at == std::string::npos)
        return {};
    const size_t end = state.find('"', at + mark.size());
    return end == std::string::npos ? std::string() : state.substr(at + mark.size(), end - at - mark.size());
}

// Station output lines with the time each arrived, for the timeline.
class StationLines {
public:
    void add(const std::string& line)
    {
        std::lock_guard g(m_);
        lines_.push_back({Clock::now(), line});
    }
    size_t size() const
    {
        std::lock_guard g(m_);
        return lines_.size();
    }
    // The time of the first line from `from` on that contains `text`.
    std::optional<Clock::time_point> find(const std::string& text, size_t from = 0) const
    {
        std::lock_guard g(m_);
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].second.find(text) != std::string::npos)
                return lines_[i].first;
        return std::nullopt;
    }
    std::vector<std::pair<Clock::time_point, std::string>> since(size_t from) const
    {
        std::lock_guard g(m_);
        return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
    }

private:
    mutable std::mutex m_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<test::SyncServerProcess>(KSS_SYNC_SERVER_SCRIPT, env.dir());
        setenv("KSS_CA_FILE", server->certFile().c_str(), 1);
        const std::u16string url(server->url().begin(), server->url().end());
        ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));

        sim::Options o;
        o.model = 2;
        o.versionMajor = 4;
        o.versionMinor = 3;
        o.plugCount = 2;
        o.dir = env.path("stations");
        o.verbose = true;
        station = std::make_unique<sim::StationSim>(o, [this](const std::string& l) { lines.add(l); });
        ASSERT_EQ(station->start(), 0u);
    }
    void TearDown() override
    {
        manager.reset();
        station.reset();
        server.reset();
        unsetenv("KSS_CA_FILE");
    }

    void startManager()
    {
        manager = std::make_unique<KMSSMain>(&kServiceOptions);
        ASSERT_TRUE(manager->addListener(listener.id(), false));
        manager->start();
    }
    void stopManager()
    {
        manager->stop();
        manager.reset();
    }

    // The first station's status; false while there is none.
    bool status(StationStatus& st) { return manager && manager->getStation(0, st, true); }
    bool isReady()
    {
        StationStatus st{};
        return status(st) && st.state == STATE_READY && st.regState == REG_REGISTERED && shown(*station) == kReadyText;
    }

    // Drain the listener into `events`.
    void collect()
    {
        platform::Message m{};
        while (listener.peek(m)) {
            ManagerEvent e{};
            ASSERT_TRUE(manager->getEvent(static_cast<uint32_t>(m.lParam), e));
            EXPECT_EQ(e.type, m.wParam);
            events.push_back(e);
        }
    }
    std::optional<ManagerEvent> waitForEvent(uint32_t type, size_t from = 0)
    {
        std::optional<ManagerEvent> found;
        pollUntil([&] {
            collect();
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].type == type) {
                    found = events[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    static std::u16string textOf(const ManagerEvent& e)
    {
        std::u16string t(e.text, e.textBytes / 2);
        while (!t.empty() && t.back() == 0)
            t.pop_back();
        return t;
    }

    // From start to ready: the pass code on the display, registered on the
    // server's page, then the station ready at its location.
    void registerWithPassCode()
    {
        startManager();
        ASSERT_TRUE(pollUntil([&] { return shown(*station).rfind(kPassKeyLabel, 0) == 0; }))
            << "display: " << shown(*station);
        const std::string code = shown(*station).substr(kPassKeyLabel.size());
        ASSERT_EQ(code.size(), 6u) << code;

        // The first attempt went without a code; the page lists the code once
        // a later attempt carries it. The user's "retry registration" stands
        // for the two-minute retry period, here and after registering.
        manager->retryRegistration();
        ASSERT_TRUE(pollUntil([&] { return server->state().find("\"" + code + "\"") != std::string::npos; }))
            << server->state();
        std::string reply;
        ASSERT_EQ(server->control("/control/register", R"({"code":")" + code + R"(","location":")" + kLocation + "\"}",
                                  reply),
                  200)
            << reply;
        manager->retryRegistration();
        ASSERT_TRUE(pollUntil([&] { return isReady(); })) << "display: " << shown(*station);
    }

    test::TempEnv env;
    StationLines lines;
    std::unique_ptr<test::SyncServerProcess> server;
    std::unique_ptr<sim::StationSim> station;
    platform::MessageTarget listener;
    std::unique_ptr<KMSSMain> manager;
    std::vector<ManagerEvent> events;
};

TEST_F(EndToEnd, KeySyncsFromStationToServerAndBack)
{
    registerWithPassCode();
    if (HasFatalFailure())
        return;

    // Ready with its location and a protected pass key stored for it.
    StationStatus st{};
    ASSERT_TRUE(status(st));
    EXPECT_EQ(std::u16string(st.location), u"Lab 4");
    EXPECT_EQ(st.stationModel, 2u);
    EXPECT_EQ(st.stationVersionMajor, 4u);
    EXPECT_EQ(st.stationVersionMinor, 3u);
    EXPECT_EQ(st.plugCount, 2u);
    Reg identity;
    ASSERT_TRUE(identity.selectSS(st.stationGuid));
    uint8_t stored[PASS_KEY_BUFFER_BYTES] = {};
    ASSERT_TRUE(Reg::getValue(RV_PASS_KEY, identity.deviceKey(), stored, sizeof stored));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored), 4), "KSP1");
    const std::string before = server->state();
    EXPECT_NE(before.find("\"location\":\"Lab 4\""), std::string::npos) << before;

    // The key: its messages up, the server's answers and invoke down, then
    // confirm and done.
    const size_t mark = lines.size();
    const size_t eventMark = events.size();
    const auto inserted = Clock::now();
    ASSERT_TRUE(station->insert(1));
    ASSERT_TRUE(pollUntil([&] { return lines.find("plug 1: sync result: finished", mark).has_value(); }))
        << "display: " << shown(*station);
    const auto finished = *lines.find("plug 1: sync result: finished", mark);
    EXPECT_TRUE(lines.find("plug 1: continue", mark));
    EXPECT_TRUE(lines.find("plug 1: invoke 01 completed", mark));

    const std::string after = server->state();
    EXPECT_NE(after.find("\"transactions\":{\"1\":\"done\"}"), std::string::npos) << after;
    EXPECT_GT(countOf(after, "messages_in"), countOf(before, "messages_in"));
    EXPECT_GE(countOf(after, "messages_out") - std::max(0L, countOf(before, "messages_out")), 2);

    auto syncing = waitForEvent(EVENT_KEY_SYNCING, eventMark);
    ASSERT_TRUE(syncing);
    EXPECT_EQ(syncing->plug, 1u);
    auto done = waitForEvent(EVENT_SYNC_DONE, eventMark);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->plug, 1u);
    EXPECT_EQ(done->stationId, st.stationId);
    EXPECT_EQ(textOf(*done), u"Sync done.");
    EXPECT_LT(syncing->seq, done->seq);

    // Pulled: the plug opens and, half a second on, the ready text returns.
    collect();
    const size_t pullMark = events.size();
    const size_t pullLines = lines.size();
    ASSERT_TRUE(station->pull(1));
    auto open = waitForEvent(EVENT_PLUG_CHANGED, pullMark);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->plug, 1u);
    EXPECT_TRUE(pollUntil([&] { return lines.find("display: \"Lab 4 | Ready.\"", pullLines).has_value(); }))
        << "display: " << shown(*station);
    EXPECT_TRUE(isReady());
    ASSERT_TRUE(status(st));
    EXPECT_EQ(st.plugStates[0], PLUG_OPEN);

    // The timing of one scripted sync, with the station's view of it.
    const auto ms = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - inserted).count();
    };
    std::printf("end-to-end key sync: insert to \"sync result: finished\" %.1f ms (posts: %ld)\n", ms(finished),
                countOf(after, "post") - std::max(0L, countOf(before, "post")));
    for (auto& [t, l] : lines.since(mark))
        if (t <= finished)
            std::printf("  %8.1f ms  %s\n", ms(t), l.c_str());
}

TEST_F(EndToEnd, SecondRunSignsInWithTheStoredPassKey)
{
    registerWithPassCode();
    if (HasFatalFailure())
        return;
    const std::string first = server->state();
    const long registrations = countOf(first, "register");
    const std::string issued = passKeyOf(first);
    ASSERT_FALSE(issued.empty()) << first;
    const uint64_t connections = station->connections();
    stopManager();

    // Same machine secret, same hives, same station: no new pass code.
    const size_t mark = lines.size();
    startManager();
    ASSERT_TRUE(pollUntil([&] { return isReady() && station->connections() > connections; }))
        << "display: " << shown(*station);
    EXPECT_FALSE(lines.find("Pass Key:", mark)) << "the second run showed a pass code";
    StationStatus st{};
    ASSERT_TRUE(status(st));
    EXPECT_EQ(std::u16string(st.location), u"Lab 4");
    const std::string state = server->state();
    EXPECT_GT(countOf(state, "register"), registrations);
    EXPECT_NE(state.find("\"pending\":[]"), std::string::npos) << state;
    EXPECT_EQ(passKeyOf(state), issued) << "a new pass key was issued";
}

} // namespace
