// The pipe server on a real socket against a recording manager: the request
// table with every accepted length and one below it, the bad input the
// server must survive, notifications in queueing order, and the clients it
// unregisters.
#include "ipc/KMSSMainSvr.h"

#include "config/Err.h"
#include "platform/WinError.h"
#include "tests/TestEnv.h"
#include "tests/ipc/IpcDoubles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace kss;
using namespace kss::test;

namespace {

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::setPath(platform::widen(env.path("test.log")));
        server = std::make_unique<KMSSMainSvr>(manager);
        server->start();
        ASSERT_TRUE(pollUntil([&] { return ::access(socket().c_str(), F_OK) == 0; }));
    }
    void TearDown() override
    {
        server.reset();
        Log::setPath(u"");
    }
    std::string socket() { return env.path("run/KSSService_Server"); }
    std::string log() { return readFile(env.path("test.log")); }

    TempEnv env;
    RecordingManager manager;
    std::unique_ptr<KMSSMainSvr> server;
};

struct Row {
    const char* name;
    std::string request;
    int replyBytes;          // -1: no reply at all
    std::string call;        // the one manager call expected, or "" for none
    int result = -1;         // the result byte when the reply has one
};

std::string op(uint32_t o, const std::string& rest = "") { return le32s(o) + rest; }

TEST_F(ServerFixture, AnswersEveryOpAsItsTableSays)
{
    const std::u16string url34(34, u'a');
    const Row rows[] = {
        {"0 bytes", "", -1, ""},
        {"1 byte", "\x07", -1, ""},
        {"3 bytes", std::string("\x0c\0\0", 3), -1, ""},
        {"op 0 start", op(0), 0, "start"},
        {"op 1 stop", op(1), 0, "stop"},
        {"op 2", op(2), 0, ""},
        {"op 14", op(14), 0, ""},
        {"op 0xFFFFFFFF", op(0xFFFFFFFFu, le32s(1) + le32s(2)), 0, ""},
        {"op 3 short", op(3, "abc"), 0, ""},
        {"op 3 clamped to 298", op(3, le32s(500)), 2 * 9 + 10, "getServerURL 298", 1},
        {"op 3 false", op(3, le32s(4)), 12, "getServerURL 4", 0},
        {"op 4 below 10", op(4, le32s(0) + std::string(1, '\0')), 0, ""},
        {"op 4 n=0", op(4, le32s(0) + std::string(2, '\0')), 1, "setServerURL ", 1},
        {"op 4 n=34", op(4, le32s(34) + u16bytes(url34) + std::string(2, '\0')), 1,
         "setServerURL " + std::string(34, 'a'), 1},
        {"op 4 n=35 is not below the capacity", op(4, le32s(35) + u16bytes(std::u16string(35, u'a')) + std::string(2, '\0')),
         0, ""},
        {"op 4 n does not match", op(4, le32s(3) + u16bytes(u"ab") + std::string(2, '\0')), 0, ""},
        {"op 4 n huge", op(4, le32s(0x80000000u) + std::string(4, 'x')), 0, ""},
        {"op 4 terminator slot overwritten", op(4, le32s(2) + u16bytes(u"ab") + "ZZ"), 1, "setServerURL ab", 1},
        {"op 5 short", op(5, "abc"), 0, ""},
        {"op 5", op(5, le32s(4)), 8, "getSetting 4", 1},
        {"op 5 false", op(5, le32s(99)), 8, "getSetting 99", 0},
        {"op 6 short", op(6, le32s(4) + "abc"), 0, ""},
        {"op 6", op(6, le32s(4) + le32s(90)), 1, "setSetting 4 90", 1},
        {"op 7", op(7), 0, "retryRegistration"},
        {"op 8", op(8), 0, "resetStations"},
        {"op 9 short", op(9, "abc"), 0, ""},
        {"op 9", op(9, le32s(7)), 2 * 7 + 10, "getLogFilePath 7", 1},
        {"op 9 does not fit", op(9, le32s(6)), 12, "getLogFilePath 6", 0},
        {"op 10 short", op(10, le32s(77) + std::string("\x01\0", 2)), 0, ""},
        {"op 10", op(10, le32s(77) + std::string("\x01\0\0\0", 4)), 1, "addListener 77 1", 1},
        {"op 10 again", op(10, le32s(77) + std::string("\x01\0\0\0", 4)), 1, "addListener 77 1", 0},
        {"op 11 short", op(11, "abc"), 0, ""},
        {"op 11", op(11, le32s(77)), 1, "removeListener 77", 1},
        {"op 12 of 8 bytes", op(12, le32s(0)), 0, ""},
        {"op 12 next", op(12, le32s(0) + std::string("\x01\0\0\0", 4)), 548, "getStation 0 1", 1},
        {"op 12 exact missing", op(12, le32s(4) + std::string(4, '\0')), 548, "getStation 4 0", 0},
        {"op 13 short", op(13, "abc"), 0, ""},
        {"op 13", op(13, le32s(3)), 92, "getEvent 3", 1},
        {"op 13 missing", op(13, le32s(0)), 92, "getEvent 0", 0},
        {"80 bytes", op(7, std::string(76, 'x')), 0, "retryRegistration"},
        {"81 bytes", op(7, std::string(77, 'x')), -1, ""},
        {"608 bytes", op(12, std::string(604, 'x')), -1, ""},
        {"4096 bytes", op(12, std::string(4092, 'x')), -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        manager.clear();
        auto reply = rawTransact(socket(), row.request);
        if (row.replyBytes < 0) {
            EXPECT_FALSE(reply.has_value()) << "a reply of " << reply->size() << " bytes";
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->size(), static_cast<size_t>(row.replyBytes));
            if (row.result >= 0 && !reply->empty()) {
                EXPECT_EQ(static_cast<uint8_t>((*reply)[0]), row.result);
            }
        }
        std::vector<std::string> expected;
        if (!row.call.empty())
            expected.push_back(row.call);
        EXPECT_EQ(manager.calls(), expected);
    }
}

TEST_F(ServerFixture, ReplyPayloadsHaveTheirLayouts)
{
    auto url = rawTransact(socket(), op(3, le32s(298)));
    ASSERT_TRUE(url);
    EXPECT_EQ(le32at(*url, 4), 9u);   // "http://u" and its terminator
    EXPECT_EQ(url->substr(8), u16bytes(u"http://u") + std::string(4, '\0'));

    auto setting = rawTransact(socket(), op(5, le32s(4)));
    ASSERT_TRUE(setting);
    EXPECT_EQ(le32at(*setting, 4), 7u);
    auto noSetting = rawTransact(socket(), op(5, le32s(99)));
    ASSERT_TRUE(noSetting);
    EXPECT_EQ(le32at(*noSetting, 4), 0u);   // nothing of the earlier reply

    auto station = rawTransact(socket(), op(12, le32s(0) + std::string("\x01\0\0\0", 4)));
    ASSERT_TRUE(station);
    ASSERT_EQ(station->size(), 548u);
    EXPECT_EQ(le32at(*station, 4 + 0), 5u);                              // stationId
    EXPECT_EQ(le32at(*station, 4 + 4), static_cast<uint32_t>(STATE_READY));
    EXPECT_EQ((*station)[4 + 356], 'h');                                 // hostName
    EXPECT_EQ(le32at(*station, 4 + 532 + 8), 6u);                        // third plug state

    auto event = rawTransact(socket(), op(13, le32s(3)));
    ASSERT_TRUE(event);
    ASSERT_EQ(event->size(), 92u);
    EXPECT_EQ(le32at(*event, 4), 3u);
    EXPECT_EQ(le32at(*event, 8), static_cast<uint32_t>(EVENT_STATION_READY));
    EXPECT_EQ(le32at(*event, 12), 5u);
    EXPECT_EQ(le32at(*event, 24), 4u);
    EXPECT_EQ(event->substr(28, 4), u16bytes(u"ok"));
}

TEST_F(ServerFixture, AnIdleClientIsDroppedAndOthersAreServed)
{
    int idle = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Queued behind the idle one; served once the idle one is dropped.
    auto reply = rawTransact(socket(), op(5, le32s(4)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 8u);
    pollfd p{idle, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char b;
    EXPECT_EQ(::recv(idle, &b, 1, 0), 0);   // closed without a word
    ::close(idle);
}

TEST_F(ServerFixture, TwoHundredClientsAtOnceAreAllServed)
{
    constexpr int kClients = 200;
    std::vector<int> fds;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    for (int i = 0; i < kClients; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
        fds.push_back(fd);
    }
    for (int fd : fds) {
        std::string r = op(5, le32s(4));
        ASSERT_EQ(::send(fd, r.data(), r.size(), 0), 8);
    }
    int served = 0;
    for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        char buf[16];
        if (::poll(&p, 1, 60000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 8 && le32at(std::string(buf, 8), 4) == 7)
            ++served;
        ::close(fd);
    }
    EXPECT_EQ(served, kClients);
}

// A client's notification socket, answering each notification as told.
class FakeClient {
public:
    FakeClient(uint32_t id, std::function<std::string(const std::string&)> answer, std::vector<std::string>& seen,
               std::mutex& m)
    {
        EXPECT_TRUE(listener_.create(clientPipeName(id), 0600));
        thread_ = std::thread([this, answer, &seen, &m] {
            platform::Waitable* w[] = {&stop_, &listener_};
            while (platform::waitForMultipleObjects(w, platform::INFINITE) == platform::WAIT_OBJECT_0 + 1) {
                platform::PipeConnection c;
                if (!listener_.accept(c))
                    continue;
                char buf[64];
                size_t got = 0;
                if (!c.readMessage(buf, sizeof buf, got, 30000) || got == 0)
                    continue;   // a caller that went without a word
                std::string msg(buf, got);
                {
                    std::lock_guard g(m);
                    seen.push_back(msg);
                }
                std::string a = answer(msg);
                if (a != "none")
                    c.writeMessage(a.data(), a.size());
                c.close();
            }
        });
    }
    ~FakeClient()
    {
        stop_.set();
        thread_.join();
    }

private:
    platform::PipeListener listener_;
    platform::Event stop_{true};
    std::thread thread_;
};

Notification note(uint32_t id, uint32_t type, uint32_t seq) { return Notification{id, WM_MANAGER_EVENT, type, seq}; }

TEST_F(ServerFixture, NotificationsGoOutInQueueingOrder)
{
    std::mutex m;
    std::vector<std::string> seen;
    auto yes = [](const std::string&) { return le32s(1); };
    FakeClient a(0xA1, yes, seen, m), b(0xB2, yes, seen, m);
    server->queueNotification(note(0xA1, 4, 1));
    server->queueNotification(note(0xA1, 5, 2));
    server->queueNotification(note(0xB2, 4, 3));
    server->queueNotification(note(0xA1, 8, 4));
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard g(m);
        return seen.size() == 4;
    }));
    std::lock_guard g(m);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(seen[i].size(), 16u);
        EXPECT_EQ(le32at(seen[i], 12), i + 1);   // seq: queueing order across both clients
        EXPECT_EQ(le32at(seen[i], 4), WM_MANAGER_EVENT);
    }
    EXPECT_EQ(le32at(seen[2], 0), 0xB2u);
    EXPECT_EQ(manager.count("removeListener 161"), 0u);
    EXPECT_EQ(manager.count("removeListener 178"), 0u);
}

TEST_F(ServerFixture, AClientThatDoesNotAnswerYesIsUnregisteredOnce)
{
    struct Case {
        const char* name;
        std::string answer;   // "none": close without a reply; "absent": no socket
        bool kept;
    } cases[] = {
        {"no socket", "absent", false},
        {"no reply", "none", false},
        {"empty answer", "", false},
        {"3 bytes", std::string(3, '\x01'), false},
        {"4 zero bytes", std::string(4, '\0'), false},
        {"4 bytes, non-zero", le32s(0x100), true},
        {"10 bytes, non-zero", le32s(1) + std::string(6, 'x'), true},
    };
    uint32_t id = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        manager.clear();
        std::mutex m;
        std::vector<std::string> seen;
        std::unique_ptr<FakeClient> client;
        if (c.answer != "absent")
            client = std::make_unique<FakeClient>(id, [&](const std::string&) { return c.answer; }, seen, m);
        server->queueNotification(note(id, 4, 1));
        server->queueNotification(note(id, 5, 2));   // the second goes out too, and fails alike
        ASSERT_TRUE(pollUntil([&] { return server->queued() == 0; }));
        // The last delivery's outcome is in once the server answers a request.
        ASSERT_TRUE(rawTransact(socket(), op(7)));
        EXPECT_EQ(manager.count("removeListener " + std::to_string(id)), c.kept ? 0u : 2u);
    }
}

TEST_F(ServerFixture, ANotificationSocketOfAnotherUserIsAFailedDelivery)
{
    // Registered over the pipe by another uid; the socket found under the
    // name is ours, so it is somebody squatting on the name.
    server.reset();
    server = std::make_unique<KMSSMainSvr>(manager);
    const uint8_t* reply = nullptr;
    uint32_t bytes = 0;
    std::string reg = op(10, le32s(0xC3) + std::string("\x01\0\0\0", 4));
    ASSERT_TRUE(server->serve(reinterpret_cast<const uint8_t*>(reg.data()), static_cast<uint32_t>(reg.size()), 80,
                              platform::PeerCredentials{1, platform::currentUid() + 1, 0}, reply, bytes));
    ASSERT_EQ(bytes, 1u);
    EXPECT_EQ(reply[0], 1);
    server->start();
    std::mutex m;
    std::vector<std::string> seen;
    FakeClient squatter(0xC3, [](const std::string&) { return le32s(1); }, seen, m);
    server->queueNotification(note(0xC3, 4, 1));
    ASSERT_TRUE(pollUntil([&] { return manager.count("removeListener 195") == 1; }));
    std::lock_guard g(m);
    EXPECT_TRUE(seen.empty()) << "the notification reached a socket of another user";
}

TEST_F(ServerFixture, AnIdLeftRegisteredByAUserWhoseProcessIsGoneIsTakenOver)
{
    // Registered over the pipe by two users in turn; this process's uid
    // is "me", the other one is somebody else.
    server.reset();
    server = std::make_unique<KMSSMainSvr>(manager);
    const uint32_t me = platform::currentUid(), other = me + 1;
    auto registerAs = [&](uint32_t id, uint32_t uid) {
        const uint8_t* reply = nullptr;
        uint32_t bytes = 0;
        std::string reg = op(10, le32s(id) + std::string("\x01\0\0\0", 4));
        EXPECT_TRUE(server->serve(reinterpret_cast<const uint8_t*>(reg.data()), static_cast<uint32_t>(reg.size()),
                                  80, platform::PeerCredentials{1, uid, 0}, reply, bytes));
        return bytes == 1 ? reply[0] : -1;
    };
    std::mutex m;
    std::vector<std::string> seen;
    auto yes = [](const std::string&) { return le32s(1); };

    // Another user's process registered 0xE5 and died; no event found it
    // out. A process of this user now has the id and its pipe: it takes over.
    EXPECT_EQ(registerAs(0xE5, other), 1);
    FakeClient mine(0xE5, yes, seen, m);
    EXPECT_EQ(registerAs(0xE5, me), 1);
    EXPECT_EQ(manager.count("removeListener 229"), 1u);

    // The owner's pipe still listens: somebody else cannot take the id.
    EXPECT_EQ(registerAs(0xE5, other), 0);
    EXPECT_EQ(manager.count("removeListener 229"), 1u);
    // The same user again: already registered, nothing changes.
    EXPECT_EQ(registerAs(0xE5, me), 0);

    // Deliveries go to this user's pipe.
    server->start();
    server->queueNotification(note(0xE5, 4, 1));
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard g(m);
        return seen.size() == 1;
    }));
    ASSERT_TRUE(rawTransact(socket(), op(7)));
    EXPECT_EQ(manager.count("removeListener 229"), 1u);
}

TEST_F(ServerFixture, StopDeliversWhatIsStillQueuedAndRestarts)
{
    std::mutex m;
    std::vector<std::string> seen;
    FakeClient a(0xD4, [](const std::string&) { return le32s(1); }, seen, m);
    server->stop();
    server->queueNotification(note(0xD4, EVENT_LINK_ENDED, 9));
    server->start();
    server->stop();
    {
        std::lock_guard g(m);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(le32at(seen[0], 8), static_cast<uint32_t>(EVENT_LINK_ENDED));
    }
    server->stop();   // a second stop does nothing
    server->start();
    ASSERT_TRUE(pollUntil([&] { return ::access(socket().c_str(), F_OK) == 0; }));
    EXPECT_TRUE(rawTransact(socket(), op(7)));
}

TEST_F(ServerFixture, AStaleServerSocketIsReplacedAndALiveOneIsNotTaken)
{
    // A second server on the same name finds ours alive and makes no pipe.
    RecordingManager other;
    KMSSMainSvr second(other);
    second.start();
    ASSERT_TRUE(pollUntil([&] { return log().find("KMSSMainIPC::createPipe[121] Unable to create named service pipe") !=
                                       std::string::npos; }))
        << log();
    EXPECT_TRUE(rawTransact(socket(), op(7)));
    EXPECT_EQ(manager.count("retryRegistration"), 1u);
    EXPECT_TRUE(other.calls().empty());
    second.stop();

    // A dead owner's file: replaced.
    server.reset();
    int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    server = std::make_unique<KMSSMainSvr>(manager);
    server->start();
    size_t got = 0;
    ASSERT_TRUE(pollUntil([&] {
        return platform::callNamedPipe(SERVER_PIPE_NAME, "\x07\0\0\0", 4, nullptr, 0, got,
                                       platform::PipeOwner::selfOrRoot(), 1000);
    }));
    struct stat st{};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);   // everyone may connect
}

} // namespace
