// Message-mode named pipes between local processes. A pipe name such as
// "\\.\pipe\KSSService_Server" stands for a socket of the same last element
// in the runtime directory; every request is one connection carrying one
// request and one reply, so message boundaries are kept by the socket type.
// A client's notification endpoint has no name at all: it is one end of a
// connected pair, handed to the server with the request that registers it.
//
// Every limit here is in real milliseconds: they guard against a stuck
// peer rather than pace the protocol, so KSS_TIME_SCALE does not shorten them.
//
// Zero-byte replies: the server writes its reply (possibly empty) and closes
// at once; the client tells an empty reply from no reply at all by the
// sender's credentials the kernel attaches to every message, which a
// hang-up does not carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "platform/Event.h"

namespace platform {

// The default time-out of the system's pipes: a client that connects and
// does not send its whole request within it is dropped.
constexpr uint32_t PIPE_DEFAULT_TIMEOUT_MS = 1000;

// The socket path a pipe name stands for: `dir` (else the runtime directory
// this process serves from) and the name's last backslash element. False (ERROR_INVALID_NAME) for a name whose
// last element is empty, "." or "..", holds a '/' or a NUL, or is too long
// for a socket address.
bool pipeSocketPath(std::u16string_view name, std::string& out, const std::string& dir = {});

// Who is at the other end of a connection (SO_PEERCRED). For the side that
// connected, these are the credentials of the process that made the listener.
struct PeerCredentials {
    uint32_t pid = 0;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
};

// The uid of this process.
uint32_t currentUid();

// Which listener a caller is willing to talk to.
struct PipeOwner {
    uint32_t uid;     // the uid the listener must have been made by
    bool orRoot;      // root will do as well
    static PipeOwner selfOrRoot();
    bool accepts(uint32_t listenerUid) const { return listenerUid == uid || (orRoot && listenerUid == 0); }
};

// One connection: an accepted request connection (read one request, write
// one reply, close), or one end of a notification endpoint pair. Its
// descriptor is readable while a message waits or once the peer has gone.
class PipeConnection final : public Waitable {
public:
    PipeConnection() = default;
    ~PipeConnection() override;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;

    bool valid() const { return fd_ >= 0; }
    const PeerCredentials& peer() const { return peer_; }

    // Makes a connected pair: `keep` stays with this process, `give` is
    // meant to be handed to another one with callNamedPipe.
    static bool makePair(PipeConnection& keep, PipeConnection& give);

    // Reads one whole message if one waits, without waiting. False with
    // ERROR_IO_PENDING when none waits, ERROR_BROKEN_PIPE once the peer has
    // closed, ERROR_MORE_DATA when the message was longer than `capacity`
    // (its bytes are dropped), or the error of the failed call. A
    // connection end handed over with the message is stored in `handedOver`
    // when given (its peer read at once), else closed; anything else that
    // came with it is closed.
    bool tryReadMessage(void* buffer, size_t capacity, size_t& received, PipeConnection* handedOver = nullptr);
    // Reads one whole message within `limitMs`, as above.
    bool readMessage(void* buffer, size_t capacity, size_t& received, uint32_t limitMs);
    // Writes one message (0 bytes allowed) in one piece without waiting:
    // a peer whose queue is full fails it (ERROR_NO_DATA).
    bool writeMessage(const void* data, size_t length);
    // Closes at once.
    void close();

    int waitDescriptor() const override { return fd_; }

private:
    friend class PipeListener;
    friend bool callNamedPipe(std::u16string_view, const void*, size_t, void*, size_t, size_t&, const PipeOwner&,
                              uint32_t, const PipeConnection*);
    int fd_ = -1;              // owned; one thread at a time
    PeerCredentials peer_;     // read when made or accepted
};

// What waitForPipes saw on each object.
enum PipeReadiness : uint8_t {
    PIPE_READABLE = 1,   // a message, a connection or a signal waits
    PIPE_HUNG_UP = 2,    // the peer has gone (a read then says so)
};

// Waits up to `timeoutMs` real milliseconds (INFINITE: no limit) for any of
// `objects`, as many as the caller has (no limit of 64). `ready[i]` then
// holds what object i showed, 0 for nothing; an auto-reset event that shows
// is taken. False with the last error set when the wait itself failed; all
// zero on time-out.
bool waitForPipes(std::span<Waitable* const> objects, uint32_t timeoutMs, std::vector<uint8_t>& ready);

// The serving end of a pipe: a listening socket whose descriptor becomes
// readable while a connection waits (the pending connect).
class PipeListener final : public Waitable {
public:
    PipeListener() = default;
    ~PipeListener() override;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Makes the listener for `name` with the socket file's mode `mode`
    // (0666: everyone may connect), in the folder this process serves from
    // (made when missing: 0755 for the service's, 0700 for a user's own). A
    // socket file left behind by an owner that is gone is replaced; one
    // somebody still listens on is not taken (ERROR_PIPE_BUSY); a file that
    // is not a socket is taken over only in a folder nobody else may write
    // (ERROR_ALREADY_EXISTS elsewhere).
    bool create(std::u16string_view name, unsigned mode);
    bool valid() const { return fd_ >= 0; }
    // Lets every user connect (mode 0666), as an allow entry for Everyone.
    bool grantEveryoneAccess();
    // Stops listening and removes the socket file, if it is still ours.
    void close();

    // Takes one waiting connection, non-blocking. False with
    // ERROR_IO_PENDING when none waits, else the error of the failed call.
    bool accept(PipeConnection& out);

    int waitDescriptor() const override { return fd_; }

private:
    int fd_ = -1;              // owned; one thread at a time
    std::string path_;         // the socket file we bound
    uint64_t dev_ = 0;         // identity of that file, to remove only ours
    uint64_t ino_ = 0;
};

// The one-shot transact call with no wait for the pipe: connect without
// waiting, send the request, receive one reply into `reply`, close. A name
// is looked for in the runtime directory first and then, when nobody
// listens there, in the user's own one (a desktop controller's).
//   - no socket: ERROR_FILE_NOT_FOUND (2);
//   - nobody listening, or every slot busy for a moment: ERROR_PIPE_BUSY (231);
//   - a listener made by a uid `owner` does not accept: ERROR_ACCESS_DENIED
//     (5), and the request is not sent;
//   - the server closed without a reply: ERROR_PIPE_NOT_CONNECTED (233);
//   - no reply within `replyLimitMs` : ERROR_SEM_TIMEOUT (121);
//   - a reply longer than `capacity`: ERROR_MORE_DATA (234), as a failure.
// A reply of 0 bytes is a success with `received` 0. `handOver`, when
// given, is sent with the request for the server to keep (the caller may
// close its own copy afterwards).
bool callNamedPipe(std::u16string_view name, const void* request, size_t length, void* reply, size_t capacity,
                   size_t& received, const PipeOwner& owner, uint32_t replyLimitMs,
                   const PipeConnection* handOver = nullptr);

} // namespace platform
