// Message-mode named pipes between local processes. A pipe name such as
// "\\.\pipe\KSSService_Server" stands for a socket of the same last element
// in the runtime directory; every exchange is one connection carrying one
// request and one reply, so message boundaries are kept by the socket type.
//
// Every limit here is in real milliseconds: they guard against a stuck
// peer rather than pace the protocol, so KSS_TIME_SCALE does not shorten them.
//
// Close order: a zero-byte reply and no reply at all both read as zero bytes
// once the other side has closed, so a server that wrote a reply (even an
// empty one) keeps the connection open until its client has closed it
// (within a limit), and a client reads a zero-byte message only while the
// server is still there. A server that closes without writing is "no reply".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Event.h"

namespace platform {

// The default time-out of the system's pipes: a client that connects and
// sends nothing within it is dropped, and a server waits no longer than it
// for its client to close after the reply.
constexpr uint32_t PIPE_DEFAULT_TIMEOUT_MS = 1000;

// The socket path a pipe name stands for: the runtime directory and the
// name's last backslash element. False (ERROR_INVALID_NAME) for a name whose
// last element is empty, "." or "..", holds a '/' or a NUL, or is too long
// for a socket address.
bool pipeSocketPath(std::u16string_view name, std::string& out);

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

// One accepted connection: read one request, write one reply, close.
class PipeConnection {
public:
    PipeConnection() = default;
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    bool valid() const { return fd_ >= 0; }
    const PeerCredentials& peer() const { return peer_; }

    // Reads one whole message within `limitMs`. False with
    // ERROR_SEM_TIMEOUT when nothing came in time, ERROR_MORE_DATA when the
    // message was longer than `capacity` (its bytes are dropped), or the
    // error of the failed call. A peer that closed without sending reads as
    // a message of 0 bytes.
    bool readMessage(void* buffer, size_t capacity, size_t& received, uint32_t limitMs);
    // Writes one message (0 bytes allowed) in one piece.
    bool writeMessage(const void* data, size_t length);
    // Closes: after a reply, once the peer has closed or `limitMs`
    // passed; without a reply, at once.
    void close(uint32_t limitMs = PIPE_DEFAULT_TIMEOUT_MS);

private:
    friend class PipeListener;
    int fd_ = -1;              // owned; one thread at a time
    PeerCredentials peer_;     // read at accept
    bool replied_ = false;     // a message was written on this connection
};

// The serving end of a pipe: a listening socket whose descriptor becomes
// readable while a connection waits (the pending connect).
class PipeListener final : public Waitable {
public:
    PipeListener() = default;
    ~PipeListener() override;
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Makes the listener for `name` with the socket file's mode `mode`
    // (0666: everyone may connect). A socket file left behind by an owner
    // that is gone is replaced; one somebody still listens on is not taken
    // (ERROR_PIPE_BUSY), nor a file that is not a socket (ERROR_ALREADY_EXISTS).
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

// Is somebody listening on the pipe `name`, and who made that listener?
// True with `uid` when a connection could be made (it is closed at once
// without a word); true with uid 0xFFFFFFFF when the listener is there but
// every slot is busy; false when nobody listens.
bool pipeListenerUid(std::u16string_view name, uint32_t& uid);

// The one-shot transact call with no wait for the pipe: connect without
// waiting, send the request, receive one reply into `reply`, close.
//   - no socket: ERROR_FILE_NOT_FOUND (2);
//   - nobody listening, or every slot busy: ERROR_PIPE_BUSY (231), at once;
//   - a listener made by a uid `owner` does not accept: ERROR_ACCESS_DENIED
//     (5), and the request is not sent;
//   - the server closed without a reply: ERROR_PIPE_NOT_CONNECTED (233);
//   - no reply within `replyLimitMs` : ERROR_SEM_TIMEOUT (121);
//   - a reply longer than `capacity`: ERROR_MORE_DATA (234), as a failure.
// A reply of 0 bytes is a success with `received` 0.
bool callNamedPipe(std::u16string_view name, const void* request, size_t length, void* reply, size_t capacity,
                   size_t& received, const PipeOwner& owner, uint32_t replyLimitMs);

} // namespace platform
