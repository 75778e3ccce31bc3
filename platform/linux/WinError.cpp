// The per-thread last error and the one table mapping errno onto the
// system's error numbers, with a short English text for each number.
#include "platform/WinError.h"

#include <cerrno>
#include <utility>

namespace platform {

namespace {

// The last error of the calling thread only, as getLastError and setLastError see it; each thread
// starts at 0.
thread_local uint32_t tLastError = 0;

// One row pairs a system error number with its fixed English text; the text is a string literal,
// so rows own nothing.
struct ErrorText {
    uint32_t code;
    const char* text;
};

// Every number that kErrnoMap or kPipeErrnoMap can produce has a row here, so systemErrorText
// answers for any mapped errno. A number added to those maps without a row here would get no text.
constexpr ErrorText kSystemTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_WRITE_FAULT, "The system cannot write to the specified device."},
    {ERROR_READ_FAULT, "The system cannot read from the specified device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."},
    {ERROR_BAD_PIPE, "The pipe state is invalid."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_PIPE_NOT_CONNECTED, "No process is on the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_PIPE_CONNECTED, "There is a process on other end of the pipe."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The structure of one of the files containing registry data is corrupted."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation initiated by the registry failed unrecoverably."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The service process could not connect to the service controller."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_NETWORK_UNREACHABLE, "The network location cannot be reached."},
    {RPC_S_SERVER_UNAVAILABLE, "The RPC server is unavailable."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name of the file cannot be resolved by the system."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_DEVICE_REMOVED, "The device has been removed."},
    {ERROR_NOT_ENOUGH_QUOTA, "Not enough quota is available to process this command."},
    {ERROR_INVALID_STATE, "The group or resource is not in the correct state to perform the requested operation."},
    {NTE_BAD_DATA, "Bad Data."},
};

// Kept apart from kSystemTexts, so httpErrorText answers only for these numbers and
// systemErrorText never does.
constexpr ErrorText kHttpTexts[] = {
    {ERROR_WINHTTP_OUT_OF_HANDLES, "No more handles could be generated at this time."},
    {ERROR_WINHTTP_TIMEOUT, "The operation timed out"},
    {ERROR_WINHTTP_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_WINHTTP_INVALID_URL, "The URL is invalid."},
    {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol"},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, "The server name or address could not be resolved"},
    {ERROR_WINHTTP_LOGIN_FAILURE, "The login attempt failed"},
    {ERROR_WINHTTP_OPERATION_CANCELLED, "The operation was canceled"},
    {ERROR_WINHTTP_CANNOT_CONNECT, "A connection with the server could not be established"},
    {ERROR_WINHTTP_CONNECTION_ERROR, "The connection with the server was terminated abnormally"},
    {ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED, "The server is requesting client authentication"},
    {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "The server response could not be parsed"},
    {ERROR_WINHTTP_SECURE_FAILURE, "A security error occurred"},
};

// A linear scan that takes N from the array reference, so a table needs no separate count. The
// first matching row wins, and its text is copied into a new string.
template <size_t N>
std::optional<std::string> find(const ErrorText (&table)[N], uint32_t code)
{
    for (const auto& e : table)
        if (e.code == code)
            return std::string(e.text);
    // nullopt rather than an empty string, so a caller can tell an unknown number from a known
    // one.
    return std::nullopt;
}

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
    {ESHUTDOWN, ERROR_NO_DATA},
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

// Reads the calling thread's value only. setLastError, setLastErrorFromErrno and recordFailure are
// the writers here.
uint32_t getLastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }

// Answers nullopt for a number with no row, and that includes every number in kHttpTexts.
std::optional<std::string> systemErrorText(uint32_t code) { return find(kSystemTexts, code); }

std::optional<std::string> httpErrorText(uint32_t code) { return find(kHttpTexts, code); }

// Scans kErrnoMap top to bottom and answers the first match; errno 0 gives ERROR_SUCCESS. Several
// errno values share one number (ENFILE and EMFILE both give ERROR_TOO_MANY_OPEN_FILES), so the
// mapping cannot be turned back into an errno.
uint32_t winErrorFromErrno(int err)
{
    for (const auto& [e, code] : kErrnoMap)
        if (e == err)
            return code;
    // An errno with no row, such as EXDEV or ELOOP, lands here on the same number that EIO maps to
    // explicitly.
    return ERROR_GEN_FAILURE;
}

// The pipe rows are checked first, then the general table. ECONNREFUSED gives ERROR_PIPE_BUSY here
// but ERROR_CONNECTION_REFUSED from winErrorFromErrno, while EIO, absent from the pipe rows, still
// gives ERROR_GEN_FAILURE.
uint32_t pipeErrorFromErrno(int err)
{
    for (const auto& [e, code] : kPipeErrnoMap)
        if (e == err)
            return code;
    return winErrorFromErrno(err);
}

// Always uses the general map, so a pipe caller that wants the narrower numbers must call
// pipeErrorFromErrno and setLastError itself. It answers the number it stored: ENOSPC gives
// ERROR_DISK_FULL and stores it for this thread.
uint32_t setLastErrorFromErrno(int err)
{
    uint32_t code = winErrorFromErrno(err);
    setLastError(code);
    return code;
}

} // namespace platform
