// The diagnostic log's file on Windows. It is made with an access list for
// its owner, the administrators and the system only (the counterpart of
// mode 0600), opened without following a link (FILE_FLAG_OPEN_REPARSE_POINT),
// and written only when it is a plain disk file.
#include "platform/LogFile.h"

#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <sddl.h>

namespace platform {

namespace {

// Protected (no inherited entries): full access for the owner, SYSTEM and
// the Administrators group.
constexpr wchar_t kPrivateFileSddl[] = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

// Turns kPrivateFileSddl into security attributes for one call. If the conversion fails, get()
// returns null and the file is made with default security rather than not at all.
class PrivateSecurity {
public:
    PrivateSecurity()
    {
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFileSddl, SDDL_REVISION_1, &descriptor_,
                                                                 nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    ~PrivateSecurity()
    {
        if (descriptor_)
            LocalFree(descriptor_);
    }
    SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// Sets why when one is given and sets the thread's last error. It always returns false, so a
// caller can return its result directly.
bool fail(std::string* why, const std::string& reason, uint32_t error)
{
    if (why)
        *why = reason;
    SetLastError(error);
    return false;
}

// Uses the system's message text, or "error 5" style text when there is none.
std::string systemReason(uint32_t error)
{
    auto text = systemErrorText(error);
    return text ? *text : "error " + std::to_string(error);
}

// What is at an open handle, when it is not a plain file: a reason.
bool plainFile(HANDLE h, std::string* why)
{
    // Rejects pipes, consoles and character devices before their attributes are looked at.
    if (GetFileType(h) != FILE_TYPE_DISK)
        return fail(why, "it is not a disk file", ERROR_ACCESS_DENIED);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        const uint32_t error = GetLastError();
        return fail(why, systemReason(error), error);
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail(why, "it is a directory", ERROR_ACCESS_DENIED);
    // A link can only reach this point because the open used FILE_FLAG_OPEN_REPARSE_POINT, which
    // opens the link itself rather than its target.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail(why, "it is a symbolic link", ERROR_ACCESS_DENIED);
    return true;
}

// With FILE_APPEND_DATA and no write access, every write goes to the end of the file. The wide
// sharing lets other writers append, and lets the file be renamed while it is open. security only
// applies when the call creates the file.
HANDLE openForAppend(const std::wstring& path, DWORD disposition, SECURITY_ATTRIBUTES* security)
{
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

// A file at or over the limit is renamed to path.1, replacing any file of that name, and round 1
// opens a fresh one. For example, with a 1 MiB limit and a 1 MiB file, round 0 renames it and
// round 1 creates the new file and appends.
bool appendToLogFile(const std::string& path, std::string_view text, std::string* why)
{
    const std::wstring wide = win32::wideFromUtf8(path);
    PrivateSecurity security;
    const uint64_t limit = logFileLimit();
    // A second round opens the file that took the full one's place.
    for (int round = 0; round < 2; ++round) {
        HANDLE h = openForAppend(wide, OPEN_ALWAYS, security.get());
        if (h == INVALID_HANDLE_VALUE) {
            const uint32_t error = GetLastError();
            return fail(why, systemReason(error), error);
        }
        // plainFile has already set why and the error; the error is kept across CloseHandle.
        if (!plainFile(h, why)) {
            const uint32_t error = GetLastError();
            CloseHandle(h);
            SetLastError(error);
            return false;
        }
        LARGE_INTEGER size{};
        GetFileSizeEx(h, &size);
        // Only round 0 starts the file over, so round 1 writes even if another writer refilled the
        // file between rounds.
        if (round == 0 && static_cast<uint64_t>(size.QuadPart) >= limit) {
            CloseHandle(h);
            const std::wstring older = wide + L".1";
            if (!MoveFileExW(wide.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                // Something else holds the older name: empty this one instead.
                HANDLE t = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
                if (t != INVALID_HANDLE_VALUE)
                    CloseHandle(t);
            }
            continue;
        }
        DWORD written = 0;
        const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        const uint32_t error = ok ? 0 : GetLastError();
        CloseHandle(h);
        if (!ok)
            return fail(why, systemReason(error), error);
        if (written != text.size())
            return fail(why, "the write was cut short", ERROR_WRITE_FAULT);
        return true;
    }
    return fail(why, "the file could not be started again", ERROR_GEN_FAILURE);
}

// CREATE_NEW fails if the path exists, and sharing 0 keeps others out until the handle closes. The
// data is flushed before success is reported. On any failure the file is deleted, so no partial
// file remains.
bool writeNewPrivateFile(const std::string& path, std::string_view data, std::string* why)
{
    const std::wstring wide = win32::wideFromUtf8(path);
    PrivateSecurity security;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const uint32_t error = GetLastError();
        return fail(why, systemReason(error), error);
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(h);
    // A short write that sets no system error is reported as ERROR_WRITE_FAULT.
    const uint32_t error = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(wide.c_str());
        return fail(why, systemReason(error), error);
    }
    return true;
}

} // namespace platform
