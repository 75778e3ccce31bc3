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
    // KSSControllerMutex). False with the last error set:
    // ERROR_ALREADY_EXISTS when another holder has it, ERROR_INVALID_NAME for
    // a name that is not a plain file name, else why the file failed.
    bool acquire(std::string_view name);
    // Gives the lock up; the file stays for the next holder.
    void release();
    bool held() const { return fd_ >= 0; }
    // Full path of the file of the last acquire.
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;        // the locked file; owned by the thread that acquires and releases
    std::string path_;
};

} // namespace platform
