// Error numbers on Windows are the system's own: the last error is the
// thread's GetLastError, and texts come from FormatMessage (the system's
// message table, winhttp.dll's for the HTTP transport range), else from the
// layer's table (Wine has no text for some numbers, nor winhttp.dll's table).
#include "platform/WinError.h"

#include "platform/ErrorTexts.h"

#include "platform/win32/Win32.h"

#include <string>

namespace platform {

namespace {

thread_local std::string tLastFailure;   // this thread's own

std::optional<std::string> formatMessage(DWORD flags, HMODULE module, uint32_t code)
{
    wchar_t* buffer = nullptr;
    const DWORD saved = GetLastError();
    DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buffer), 0,
                             nullptr);
    if (n == 0) {
        // No English text: whatever language the system has.
        n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module, code, 0,
                           reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    }
    SetLastError(saved);   // asking for a text must not change the error being reported
    if (n == 0 || buffer == nullptr)
        return std::nullopt;
    std::string text = win32::utf8FromWide(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

// winhttp.dll holds the texts of 12000-12999; loaded once as data only.
HMODULE winHttpMessages()
{
    static HMODULE module = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    return module;
}

} // namespace

uint32_t getLastError() { return GetLastError(); }
void setLastError(uint32_t code) { SetLastError(code); }

std::optional<std::string> systemErrorText(uint32_t code)
{
    if (code >= 12000 && code <= 12999)
        return std::nullopt;
    if (auto text = formatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code))
        return text;
    return layerSystemErrorText(code);
}

std::optional<std::string> httpErrorText(uint32_t code)
{
    if (code < 12000 || code > 12999)
        return std::nullopt;
    if (HMODULE module = winHttpMessages())
        if (auto text = formatMessage(FORMAT_MESSAGE_FROM_HMODULE, module, code))
            return text;
    return layerHttpErrorText(code);
}

namespace win32 {

std::wstring wideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string utf8FromWide(const wchar_t* text, size_t length)
{
    if (length == 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

uint32_t recordFailure(const char* call, uint32_t error)
{
    tLastFailure = std::string(call) + ": " + std::to_string(error);
    SetLastError(error);
    return error;
}

std::string lastFailure() { return tLastFailure; }

} // namespace win32

} // namespace platform
