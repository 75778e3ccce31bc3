// Error numbers as the rest of the system knows them (the Windows numbers),
// the per-thread "last error", and the layer's one table of texts for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum : uint32_t {
    ERROR_SUCCESS = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_INVALID_DATA = 13,
    ERROR_OUTOFMEMORY = 14,
    ERROR_NOT_READY = 21,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_SEM_TIMEOUT = 121,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_BAD_PATHNAME = 161,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
    WAIT_TIMEOUT = 258,
    ERROR_NO_MORE_ITEMS = 259,
    ERROR_PIPE_CONNECTED = 535,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_INCOMPLETE = 996,
    ERROR_IO_PENDING = 997,
    ERROR_NOACCESS = 998,
    ERROR_CANTOPEN = 1011,
    ERROR_CANTREAD = 1012,
    ERROR_CANTWRITE = 1013,
    ERROR_REGISTRY_CORRUPT = 1015,
    ERROR_REGISTRY_IO_FAILED = 1016,
    ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
    ERROR_SERVICE_ALREADY_RUNNING = 1056,
    ERROR_SERVICE_DISABLED = 1058,
    ERROR_SERVICE_DOES_NOT_EXIST = 1060,
    ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061,
    ERROR_SERVICE_NOT_ACTIVE = 1062,
    ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063,
    ERROR_PROCESS_ABORTED = 1067,
    ERROR_SERVICE_EXISTS = 1073,
    ERROR_DEVICE_NOT_CONNECTED = 1167,
    ERROR_CONNECTION_REFUSED = 1225,
    ERROR_NETWORK_UNREACHABLE = 1231,
    RPC_S_SERVER_UNAVAILABLE = 1722,
    ERROR_CANT_RESOLVE_FILENAME = 1921,
    ERROR_INVALID_STATE = 5023,
    ERROR_TIMEOUT = 1460,
    ERROR_DEVICE_REMOVED = 1617,
    ERROR_NOT_ENOUGH_QUOTA = 1816,
    // HTTP transport failures (the WinHTTP range).
    ERROR_WINHTTP_OUT_OF_HANDLES = 12001,
    ERROR_WINHTTP_TIMEOUT = 12002,
    ERROR_WINHTTP_INTERNAL_ERROR = 12004,
    ERROR_WINHTTP_INVALID_URL = 12005,
    ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006,
    ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007,
    ERROR_WINHTTP_LOGIN_FAILURE = 12015,
    ERROR_WINHTTP_OPERATION_CANCELLED = 12017,
    ERROR_WINHTTP_CANNOT_CONNECT = 12029,
    ERROR_WINHTTP_CONNECTION_ERROR = 12030,
    ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED = 12044,
    ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152,
    ERROR_WINHTTP_SECURE_FAILURE = 12175,
};

// Data protection failure (a record made elsewhere, or damaged).
constexpr uint32_t NTE_BAD_DATA = 0x80090005u;

// Per-thread last error, as GetLastError/SetLastError.
uint32_t getLastError();
void setLastError(uint32_t code);

// Text of a system error number, without trailing line breaks; none when the
// table has no text for it. Numbers 12000-12999 are not in this table.
std::optional<std::string> systemErrorText(uint32_t code);
// Text of an HTTP transport error number (12000-12999); none when unknown.
std::optional<std::string> httpErrorText(uint32_t code);

// Map an errno value onto the system's numbers (0 stays 0; unknown values
// become ERROR_GEN_FAILURE).
uint32_t winErrorFromErrno(int err);
// Set the last error from an errno value; answers the mapped number.
uint32_t setLastErrorFromErrno(int err);
// The same for a failure on a pipe: a socket that is not there is a pipe not
// found, nobody listening or a full backlog a busy pipe, a peer gone a pipe
// with no process on the other end. Other values as winErrorFromErrno.
uint32_t pipeErrorFromErrno(int err);
// Map a libcurl result (a CURLcode) onto the HTTP transport numbers. osErrno
// is the socket error libcurl saw last (0 when none): it tells a network
// that is down from a server that cannot be reached. Results the table
// does not name give 0.
uint32_t winErrorFromCurl(int curlCode, int osErrno = 0);
// Map a D-Bus error name from the service manager or the authority onto the
// system's numbers; names the table does not know give ERROR_GEN_FAILURE.
uint32_t winErrorFromDBus(const char* errorName);

} // namespace platform
