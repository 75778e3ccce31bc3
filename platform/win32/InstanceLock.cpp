// The named mutex itself (CreateMutex): whoever made it holds it, and it
// goes when its last handle closes, so a holder that dies releases it.
// Names keep their namespace ("Global\KSSControllerMutex"). When
// KSS_RUNTIME_DIR is set (tests), a name moves to a private one derived from
// that folder, so tests running side by side in one Wine prefix never meet.
#include "platform/InstanceLock.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/win32/Win32.h"

namespace platform {

namespace {

std::string objectName(std::string_view name)
{
    const std::string runtime = win32::environment("KSS_RUNTIME_DIR");
    if (runtime.empty())
        return std::string(name);
    const size_t slash = name.rfind('\\');
    std::string privateName = "Local\\kss_";
    for (char c : runtime)
        privateName += c == '\\' || c == '/' || c == ':' ? '_' : c;
    privateName += '_';
    privateName += name.substr(slash == std::string_view::npos ? 0 : slash + 1);
    return privateName;
}

bool plainName(std::string_view name)
{
    const size_t slash = name.rfind('\\');
    const std::string_view last = name.substr(slash == std::string_view::npos ? 0 : slash + 1);
    return !last.empty() && last.find('/') == std::string_view::npos && last.find('\0') == std::string_view::npos;
}

} // namespace

InstanceLock::~InstanceLock() { release(); }

bool InstanceLock::fail(std::string text)
{
    const uint32_t error = GetLastError();
    failure_ = std::move(text);
    SetLastError(error);
    return false;
}

bool InstanceLock::acquire(std::string_view name)
{
    release();
    failure_.clear();
    holder_ = 0;
    if (!plainName(name)) {
        path_ = std::string(name);
        SetLastError(ERROR_INVALID_NAME);
        return fail("the instance mutex name \"" + path_ + "\" is not a plain name");
    }
    path_ = objectName(name);
    const std::wstring wide = win32::wideFromUtf8(path_);
    HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
    if (!h) {
        const uint32_t error = GetLastError();
        SetLastError(error);
        return fail("the instance mutex \"" + path_ + "\" cannot be made (error " + std::to_string(error) + ")");
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        SetLastError(ERROR_ALREADY_EXISTS);
        return fail("the instance mutex \"" + path_ + "\" is held by another process");
    }
    fd_ = win32::handleToInt(h);
    return true;
}

bool InstanceLock::heldByAnother(std::string_view name, long* holder)
{
    if (holder)
        *holder = 0;
    const std::wstring wide = win32::wideFromUtf8(objectName(name));
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide.c_str());
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;   // there, but not ours to open
    CloseHandle(h);
    return true;
}

void InstanceLock::release()
{
    if (fd_ >= 0) {
        CloseHandle(win32::intToHandle(fd_));
        fd_ = -1;
    }
}

} // namespace platform
