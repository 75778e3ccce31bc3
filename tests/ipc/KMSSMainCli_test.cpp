// The client proxy against a real pipe server and a recording manager in
// this process: the link state and its events 14 and 12, re-registration
// while the manager is away, every slot's request and answer, notifications
// turned into posted messages, and calls from two threads at once.
#include "ipc/KMSSMainCli.h"

#include "config/Err.h"
#include "ipc/KMSSMainSvr.h"
#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"
#include "tests/ipc/IpcDoubles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <thread>

using namespace kss;
using namespace kss::test;

namespace {

class ClientFixture : public ::testing::Test {
protected:
    void startServer()
    {
        server = std::make_unique<KMSSMainSvr>(manager);
        server->start();
        ASSERT_TRUE(pollUntil([&] { return ::access(env.path("run/KSSService_Server").c_str(), F_OK) == 0; }));
    }
    // The next posted message within a generous limit.
    std::optional<platform::Message> next(platform::MessageTarget& t)
    {
        platform::Message m{};
        if (!t.get(m, 60000))
            return std::nullopt;
        return m;
    }
    static std::pair<uint64_t, int64_t> linkEvent(const std::optional<platform::Message>& m)
    {
        return m ? std::make_pair(m->wParam, m->lParam) : std::make_pair(uint64_t{0}, int64_t{-1});
    }

    TempEnv env;
    RecordingManager manager;
    std::unique_ptr<KMSSMainSvr> server;
};

TEST_F(ClientFixture, WithoutAManagerTheLinkGoesDownAndComesBackByItself)
{
    // Two seconds between re-registrations become 20 ms.
    platform::setTimeScale(100);
    platform::MessageTarget window;
    KMSSMainCli cli;
    EXPECT_EQ(cli.linkState(), KMSSMainCli::LINK_UNTRIED);
    cli.start();
    EXPECT_FALSE(cli.addListener(window.id(), true));
    EXPECT_FALSE(cli.isConnected());
    EXPECT_EQ(cli.linkState(), KMSSMainCli::LINK_DOWN);
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_RESTORED}, int64_t{0}));
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_ENDED}, int64_t{0}));
    // The listener retries on its own: the same pair again.
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_RESTORED}, int64_t{0}));
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_ENDED}, int64_t{0}));

    startServer();
    ASSERT_TRUE(pollUntil([&] { return manager.count("addListener " + std::to_string(window.id()) + " 1") == 1; }));
    ASSERT_TRUE(pollUntil([&] { return cli.isConnected(); }));
    // Drain to the last 14: the link stays up after it.
    platform::Message m{};
    uint64_t last = 0;
    while (window.peek(m))
        last = m.wParam;
    EXPECT_EQ(last, uint64_t{EVENT_LINK_RESTORED});
    EXPECT_EQ(cli.linkState(), KMSSMainCli::LINK_UP);

    // markDisconnected starts the retries again; the manager answers, so one
    // call brings the link back.
    cli.markDisconnected();
    EXPECT_FALSE(cli.isConnected());
    ASSERT_TRUE(pollUntil([&] { return manager.count("addListener " + std::to_string(window.id()) + " 1") == 2; }));
    ASSERT_TRUE(pollUntil([&] { return cli.isConnected(); }));
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_RESTORED}, int64_t{0}));
    cli.stop();
    platform::setTimeScale(1);
}

TEST_F(ClientFixture, EverySlotSendsItsRequestAndReadsItsAnswer)
{
    startServer();
    KMSSMainCli cli;

    char16_t buf[300];
    ASSERT_TRUE(cli.getServerURL(buf, 300));
    EXPECT_EQ(std::u16string(buf), u"http://u");
    EXPECT_TRUE(cli.isConnected());
    EXPECT_FALSE(cli.getServerURL(nullptr, 5));
    EXPECT_FALSE(cli.getServerURL(buf, 0));

    // The log path does not fit: false, and the buffer is left empty.
    buf[0] = u'z';
    EXPECT_FALSE(cli.getLogFilePath(buf, 6));
    EXPECT_EQ(buf[0], 0);
    ASSERT_TRUE(cli.getLogFilePath(buf, 7));
    EXPECT_EQ(std::u16string(buf), u"/l.log");
    // More room asked for than a reply can hold: the server clamps it.
    ASSERT_TRUE(cli.getLogFilePath(buf, 0xFFFFFFFFu));
    EXPECT_EQ(manager.count("getLogFilePath 298"), 1u);

    uint32_t value = 99;
    EXPECT_TRUE(cli.getSetting(4, value));
    EXPECT_EQ(value, 7u);
    value = 99;
    EXPECT_FALSE(cli.getSetting(5, value));
    EXPECT_EQ(value, 0u);   // a false answer sets it to 0
    EXPECT_TRUE(cli.setSetting(4, 61));

    StationStatus st{};
    ASSERT_TRUE(cli.getStation(0, st, true));
    EXPECT_EQ(st.stationId, 5);
    EXPECT_FALSE(cli.getStation(5, st, true));
    ManagerEvent e{};
    ASSERT_TRUE(cli.getEvent(3, e));
    EXPECT_EQ(e.type, static_cast<uint32_t>(EVENT_STATION_READY));
    EXPECT_FALSE(cli.getEvent(4, e));
    cli.retryRegistration();
    cli.resetStations();
    EXPECT_TRUE(cli.isConnected());   // empty replies keep the link up

    const std::vector<std::string> expected = {
        "getServerURL 298", "getLogFilePath 6", "getLogFilePath 7", "getLogFilePath 298", "getSetting 4",
        "getSetting 5",     "setSetting 4 61",  "getStation 0 1",  "getStation 5 1",     "getEvent 3",
        "getEvent 4",       "retryRegistration", "resetStations",
    };
    EXPECT_EQ(manager.calls(), expected);
}

TEST_F(ClientFixture, ServerURLsThatCannotTravelAreRefusedWithoutARequest)
{
    startServer();
    KMSSMainCli cli;
    struct Row {
        size_t chars;
        bool sent;
    } rows[] = {{0, true}, {1, true}, {34, true}, {35, false}, {40, false}, {41, false}, {200, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chars);
        manager.clear();
        std::u16string url(row.chars, u'h');
        EXPECT_EQ(cli.setServerURL(url.c_str()), row.sent);
        std::vector<std::string> expected;
        if (row.sent)
            expected.push_back("setServerURL " + std::string(row.chars, 'h'));
        EXPECT_EQ(manager.calls(), expected);
    }
    EXPECT_FALSE(cli.setServerURL(nullptr));
}

TEST_F(ClientFixture, NotificationsBecomePostedMessagesForTheRegisteredWindowOnly)
{
    startServer();
    platform::MessageTarget window, other;
    KMSSMainCli cli;
    cli.start();
    ASSERT_TRUE(cli.addListener(window.id(), false));   // sent as remote whatever the caller says
    EXPECT_EQ(manager.count("addListener " + std::to_string(window.id()) + " 1"), 1u);
    EXPECT_EQ(server->listeners(), 1u);
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_RESTORED}, int64_t{0}));

    server->queueNotification(Notification{window.id(), WM_MANAGER_EVENT, EVENT_STATION_READY, 3});
    auto m = next(window);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message, WM_MANAGER_EVENT);
    EXPECT_EQ(m->wParam, uint64_t{EVENT_STATION_READY});
    EXPECT_EQ(m->lParam, 3);

    // An id the server never registered has no endpoint: the manager is
    // told to forget it, and nothing reaches the other target.
    server->queueNotification(Notification{other.id(), WM_MANAGER_EVENT, EVENT_STATION_READY, 4});
    ASSERT_TRUE(pollUntil([&] { return manager.count("removeListener " + std::to_string(other.id())) == 1; }));
    EXPECT_EQ(other.pending(), 0u);

    // Removing another window leaves the registration; removing ours ends it.
    EXPECT_FALSE(cli.removeListener(other.id()));
    EXPECT_EQ(manager.count("removeListener " + std::to_string(other.id())), 2u);
    EXPECT_EQ(server->listeners(), 1u);
    EXPECT_TRUE(cli.removeListener(window.id()));
    EXPECT_EQ(server->listeners(), 0u);
    cli.stop();
}

TEST_F(ClientFixture, AManagerThatGoesAwayIsNoticedWithoutACall)
{
    // Two seconds between re-registrations become 20 ms.
    platform::setTimeScale(100);
    startServer();
    platform::MessageTarget window;
    KMSSMainCli cli;
    cli.start();
    ASSERT_TRUE(cli.addListener(window.id(), true));
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_RESTORED}, int64_t{0}));

    // The manager's process ends without a word: its end of the endpoint
    // closes with it, and the window hears of it although it calls nothing.
    server.reset();
    EXPECT_EQ(linkEvent(next(window)), std::make_pair(uint64_t{EVENT_LINK_ENDED}, int64_t{0}));
    EXPECT_FALSE(cli.isConnected());

    // A new manager (the old one's listeners went with its process): the
    // client registers with it by itself.
    manager.removeListener(window.id());
    startServer();
    ASSERT_TRUE(pollUntil([&] { return server->listeners() == 1 && cli.isConnected(); }));
    server->queueNotification(Notification{window.id(), WM_MANAGER_EVENT, EVENT_STATION_ADDED, 8});
    bool added = false;
    for (auto m = next(window); m && !added; m = next(window))
        added = m->wParam == EVENT_STATION_ADDED && m->lParam == 8;
    EXPECT_TRUE(added);
    cli.stop();
    platform::setTimeScale(1);
}

// Announces every station to a new listener at once, as the manager does.
class AnnouncingManager : public RecordingManager {
public:
    KMSSMainSvr* server = nullptr;
    bool addListener(uint32_t listenerId, bool remote) override
    {
        bool added = RecordingManager::addListener(listenerId, remote);
        if (added)
            server->queueNotification(Notification{listenerId, WM_MANAGER_EVENT, EVENT_STATION_PRESENT, 1});
        return added;
    }
};

TEST(ClientRegistration, TheFirstAnnouncementFindsTheNotificationPipe)
{
    TempEnv env;
    AnnouncingManager manager;
    KMSSMainSvr server(manager);
    manager.server = &server;
    server.start();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        platform::MessageTarget window;
        KMSSMainCli cli;
        cli.start();
        ASSERT_TRUE(pollUntil([&] { return cli.addListener(window.id(), true); }));
        platform::Message m{};
        bool announced = false;
        while (!announced && window.get(m, 60000))
            announced = m.wParam == EVENT_STATION_PRESENT;
        EXPECT_TRUE(announced);
        EXPECT_EQ(manager.count("removeListener " + std::to_string(window.id())), 0u);
        cli.stop();
        cli.removeListener(window.id());
    }
}

TEST_F(ClientFixture, OnlyTheRegisteredWindowIsPostedTo)
{
    startServer();
    platform::MessageTarget window, other;
    KMSSMainCli cli;
    ASSERT_TRUE(cli.addListener(window.id(), true));
    platform::Message m{};
    while (window.peek(m)) {
    }
    struct Row {
        const char* name;
        uint32_t listener;
        uint32_t length;
        bool answered;
        uint32_t answer;
    } rows[] = {
        {"the registered window", window.id(), 16, true, 1},
        {"another target of this process", other.id(), 16, true, 0},
        {"no window", 0, 16, true, 0},
        {"15 bytes", window.id(), 15, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Notification n{row.listener, WM_MANAGER_EVENT, EVENT_STATION_READY, 9};
        uint32_t answer = 77;
        EXPECT_EQ(cli.answerNotification(reinterpret_cast<const uint8_t*>(&n), row.length, answer), row.answered);
        EXPECT_EQ(answer, row.answer);
        EXPECT_EQ(window.peek(m), row.answer != 0);
        EXPECT_FALSE(other.peek(m));
    }
}

TEST_F(ClientFixture, CallsFromTwoThreadsAreSerialised)
{
    startServer();
    KMSSMainCli cli;
    std::atomic<int> wrong{0};
    auto work = [&](uint32_t id, uint32_t expect, bool ok) {
        for (int i = 0; i < 200; ++i) {
            uint32_t v = 12345;
            if (cli.getSetting(id, v) != ok || v != expect)
                ++wrong;
        }
    };
    std::thread a(work, 4, 7, true), b(work, 5, 0, false);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
