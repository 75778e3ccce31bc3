// The named mutex: one holder at a time. A lock file in the folder this
// process serves from (servingRuntimeDir(): the service's root-only folder
// for root, else the user's own), private to its owner and taken with
// flock(); the lock goes with the descriptor, so a holder that dies releases
// it. flock() needs no more than an open descriptor, so a lock file that
// another user can open is a lock that user can hold: nobody but the owner
// opens it, and others learn whether it is held from /proc/locks.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates the lock file `name` (mode 0600) in servingRuntimeDir(), made
    // when missing, and takes the lock. Only the last element of a name written
    // with backslashes counts ("Global\KSSControllerMutex" is the file
    // KSSControllerMutex). Never blocks, whatever is found at the file's
    // place. False with the last error set: ERROR_ALREADY_EXISTS when another
    // holder has it, ERROR_INVALID_NAME for a name that is not a plain file
    // name, ERROR_INVALID_HANDLE when something other than a regular file
    // has the name (a directory, FIFO, socket, device or symbolic link, as a
    // named object of another type would), ERROR_ACCESS_DENIED when the file
    // belongs to another user, else why the file failed.
    bool acquire(std::string_view name);
    // Whether a process other than this one holds the lock `name` of the
    // service's folder, runtimeDir(): learned from the file's identity and
    // /proc/locks, without opening it, so any user may ask about the
    // service's lock that only root may open. `holder` (when given) gets the
    // holding process where the system tells it, else 0. False when there is
    // no regular file at the name.
    static bool heldByAnother(std::string_view name, long* holder = nullptr);
    // Gives the lock up; the file stays for the next holder.
    void release();
    bool held() const { return fd_ >= 0; }
    // Full path of the file of the last acquire.
    const std::string& path() const { return path_; }
    // What the last failed acquire found, as one sentence for a log line
    // naming the file, the step and the system's reason ("the instance lock
    // "/run/kssc/KSSControllerMutex" is a FIFO, not a regular file"); empty
    // after a success.
    const std::string& failure() const { return failure_; }
    // The process that held the lock when the last acquire found it taken,
    // where the system tells it; 0 when it does not.
    long holder() const { return holder_; }

private:
    bool fail(std::string text);

    // All owned by the thread that acquires and releases.
    int fd_ = -1;           // the locked file
    std::string path_;
    std::string failure_;   // why the last acquire failed
    long holder_ = 0;       // who held it then, when known
};

} // namespace platform
