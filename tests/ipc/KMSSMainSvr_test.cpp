// The pipe server on a real socket against a recording manager: the request
// table with every accepted length and one below it, the bad input the
// server must survive, notifications in queueing order, and the clients it
// unregisters.
#include "ipc/KMSSMainSvr.h"

#include "config/Err.h"
#include "platform/Clock.h"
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

// Each test gets its own environment, a server started on a recording manager, and a log file that
// log() reads back. SetUp waits for the socket file to appear, so no request is sent before the
// server can take it.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log path is set before the server is built, so anything the server writes from its
        // first start lands in the file the tests search.
        Log::setPath(platform::widen(env.path("test.log")));
        server = std::make_unique<KMSSMainSvr>(manager);
        server->start();
        ASSERT_TRUE(pollUntil([&] { return ::access(socket().c_str(), F_OK) == 0; }));
    }
    void TearDown() override
    {
        // The server is destroyed while the log path still names this test's file; only then is
        // the path cleared.
        server.reset();
        Log::setPath(u"");
    }
    std::string socket() { return env.path("run/KSSService_Server"); }
    std::string log() { return readFile(env.path("test.log")); }

    TempEnv env;
    RecordingManager manager;
    std::unique_ptr<KMSSMainSvr> server;
};

// One request and what must follow it. A replyBytes of -1 means rawTransact returned no value. An
// empty call means manager.calls() must stay empty. A result of -1 means byte 0 of the reply is
// not checked.
struct Row {
    const char* name;
    std::string request;
    int replyBytes;          // -1: no reply at all
    std::string call;        // the one manager call expected, or "" for none
    int result = -1;         // the result byte when the reply has one
};

// A request is the op code as le32s gives it, followed by the op's own bytes.
std::string op(uint32_t o, const std::string& rest = "") { return le32s(o) + rest; }

TEST_F(ServerFixture, AnswersEveryOpAsItsTableSays)
{
    const std::u16string url34(34, u'a');
    // Op 4 takes 34 characters but not 35. A declared count that differs from the characters sent
    // is refused. The two bytes after the characters are not checked: "ZZ" there still yields
    // "ab".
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
        {"op 10 without an endpoint", op(10, le32s(77) + std::string("\x01\0\0\0", 4)), 1, "", 0},
        {"op 11 short", op(11, "abc"), 0, ""},
        {"op 11 of an id nobody registered here", op(11, le32s(77)), 1, "removeListener 77", 0},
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
    // The manager is cleared for each row, so each row's expected call is compared on its own.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        manager.clear();
        auto reply = rawTransact(socket(), row.request);
        if (row.replyBytes < 0) {
            // The streamed size is only evaluated when the expectation fails, which is only when a
            // reply exists.
            EXPECT_FALSE(reply.has_value()) << "a reply of " << reply->size() << " bytes";
        } else {
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->size(), static_cast<size_t>(row.replyBytes));
            // The result byte is read only for rows that name one and replies that have a first
            // byte.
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

// In every reply here, byte 0 is the result and the payload starts at byte 4. Op 3 keeps a
// character count at byte 4 and the characters from byte 8. Station and event fields are read at
// their offsets past those 4 bytes.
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
    // A refused getSetting carries 0 at byte 4, not the 7 left from the previous reply.
    EXPECT_EQ(le32at(*noSetting, 4), 0u);   // nothing of the earlier reply

    auto station = rawTransact(socket(), op(12, le32s(0) + std::string("\x01\0\0\0", 4)));
    ASSERT_TRUE(station);
    ASSERT_EQ(station->size(), 548u);
    EXPECT_EQ(le32at(*station, 4 + 0), 5u);                              // stationId
    EXPECT_EQ(le32at(*station, 4 + 4), static_cast<uint32_t>(STATE_READY));
    EXPECT_EQ((*station)[4 + 356], 'h');                                 // hostName
    // The plug states start at payload offset 532, four bytes each, so +8 is the third.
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

// An idle client is connected first and never sends. The request that follows must still be
// answered, and the idle client must then see recv() return 0, an orderly close.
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
    // A wait of up to 30 s for the server to close the idle connection.
    pollfd p{idle, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char b;
    EXPECT_EQ(::recv(idle, &b, 1, 0), 0);   // closed without a word
    ::close(idle);
}

// All 200 clients connect before any sends, then each sends an 8-byte op 5 for setting 4. A client
// counts as served only if it gets back exactly 8 bytes with 7 at offset 4.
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

// A listener id of this process: its process id in the high 22 bits.
uint32_t myId(uint32_t n) { return static_cast<uint32_t>(::getpid()) << 10 | n; }

// Op 10 carries the id, one remote byte and three zero bytes: 12 bytes in all. The "op 10 short"
// row shows that 10 bytes get an empty reply.
std::string registration(uint32_t id, uint8_t remote = 1)
{
    return op(10, le32s(id) + std::string(1, static_cast<char>(remote)) + std::string(3, '\0'));
}

// A client's notification endpoint, registered through the pipe with a
// descriptor as the proxy does, answering each notification as told.
class FakeClient {
public:
    // pair[1] travels with the registration request and is closed here once sent, so pair[0] is
    // the only end this client keeps. The client counts as registered only on a one-byte reply of
    // 1.
    FakeClient(const std::string& socket, uint32_t id, std::function<std::string(const std::string&)> answer)
        : id_(id)
    {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        fd_ = pair[0];
        auto reply = rawTransact(socket, registration(id), 30000, pair[1]);
        ::close(pair[1]);
        registered_ = reply && reply->size() == 1 && (*reply)[0] == 1;
        // The thread waits on both the endpoint and the stop event. It ends when stop is set, when
        // poll fails, or when recv returns 0 or an error. Each message is recorded under m_ before
        // it is answered.
        thread_ = std::thread([this, answer] {
            for (;;) {
                pollfd p[2] = {{fd_, POLLIN, 0}, {stop_.waitDescriptor(), POLLIN, 0}};
                if (::poll(p, 2, -1) < 0 || p[1].revents)
                    return;
                char buf[64];
                ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    closed_ = true;
                    return;   // the server closed its end
                }
                std::string msg(buf, static_cast<size_t>(n));
                {
                    std::lock_guard g(m_);
                    seen_.push_back(msg);
                }
                std::string a = answer(msg);
                // "close" shuts down both directions and returns without setting closed_. "none"
                // sends nothing. Any other answer is sent as it stands; MSG_NOSIGNAL makes a send
                // to a closed peer fail instead of raising SIGPIPE.
                if (a == "close") {
                    ::shutdown(fd_, SHUT_RDWR);
                    return;
                }
                if (a != "none")
                    ::send(fd_, a.data(), a.size(), MSG_NOSIGNAL);
            }
        });
    }
    // The stop event must be set before join, or the thread would stay in poll() with no timeout.
    // fd_ is closed only after the thread has ended, so the thread never polls a closed
    // descriptor.
    ~FakeClient()
    {
        stop_.set();
        thread_.join();
        ::close(fd_);
    }
    bool registered() const { return registered_; }
    bool closed() const { return closed_; }
    uint32_t id() const { return id_; }
    std::vector<std::string> seen()
    {
        std::lock_guard g(m_);
        return seen_;
    }

private:
    const uint32_t id_;
    int fd_ = -1;
    bool registered_ = false;
    std::atomic<bool> closed_{false};
    platform::Event stop_{true};
    std::mutex m_;
    std::vector<std::string> seen_;   // under m_
    std::thread thread_;
};

// The sequence number takes the last field, which the tests read at offset 12.
Notification note(uint32_t id, uint32_t type, uint32_t seq) { return Notification{id, WM_MANAGER_EVENT, type, seq}; }

// b's notification is queued between a's second and third, yet a still receives seqs 1, 2, 4 in
// order. Each 16-byte message holds the id at 0, the message at 4, the type at 8 and the sequence
// at 12. Both clients answer le32s(1), so neither is removed.
TEST_F(ServerFixture, EachListenerGetsItsNotificationsInOrder)
{
    auto yes = [](const std::string&) { return le32s(1); };
    FakeClient a(socket(), myId(1), yes), b(socket(), myId(2), yes);
    ASSERT_TRUE(a.registered());
    ASSERT_TRUE(b.registered());
    EXPECT_EQ(manager.count("addListener " + std::to_string(a.id()) + " 1"), 1u);
    server->queueNotification(note(a.id(), 4, 1));
    server->queueNotification(note(a.id(), 5, 2));
    server->queueNotification(note(b.id(), 4, 3));
    server->queueNotification(note(a.id(), 8, 4));
    ASSERT_TRUE(pollUntil([&] { return a.seen().size() == 3 && b.seen().size() == 1; }));
    const uint32_t seqs[] = {1, 2, 4};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(a.seen()[i].size(), 16u);
        EXPECT_EQ(le32at(a.seen()[i], 0), a.id());
        EXPECT_EQ(le32at(a.seen()[i], 4), WM_MANAGER_EVENT);
        EXPECT_EQ(le32at(a.seen()[i], 12), seqs[i]);
    }
    EXPECT_EQ(le32at(b.seen()[0], 12), 3u);
    ASSERT_TRUE(pollUntil([&] { return server->queued() == 0; }));
    EXPECT_EQ(manager.count("removeListener " + std::to_string(a.id())), 0u);
    EXPECT_EQ(server->listeners(), 2u);
}

TEST_F(ServerFixture, AListenerThatDoesNotAnswerYesIsDropped)
{
    // Three answer periods of a silent listener become 30 ms.
    platform::setTimeScale(100);
    // Among these cases, only answers of 4 or 10 bytes whose first four bytes are not all zero
    // keep the listener. Empty, 3 bytes, four zero bytes and 11 bytes all drop it.
    struct Case {
        const char* name;
        std::string answer;   // "none": never answers; "close": closes its end
        bool kept;
    } cases[] = {
        {"never answers", "none", false},
        {"closes its end", "close", false},
        {"empty answer", "", false},
        {"3 bytes", std::string(3, '\x01'), false},
        {"4 zero bytes", std::string(4, '\0'), false},
        {"longer than an answer can be", std::string(11, '\x01'), false},
        {"4 bytes, non-zero", le32s(0x100), true},
        {"10 bytes, non-zero", le32s(1) + std::string(6, 'x'), true},
    };
    // n grows each round, so every case registers a fresh id. A kept client from an earlier round
    // stays registered until its FakeClient is destroyed at the end of that round.
    uint32_t n = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.clear();
        FakeClient client(socket(), myId(++n), [&](const std::string&) { return c.answer; });
        ASSERT_TRUE(client.registered());
        const std::string removed = "removeListener " + std::to_string(client.id());
        server->queueNotification(note(client.id(), 4, 1));
        server->queueNotification(note(client.id(), 5, 2));
        if (c.kept) {
            ASSERT_TRUE(pollUntil([&] { return client.seen().size() == 2 && server->queued() == 0; }));
            // This request gives the server loop one more turn after the last answer, so a late
            // drop would already be counted.
            ASSERT_TRUE(rawTransact(socket(), op(7)));   // a turn of the loop after the last answer
            EXPECT_EQ(manager.count(removed), 0u);
            EXPECT_EQ(server->listeners(), 1u);
            // Gone with the client: its end closes, the listener is dropped.
        } else {
            ASSERT_TRUE(pollUntil([&] { return manager.count(removed) == 1; }));
            EXPECT_EQ(server->listeners(), 0u);
            // Only one notification reached a dropped client, because the second is not sent until
            // the first is answered.
            EXPECT_EQ(client.seen().size(), 1u);   // one at a time: the second never went
            // Its end was closed: the client learns that it was dropped.
            if (c.answer != "close") {
                // A "close" client ends its thread without setting closed_, so it is left out of
                // this check.
                EXPECT_TRUE(pollUntil([&] { return client.closed(); }));
            }
        }
    }
    // The last kept client's destruction closes its end. The wait covers the server noticing that
    // and dropping the listener.
    ASSERT_TRUE(pollUntil([&] { return server->listeners() == 0; }));
    EXPECT_NE(log().find("dropped: it did not answer in time"), std::string::npos) << log();
    platform::setTimeScale(1);
}

TEST_F(ServerFixture, AFrozenListenerDelaysNobodyElse)
{
    FakeClient frozen(socket(), myId(1), [](const std::string&) { return "none"; });
    FakeClient quick(socket(), myId(2), [](const std::string&) { return le32s(1); });
    ASSERT_TRUE(frozen.registered());
    ASSERT_TRUE(quick.registered());
    for (uint32_t i = 1; i <= 5; ++i) {
        server->queueNotification(note(frozen.id(), 4, i));
        server->queueNotification(note(quick.id(), 4, i));
    }
    // All five reach the quick one while the frozen one still holds its
    // first (it has a whole answer period for each of three tries).
    ASSERT_TRUE(pollUntil([&] { return quick.seen().size() == 5; }));
    // The frozen client has received only its first notification, since a listener gets one at a
    // time.
    EXPECT_EQ(frozen.seen().size(), 1u);
    EXPECT_EQ(manager.count("removeListener " + std::to_string(quick.id())), 0u);
}

TEST_F(ServerFixture, RegistrationsAreCheckedAndBoundedPerUser)
{
    // The server is rebuilt and not started. serve() is called directly with chosen peer
    // credentials, so no socket is involved.
    server.reset();
    server = std::make_unique<KMSSMainSvr>(manager);
    const uint32_t me = platform::currentUid();
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    std::vector<std::unique_ptr<platform::PipeConnection>> kept;
    // The caller's end of each pair is kept in kept, so registered endpoints stay open. -1 means
    // the reply was not exactly one byte.
    auto registerAs = [&](uint32_t id, platform::PeerCredentials peer, bool withEndpoint, uint8_t remote = 1) {
        platform::PipeConnection mine, give;
        EXPECT_TRUE(platform::PipeConnection::makePair(mine, give));
        kept.push_back(std::make_unique<platform::PipeConnection>(std::move(mine)));
        const uint8_t* reply = nullptr;
        uint32_t bytes = 0;
        std::string reg = registration(id, remote);
        EXPECT_TRUE(server->serve(reinterpret_cast<const uint8_t*>(reg.data()), static_cast<uint32_t>(reg.size()),
                                  80, peer, withEndpoint ? &give : nullptr, reply, bytes));
        return bytes == 1 ? reply[0] : -1;
    };
    // The rows refuse, in turn: no endpoint, a non-remote registration, an id whose high bits
    // carry another pid, and a peer of another uid. Only then does a correct registration succeed,
    // and succeed again.
    const platform::PeerCredentials self{pid, me, 0};
    struct Row {
        const char* name;
        uint32_t id;
        platform::PeerCredentials peer;
        bool endpoint;
        uint8_t remote;
        int result;
    } rows[] = {
        {"no endpoint", myId(1), self, false, 1, 0},
        {"not remote", myId(1), self, true, 0, 0},
        {"an id of another process", (pid + 1) << 10 | 1, self, true, 1, 0},
        {"an endpoint of another user", myId(1), {pid, me + 1, 0}, true, 1, 0},
        {"all well", myId(1), self, true, 1, 1},
        {"the same client again", myId(1), self, true, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(registerAs(row.id, row.peer, row.endpoint, row.remote), row.result);
    }
    // The same client again replaced its endpoint and was announced anew.
    EXPECT_EQ(manager.count("addListener " + std::to_string(myId(1)) + " 1"), 2u);
    EXPECT_EQ(manager.count("removeListener " + std::to_string(myId(1))), 1u);
    EXPECT_EQ(server->listeners(), 1u);

    // Per user: up to the bound, then refused.
    for (uint32_t n = 2; n <= KMSSMainSvr::MAX_LISTENERS_PER_UID; ++n)
        ASSERT_EQ(registerAs(myId(n), self, true), 1) << n;
    EXPECT_EQ(registerAs(myId(100), self, true), 0);
    EXPECT_EQ(server->listeners(), KMSSMainSvr::MAX_LISTENERS_PER_UID);
    EXPECT_NE(log().find("too many listeners registered"), std::string::npos);

    // Removal: only by its user or root.
    auto removeAs = [&](uint32_t id, uint32_t uid) {
        const uint8_t* reply = nullptr;
        uint32_t bytes = 0;
        std::string rm = op(11, le32s(id));
        EXPECT_TRUE(server->serve(reinterpret_cast<const uint8_t*>(rm.data()), static_cast<uint32_t>(rm.size()), 80,
                                  platform::PeerCredentials{1, uid, 0}, nullptr, reply, bytes));
        return bytes == 1 ? reply[0] : -1;
    };
    const uint32_t stranger = me + 1;
    // A stranger is refused both for a registered id and for one nobody registered; neither
    // reaches the manager. The owner's uid and uid 0 are allowed.
    EXPECT_EQ(removeAs(myId(2), stranger), 0);
    EXPECT_EQ(removeAs(0x12345, stranger), 0);   // nobody's: not a stranger's to remove either
    EXPECT_EQ(manager.count("removeListener " + std::to_string(myId(2))), 0u);
    EXPECT_EQ(removeAs(myId(2), me), 1);
    EXPECT_EQ(removeAs(myId(3), 0), 1);
    EXPECT_EQ(server->listeners(), KMSSMainSvr::MAX_LISTENERS_PER_UID - 2);
    EXPECT_NE(log().find("refused removeListener"), std::string::npos);
}

TEST_F(ServerFixture, StopDeliversWhatIsStillQueuedAndRestarts)
{
    FakeClient a(socket(), myId(4), [](const std::string&) { return le32s(1); });
    // Reads what comes but never answers: a client too slow to answer.
    FakeClient slow(socket(), myId(5), [](const std::string&) { return "none"; });
    ASSERT_TRUE(a.registered());
    ASSERT_TRUE(slow.registered());
    // The notifications are queued while the server is stopped. The start and stop that follow
    // must deliver all of them even though slow never answers.
    server->stop();
    server->queueNotification(note(a.id(), EVENT_LINK_ENDED, 9));
    for (uint32_t seq = 5; seq <= 9; ++seq)
        server->queueNotification(note(slow.id(), seq == 9 ? EVENT_LINK_ENDED : EVENT_STATION_EXITING, seq));
    server->start();
    server->stop();   // waits for no answer
    ASSERT_TRUE(pollUntil([&] { return a.seen().size() == 1; }));
    // a's only notification is the link's end, type at offset 8.
    EXPECT_EQ(le32at(a.seen()[0], 8), static_cast<uint32_t>(EVENT_LINK_ENDED));
    // Every one of them reached the slow client, the link's end last.
    ASSERT_TRUE(pollUntil([&] { return slow.seen().size() == 5; })) << slow.seen().size();
    EXPECT_EQ(le32at(slow.seen()[4], 8), static_cast<uint32_t>(EVENT_LINK_ENDED));
    EXPECT_EQ(le32at(slow.seen()[4], 12), 9u);
    server->stop();   // a second stop does nothing
    server->start();
    // After the second stop, a start brings back the socket file and a working request loop.
    ASSERT_TRUE(pollUntil([&] { return ::access(socket().c_str(), F_OK) == 0; }));
    EXPECT_TRUE(rawTransact(socket(), op(7)));
}

TEST_F(ServerFixture, AStaleServerSocketIsReplacedAndALiveOneIsNotTaken)
{
    // A second server on the same name finds ours alive and makes no pipe.
    RecordingManager other;
    // A second server on the same name fails with the logged message and never serves. The request
    // after it still reaches the first manager, and other records no call.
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
    // Binding without listening and then closing leaves a socket file that nobody accepts on,
    // which stands for a dead owner's pipe.
    int stale = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(stale);
    server = std::make_unique<KMSSMainSvr>(manager);
    server->start();
    size_t got = 0;
    // "\x07\0\0\0" is op 7 in four bytes, sent through the named-pipe call until the new server
    // answers on the replaced file.
    ASSERT_TRUE(pollUntil([&] {
        return platform::callNamedPipe(SERVER_PIPE_NAME, "\x07\0\0\0", 4, nullptr, 0, got,
                                       platform::PipeOwner::selfOrRoot(), 1000);
    }));
    struct stat st{};
    ASSERT_EQ(::stat(socket().c_str(), &st), 0);
    // Mode 0666 on the socket file.
    EXPECT_EQ(st.st_mode & 0777, 0666u);   // everyone may connect
}

} // namespace
