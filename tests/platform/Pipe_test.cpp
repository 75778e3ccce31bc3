// Pipes on seqpacket sockets: the transact call's answers for every way a
// pipe can be missing, busy, foreign or silent; the empty reply told apart
// from no reply; the listener's treatment of stale, live and foreign files;
// and whole-message reads.
#include "platform/Pipe.h"

#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

// Pipe name used by every listener and transact call below; the checks expect it to be found at
// the file that socketPath gives, so sockets bound there by hand are what the pipe code sees under
// this name.
const char16_t* const kName = u"\\\\.\\pipe\\PipeTest";

// Where the pipe named kName is expected to live inside the temporary environment; stale, busy and
// foreign listeners are built there directly.
std::string socketPath(kss::test::TempEnv& env) { return env.path("run/PipeTest"); }

// Binds a blocking seqpacket socket at `path` and listens with `backlog`, answering its descriptor
// or -1 when bind or listen fails. Closing the result without unlinking leaves a socket file that
// nobody listens on, which is how a stale pipe is made; a backlog of 0 gives a queue that fills
// after very few connects.
int rawListener(const std::string& path, int backlog)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than sun_path keeps the zero-initialised last byte as the terminator,
    // so an overlong path is cut short rather than written past the array.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The whole structure is passed as the address length; the unused tail of sun_path is zero
    // from the value-initialisation above.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Who made the listener at `path`: its uid, or -1 when nobody listens.
long listenerUid(const std::string& path);

// Non-blocking, so a connect to a full backlog fails at once instead of waiting; the
// backlog-filling loop depends on that to stop. Answers -1 on any connect failure, including a
// file with no listener.
int rawConnect(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Answers the uid the kernel recorded for the listening side, or -1 when the connect or the
// credential query fails; the probe connection it makes is left in the listener's accept queue.
long listenerUid(const std::string& path)
{
    int fd = rawConnect(path);
    if (fd < 0)
        return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED on a connected Unix socket reports the credentials the peer had when it called
    // listen, so this is the listener's maker, not whoever owns the file.
    const long uid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? static_cast<long>(cred.uid) : -1;
    ::close(fd);
    return uid;
}

// A one-connection server on its own thread: accepts, reads one request and
// does what the row says with it.
class OneShotServer {
public:
    // The listener is created here, on the caller's thread, so the name is already listening when
    // the constructor returns and the client call starts. The thread serves a single connection
    // and passes `serve` the request text, or "<failed>" when the read fails.
    explicit OneShotServer(std::function<void(PipeConnection&, const std::string&)> serve)
    {
        EXPECT_TRUE(listener_.create(kName, 0600)) << getLastError();
        thread_ = std::thread([this, serve] {
            Waitable* w[] = {&listener_};
            // After 30 s with no connection the thread gives up without serving, so the
            // destructor's join still returns.
            if (waitForMultipleObjects(w, 30000) != WAIT_OBJECT_0)
                return;
            PipeConnection c;
            if (!listener_.accept(c))
                return;
            // An 80-byte buffer: a request longer than that fails readMessage and reaches `serve`
            // as "<failed>".
            char buf[80];
            size_t got = 0;
            bool ok = c.readMessage(buf, sizeof buf, got, 30000);
            serve(c, ok ? std::string(buf, got) : std::string("<failed>"));
            c.close();   // at once, reply or not: the client tells them apart
        });
    }
    // Joining here means each row's server has closed its connection and finished before the next
    // row creates a listener under the same name.
    ~OneShotServer() { thread_.join(); }

private:
    // Destroyed only after the destructor body has joined the thread that uses it.
    PipeListener listener_;
    std::thread thread_;
};

// Rows pair a server behaviour with what callNamedPipe must answer: an echo gives "ping" back, a
// zero-length message is success with an empty reply, a close without writing fails with
// ERROR_PIPE_NOT_CONNECTED, and a 40-byte reply into the 16-byte buffer fails with
// ERROR_MORE_DATA.
TEST(Pipe, TransactAnswersAsTheServerDid)
{
    kss::test::TempEnv env;
    struct Row {
        const char* name;
        std::function<void(PipeConnection&, const std::string&)> serve;
        bool ok;
        uint32_t error;
        std::string reply;
    } rows[] = {
        {"echo", [](PipeConnection& c, const std::string& r) { c.writeMessage(r.data(), r.size()); }, true, 0, "ping"},
        {"empty reply", [](PipeConnection& c, const std::string&) { c.writeMessage(nullptr, 0); }, true, 0, ""},
        {"no reply", [](PipeConnection&, const std::string&) {}, false, ERROR_PIPE_NOT_CONNECTED, ""},
        {"reply too long for the caller",
         [](PipeConnection& c, const std::string&) { std::string big(40, 'x'); c.writeMessage(big.data(), big.size()); },
         false, ERROR_MORE_DATA, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OneShotServer server(row.serve);
        char reply[16];
        // Starting at 99 makes an empty reply show up as `got` being set to 0, not as an untouched
        // value that happens to match.
        size_t got = 99;
        // Cleared so a failure is checked against the error this call set, not one left over from
        // the previous row.
        setLastError(0);
        bool ok = callNamedPipe(kName, "ping", 4, reply, sizeof reply, got, PipeOwner::selfOrRoot(), 30000);
        EXPECT_EQ(ok, row.ok);
        if (ok)
            EXPECT_EQ(std::string(reply, got), row.reply);
        else
            EXPECT_EQ(getLastError(), row.error);
    }
}

TEST(Pipe, TransactFailsAtOnceWithoutAUsableListener)
{
    kss::test::TempEnv env;
    const std::string path = socketPath(env);
    char reply[8];
    size_t got = 0;
    // Runs one call that must fail, with the given owner filter, and answers the error it left
    // behind.
    auto call = [&](const PipeOwner& owner = PipeOwner::selfOrRoot()) {
        setLastError(0);
        EXPECT_FALSE(callNamedPipe(kName, "x", 1, reply, sizeof reply, got, owner, 30000));
        return getLastError();
    };

    // Nothing at all exists at socketPath yet.
    EXPECT_EQ(call(), ERROR_FILE_NOT_FOUND) << "no socket";

    // A socket file whose listener is closed refuses connects; the call reports that as
    // ERROR_PIPE_BUSY, not as a missing file.
    int stale = rawListener(path, 1);
    ASSERT_GE(stale, 0);
    ::close(stale);   // the file stays, nobody listens
    EXPECT_EQ(call(), ERROR_PIPE_BUSY) << "stale socket file";
    ::unlink(path.c_str());

    // A full backlog: the connect would have to wait.
    int full = rawListener(path, 0);
    // Backlog 0 makes the kernel queue hold only a few pending connects.
    ASSERT_GE(full, 0);
    std::vector<int> queued;
    // Connects until one fails, capped at 64. rawConnect is non-blocking, so the first connect
    // that finds the queue full fails and ends the loop instead of hanging.
    for (int i = 0; i < 64; ++i) {
        int fd = rawConnect(path);
        if (fd < 0)
            break;
        queued.push_back(fd);
    }
    // With the queue full, the call's own connect cannot go through either.
    EXPECT_EQ(call(), ERROR_PIPE_BUSY) << "backlog full";
    // Closing the clients leaves their half-open connections queued at the listener, so they are
    // drained next.
    for (int fd : queued)
        ::close(fd);
    ::fcntl(full, F_SETFL, O_NONBLOCK);
    // O_NONBLOCK on the listener makes accept4 return -1 once the queue is empty instead of
    // blocking the test.
    for (int fd; (fd = ::accept4(full, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
        ::close(fd);   // room again

    // A listener made by a uid the caller does not trust: nothing is sent.
    int accepted = -1;
    // The filter trusts only a uid one above this process's and does not trust root, so the
    // listener this process made fails the check and the call answers ERROR_ACCESS_DENIED.
    EXPECT_EQ(call(PipeOwner{currentUid() + 1, false}), ERROR_ACCESS_DENIED) << "foreign owner";
    // The connect itself went through, so it waits in the queue; accepting it shows what the call
    // sent before refusing.
    accepted = ::accept4(full, nullptr, nullptr, SOCK_NONBLOCK);
    ASSERT_GE(accepted, 0);
    char buf[8];
    // recv answering 0 means the client closed having sent no bytes; pending data would return a
    // count, and an open silent client would fail with EAGAIN.
    EXPECT_EQ(::recv(accepted, buf, sizeof buf, MSG_DONTWAIT), 0) << "the request reached the foreign listener";
    ::close(accepted);
    ::close(full);

    // The second field lets uid 0 pass whatever the first field holds: with it set, root is
    // accepted for an owner of 5; without it, root is refused.
    EXPECT_TRUE((PipeOwner{5, true}.accepts(0)));
    EXPECT_FALSE((PipeOwner{5, false}.accepts(0)));
}

// The hook is set to make a connect fail with EINTR. The echo still arriving, with at least two
// connects counted, shows that callNamedPipe connected again instead of failing.
TEST(Pipe, TransactRetriesAnInterruptedConnect)
{
    kss::test::TempEnv env;
    OneShotServer server([](PipeConnection& c, const std::string& r) { c.writeMessage(r.data(), r.size()); });
    FailNth<&Syscalls::connect> interrupted(1, EINTR);
    char reply[8];
    size_t got = 0;
    EXPECT_TRUE(callNamedPipe(kName, "ok", 2, reply, sizeof reply, got, PipeOwner::selfOrRoot(), 30000));
    EXPECT_EQ(std::string(reply, got), "ok");
    EXPECT_GE(interrupted.calls(), 2u);
}

// Covers what PipeListener may replace or remove at its socket path, depending on what is there,
// who can write the folder and who is listening.
TEST(Pipe, ListenerReplacesStaleFilesOnlyAndRemovesOnlyItsOwn)
{
    kss::test::TempEnv env;
    const std::string path = socketPath(env);

    // Stale socket left by a dead owner: replaced.
    int stale = rawListener(path, 1);
    ::close(stale);
    // Creating over the stale file succeeds, and the new socket file gets exactly the 0600 that
    // was asked for.
    PipeListener a;
    ASSERT_TRUE(a.create(kName, 0600)) << getLastError();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Widens the file to 0666 so other users can connect.
    ASSERT_TRUE(a.grantEveryoneAccess());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // Who listens: a's maker; nobody once a is gone (further below).
    EXPECT_EQ(listenerUid(path), static_cast<long>(currentUid()));
    // listenerUid's probe connection is still queued at `a`; accepting it and reading shows that a
    // peer that closed without sending is reported as ERROR_BROKEN_PIPE rather than a timeout.
    PipeConnection probe;
    ASSERT_TRUE(a.accept(probe));   // the probe came and went without a word
    size_t got = 99;
    char none[4];
    setLastError(0);
    EXPECT_FALSE(probe.readMessage(none, sizeof none, got, 30000));
    EXPECT_EQ(getLastError(), ERROR_BROKEN_PIPE);
    probe.close();

    // Live: not taken.
    PipeListener b;
    // A second listener must not take a name that is still being listened on, and `a` stays valid.
    setLastError(0);
    EXPECT_FALSE(b.create(kName, 0600));
    EXPECT_EQ(getLastError(), ERROR_PIPE_BUSY);
    EXPECT_TRUE(a.valid());

    // Replaced under a's feet: a's close leaves the newcomer's file alone.
    ::unlink(path.c_str());
    // After the unlink, `c` binds a new file at the same path. a.close must see that the file is
    // no longer its own and leave it, so stat still finds it; c.close removes it, and afterwards
    // nobody listens there.
    PipeListener c;
    ASSERT_TRUE(c.create(kName, 0600));
    a.close();
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    c.close();
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(listenerUid(path), -1);

    // Not a socket, in a folder others may write: left alone, it may be
    // anybody's.
    ASSERT_EQ(::chmod(env.path("run").c_str(), 01777), 0);
    { int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600); ::close(fd); }
    // In a sticky, world-writable folder another user could have placed the file, so a regular
    // file at the name is refused with ERROR_ALREADY_EXISTS and a symlink is refused as well.
    setLastError(0);
    EXPECT_FALSE(b.create(kName, 0600));
    EXPECT_EQ(getLastError(), ERROR_ALREADY_EXISTS);
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink("/tmp", path.c_str()), 0);
    EXPECT_FALSE(b.create(kName, 0600));
    ::unlink(path.c_str());

    // In a folder only this user writes, nobody else can have put it there:
    // a file, a FIFO or a link in the pipe's place is replaced (the link
    // itself, not what it points at), and the pipe listens.
    ASSERT_EQ(::chmod(env.path("run").c_str(), 0755), 0);
    // A regular file that the symlink case points at; it is checked after the loop to show the
    // link was not followed.
    const std::string target = env.path("target");
    { int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0600); ::close(fd); }
    // Kind 0 is a regular file, 1 a FIFO, 2 a symlink to `target`; each is replaced by a socket
    // that this user listens on.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        if (kind == 0) { int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600); ::close(fd); }
        if (kind == 1) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        }
        if (kind == 2) {
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        }
        ASSERT_TRUE(b.create(kName, 0600)) << getLastError();
        // lstat rather than stat, so it is the entry at the path itself that must now be a socket.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(listenerUid(path), static_cast<long>(currentUid()));
        b.close();
    }
    // The link's target is still a regular file: the link was removed, not written through.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Names that are no file name.
    std::string out;
    // Each of these is refused with ERROR_INVALID_NAME: an empty name, the bare prefix, "..", a
    // name with a slash, and one holding a non-ASCII letter.
    for (const char16_t* bad : {u"", u"\\\\.\\pipe\\", u"\\\\.\\pipe\\..", u"a/b", u"\\\\.\\pipe\\x\u012fy"}) {
        setLastError(0);
        EXPECT_FALSE(pipeSocketPath(bad, out));
        EXPECT_EQ(getLastError(), ERROR_INVALID_NAME);
    }
    // 200 characters cannot fit in sun_path, so this fails with a length error rather than being
    // cut short.
    EXPECT_FALSE(pipeSocketPath(std::u16string(200, u'x'), out));
    EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// The read buffer is 80 bytes. An 80-byte or empty message is read whole, 81 bytes or a page fail
// with ERROR_MORE_DATA, and a silent client fails with ERROR_SEM_TIMEOUT after the 50 ms limit.
TEST(Pipe, ReadsWholeMessagesAndDropsIdleOrOversizedOnes)
{
    kss::test::TempEnv env;
    PipeListener listener;
    ASSERT_TRUE(listener.create(kName, 0600));
    const std::string path = socketPath(env);
    struct Row {
        const char* name;
        size_t bytes;   // SIZE_MAX: send nothing
        bool ok;
        uint32_t error;
    } rows[] = {
        {"fits", 80, true, 0},
        {"empty", 0, true, 0},
        {"one too many", 81, false, ERROR_MORE_DATA},
        {"a page", 4096, false, ERROR_MORE_DATA},
        {"nothing sent", SIZE_MAX, false, ERROR_SEM_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The client connects, and sends, before the accept, so the message is already queued when
        // readMessage starts.
        int client = rawConnect(path);
        ASSERT_GE(client, 0);
        if (row.bytes != SIZE_MAX) {
            std::string msg(row.bytes, 'm');
            ASSERT_EQ(::send(client, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
        }
        PipeConnection c;
        ASSERT_TRUE(listener.accept(c));
        // The client is in this process, so the peer credentials must be this uid and pid.
        EXPECT_EQ(c.peer().uid, currentUid());
        EXPECT_EQ(c.peer().pid, static_cast<uint32_t>(::getpid()));
        char buf[80];
        size_t got = 0;
        setLastError(0);
        // The short 50 ms limit only matters for the row that sends nothing.
        EXPECT_EQ(c.readMessage(buf, sizeof buf, got, 50), row.ok);
        if (row.ok)
            EXPECT_EQ(got, row.bytes);
        else
            EXPECT_EQ(getLastError(), row.error);
        c.close();
        // Without a reply the server closes at once: the client sees the end.
        pollfd p{client, POLLIN, 0};
        // In every row, the failing ones included, the client sees end of stream after the close:
        // an oversized message is dropped along with the connection.
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        EXPECT_EQ(::recv(client, buf, sizeof buf, 0), 0);
        ::close(client);
    }
    // All queued connections have been taken, so accept does not block and reports
    // ERROR_IO_PENDING.
    setLastError(0);
    PipeConnection none;
    EXPECT_FALSE(listener.accept(none));
    EXPECT_EQ(getLastError(), ERROR_IO_PENDING);
}

} // namespace

namespace {

// Open descriptors of this process.
size_t openDescriptors()
{
    // Counts the entries of /proc/self/fd. The iterator's own descriptor on that directory is
    // counted too, but once in each call, so comparing two counts cancels it.
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Sends `bytes` on a fresh connection to `path` with the given descriptors
// attached; answers the client end, still open.
int sendWithDescriptors(const std::string& path, const std::string& bytes, const std::vector<int>& fds)
{
    // Sends `bytes` as one message with `fds` attached through SCM_RIGHTS, and answers the client
    // end, which is left open.
    int fd = rawConnect(path);
    if (fd < 0)
        return -1;
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    // Sized for at least one int so the buffer exists even when `fds` is empty; it is attached
    // only when there are descriptors, otherwise msg_control stays null.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        // The control length uses CMSG_SPACE, which includes padding, while the header's cmsg_len
        // uses CMSG_LEN, the exact size of the header plus its data.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of SIGPIPE; the whole of
    // `bytes` must go in the one message.
    EXPECT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
}

TEST(Pipe, AHandedOverEndpointArrivesWithItsMakerAndNothingElseIsKept)
{
    kss::test::TempEnv env;
    PipeListener listener;
    ASSERT_TRUE(listener.create(kName, 0600));
    const std::string path = socketPath(env);

    PipeConnection keep, give;
    // Two connected ends: `give`'s descriptor is sent, and `keep` stays here to check traffic in
    // both directions through whatever arrives.
    ASSERT_TRUE(PipeConnection::makePair(keep, give));
    EXPECT_EQ(keep.peer().uid, currentUid());
    // Descriptors that are not a connected seqpacket endpoint: a plain pipe, an unconnected
    // socket, a stream socketpair and a listening socket.
    int notSocket[2];
    ASSERT_EQ(::pipe2(notSocket, O_CLOEXEC), 0);
    int unconnected = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    const int listening = rawListener(env.path("elsewhere"), 1);
    ASSERT_GE(listening, 0);

    // handedOver says whether tryReadMessage must fill `endpoint`. In the "and more" row the extra
    // pipe ends also arrive and must be closed by the read.
    struct Row {
        const char* name;
        std::vector<int> fds;
        bool handedOver;
    } rows[] = {
        {"an endpoint", {give.waitDescriptor()}, true},
        {"an endpoint and more", {give.waitDescriptor(), notSocket[0], notSocket[1]}, true},
        {"a pipe", {notSocket[0]}, false},
        {"an unconnected socket", {unconnected}, false},
        {"a stream socket", {stream[0]}, false},
        {"a listening socket", {listening}, false},
        {"nothing", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int client = sendWithDescriptors(path, "hello", row.fds);
        ASSERT_GE(client, 0);
        PipeConnection c;
        ASSERT_TRUE(listener.accept(c));
        // Counted after the accept and before the read, so only descriptors the read brings in are
        // measured.
        const size_t before = openDescriptors();
        PipeConnection endpoint;
        char buf[16];
        size_t got = 0;
        ASSERT_TRUE(c.tryReadMessage(buf, sizeof buf, got, &endpoint)) << getLastError();
        EXPECT_EQ(std::string(buf, got), "hello");
        EXPECT_EQ(endpoint.valid(), row.handedOver);
        // The endpoint is all that stays; whatever else came is closed.
        EXPECT_EQ(openDescriptors(), before + (row.handedOver ? 1 : 0));
        if (row.handedOver) {
            // The received endpoint reports `keep`'s side as its peer, which is this process.
            EXPECT_EQ(endpoint.peer().uid, currentUid());
            EXPECT_EQ(endpoint.peer().pid, static_cast<uint32_t>(::getpid()));
            // Both ways through the pair.
            ASSERT_TRUE(endpoint.writeMessage("note", 4));
            ASSERT_TRUE(keep.readMessage(buf, sizeof buf, got, 30000));
            EXPECT_EQ(std::string(buf, got), "note");
            ASSERT_TRUE(keep.writeMessage("ok", 2));
            ASSERT_TRUE(endpoint.readMessage(buf, sizeof buf, got, 30000));
            EXPECT_EQ(std::string(buf, got), "ok");
        }
        ::close(client);
    }
    // Closes the descriptors the test created; the received ones are separate descriptors owned by
    // `endpoint` or already closed by the read.
    for (int fd : {notSocket[0], notSocket[1], unconnected, stream[0], stream[1], listening})
        ::close(fd);
}

TEST(Pipe, AnEndpointSaysWhenItsPeerHasGoneAndNeverWaitsToWrite)
{
    // A connected pair with no listener involved.
    PipeConnection a, b;
    ASSERT_TRUE(PipeConnection::makePair(a, b));
    char buf[8];
    size_t got = 0;
    setLastError(0);
    // Nothing has been sent, so the non-waiting read answers ERROR_IO_PENDING.
    EXPECT_FALSE(a.tryReadMessage(buf, sizeof buf, got));
    EXPECT_EQ(getLastError(), ERROR_IO_PENDING);

    // A peer that never reads: writes fail once its queue is full, at once.
    size_t written = 0;
    // Writes 16-byte messages that nobody reads until one fails; stopping below the cap of 1000000
    // shows a write failed instead of blocking, and the error is ERROR_NO_DATA.
    while (b.writeMessage("0123456789abcdef", 16) && written < 1000000)
        ++written;
    EXPECT_LT(written, 1000000u);
    EXPECT_EQ(getLastError(), ERROR_NO_DATA);

    // Gone: what it sent can still be read, then the end shows.
    a.close();
    // waitForPipes fills one flag byte per object, in the order of `objects`.
    std::vector<uint8_t> ready;
    Waitable* objects[] = {&b};
    // After a.close, b shows PIPE_HUNG_UP, and since `a` sent nothing the read reports
    // ERROR_BROKEN_PIPE.
    ASSERT_TRUE(waitForPipes(objects, 30000, ready));
    EXPECT_TRUE(ready[0] & PIPE_HUNG_UP);
    setLastError(0);
    EXPECT_FALSE(b.tryReadMessage(buf, sizeof buf, got));
    EXPECT_EQ(getLastError(), ERROR_BROKEN_PIPE);
}

TEST(Pipe, WaitForPipesTakesAnyNumberAndSaysWhatEachShowed)
{
    constexpr size_t kPairs = 150;   // beyond the 64 of a wait for objects
    // The near ends are waited on; the far ends are used to make them readable or hung up.
    std::vector<PipeConnection> near(kPairs), far(kPairs);
    for (size_t i = 0; i < kPairs; ++i)
        ASSERT_TRUE(PipeConnection::makePair(near[i], far[i]));
    // The event goes first in `objects`, so its flags are ready[0] and pair i is at ready[1 + i].
    Event wake(false);
    std::vector<Waitable*> objects{&wake};
    for (auto& c : near)
        objects.push_back(&c);
    std::vector<uint8_t> ready;

    // With a 0 timeout and nothing signalled, the call still succeeds and every flag is 0.
    ASSERT_TRUE(waitForPipes(objects, 0, ready));
    EXPECT_EQ(std::count(ready.begin(), ready.end(), 0), static_cast<long>(ready.size())) << "nothing yet";

    // Three things are signalled: a message on pair 70, a close on pair 120 and the event. Each
    // must show only its own flag, and the other 148 pairs none.
    ASSERT_TRUE(far[70].writeMessage("x", 1));
    far[120].close();
    wake.set();
    ASSERT_TRUE(waitForPipes(objects, 30000, ready));
    EXPECT_EQ(ready[0], PIPE_READABLE);
    EXPECT_EQ(ready[1 + 70], PIPE_READABLE);
    EXPECT_TRUE(ready[1 + 120] & PIPE_HUNG_UP);
    for (size_t i = 0; i < kPairs; ++i) {
        if (i != 70 && i != 120) {
            EXPECT_EQ(ready[1 + i], 0) << i;
        }
    }

    // The auto-reset event was taken by that wait.
    char buf[4];
    size_t got = 0;
    // Reading the message clears pair 70. Pair 120 is closed and erased at index 1 + 120, so no
    // hung-up end remains; the event was taken by the last wait, so every flag is 0 again.
    ASSERT_TRUE(near[70].tryReadMessage(buf, sizeof buf, got));
    near[120].close();
    objects.erase(objects.begin() + 1 + 120);
    ASSERT_TRUE(waitForPipes(objects, 0, ready));
    EXPECT_EQ(std::count(ready.begin(), ready.end(), 0), static_cast<long>(ready.size()));
}

// The transact call reads its reply only once the server has closed: an
// empty reply must still count, and no reply must still fail.
std::mutex gClosedLock;
// Shared by the server thread and the client's hooked recvmsg; gServerClosed is read and written
// only under gClosedLock.
std::condition_variable gClosedChanged;
bool gServerClosed = false;
std::thread::id gClient;   // only the client's reads wait

// Replacement recvmsg. On the client thread it waits, up to 30 s, until the server has flagged its
// close, so the reply is read only once the server end is gone; other threads' reads go straight
// to recvmsg.
ssize_t recvmsgAfterTheServerClosed(int fd, msghdr* msg, int flags)
{
    if (std::this_thread::get_id() == gClient) {
        std::unique_lock l(gClosedLock);
        gClosedChanged.wait_for(l, std::chrono::seconds(30), [] { return gServerClosed; });
    }
    return ::recvmsg(fd, msg, flags);
}

TEST(Pipe, AnEmptyReplyIsToldFromNoneWhenReadAfterTheServerHasGone)
{
    kss::test::TempEnv env;
    // Set before any server thread starts, so only the test thread's reads are delayed.
    gClient = std::this_thread::get_id();
    for (bool reply : {true, false}) {
        SCOPED_TRACE(reply ? "empty reply" : "no reply");
        {
            // Reset each round so the second round's client does not go ahead on the first round's
            // flag.
            std::lock_guard l(gClosedLock);
            gServerClosed = false;
        }
        // The server writes a zero-length message or nothing, closes, and only then sets the flag,
        // so the client's read always runs after the close.
        OneShotServer server([reply](PipeConnection& c, const std::string&) {
            if (reply)
                c.writeMessage(nullptr, 0);
            c.close();
            std::lock_guard l(gClosedLock);
            gServerClosed = true;
            gClosedChanged.notify_all();
        });
        // Replaces recvmsg for this round only.
        ScopedSyscall<&Syscalls::recvmsg> late(&recvmsgAfterTheServerClosed);
        char buf[8];
        size_t got = 99;
        setLastError(0);
        // The result must equal `reply`: success with got set to 0 for the empty message, failure
        // with ERROR_PIPE_NOT_CONNECTED for none.
        EXPECT_EQ(callNamedPipe(kName, "ping", 4, buf, sizeof buf, got, PipeOwner::selfOrRoot(), 30000), reply);
        if (reply)
            EXPECT_EQ(got, 0u);
        else
            EXPECT_EQ(getLastError(), ERROR_PIPE_NOT_CONNECTED);
    }
}

} // namespace
