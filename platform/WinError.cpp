// The one table mapping errno values onto the system's error numbers. The C
// runtime sets errno on every platform; Linux's system calls set it too.
#include "platform/WinError.h"

#include <cerrno>
#include <utility>

namespace platform {

namespace {

// errno -> system number; one place, so every seam maps alike.
constexpr std::pair<int, uint32_t> kErrnoMap[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ESRCH, ERROR_FILE_NOT_FOUND},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EIO, ERROR_GEN_FAILURE},
    {ENXIO, ERROR_DEVICE_NOT_CONNECTED},
    {E2BIG, ERROR_INVALID_PARAMETER},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_IO_PENDING},
    {EWOULDBLOCK, ERROR_IO_PENDING},   // EAGAIN's own number on Linux, not on Windows
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {ENODEV, ERROR_DEVICE_NOT_CONNECTED},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOSPC, ERROR_DISK_FULL},
    {EROFS, ERROR_ACCESS_DENIED},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOSYS, ERROR_NOT_SUPPORTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ECONNRESET, ERROR_BROKEN_PIPE},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {EHOSTUNREACH, ERROR_NETWORK_UNREACHABLE},
#ifdef ESHUTDOWN   // a socket error the C runtime of Windows does not have
    {ESHUTDOWN, ERROR_NO_DATA},
#endif
    {ECANCELED, ERROR_OPERATION_ABORTED},
};

// On a pipe some errno values mean something narrower than elsewhere; these
// rows take precedence over kErrnoMap for pipe calls.
constexpr std::pair<int, uint32_t> kPipeErrnoMap[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_FILE_NOT_FOUND},
    {ECONNREFUSED, ERROR_PIPE_BUSY},
    {EAGAIN, ERROR_PIPE_BUSY},
    {EPIPE, ERROR_PIPE_NOT_CONNECTED},
    {ECONNRESET, ERROR_PIPE_NOT_CONNECTED},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED},
};

} // namespace

uint32_t winErrorFromErrno(int err)
{
    for (const auto& [e, code] : kErrnoMap)
        if (e == err)
            return code;
    return ERROR_GEN_FAILURE;
}

uint32_t pipeErrorFromErrno(int err)
{
    for (const auto& [e, code] : kPipeErrnoMap)
        if (e == err)
            return code;
    return winErrorFromErrno(err);
}

uint32_t setLastErrorFromErrno(int err)
{
    uint32_t code = winErrorFromErrno(err);
    setLastError(code);
    return code;
}

} // namespace platform
