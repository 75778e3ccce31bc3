// The machine-wide named mutex: one holder on the computer at a time. A lock
// file in the runtime directory, open for Everyone, taken with flock(); the
// lock goes with the descriptor, so a holder that dies releases it.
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

    // Creates the lock file `name` in the runtime directory (made when
    // missing) and takes the lock. Only the last element of a name written
    // with backslashes counts ("Global\KSSControllerMutex" is the file
    // KSSControllerMutex). Never blocks, whatever is found at the file's
    // place. False with the last error set: ERROR_ALREADY_EXISTS when another
    // holder has it, ERROR_INVALID_NAME for a name that is not a plain file
    // name, ERROR_INVALID_HANDLE when something other than a regular file
    // has the name (a directory, FIFO, socket, device or symbolic link, as a
    // named object of another type would), else why the file failed.
    bool acquire(std::string_view name);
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
