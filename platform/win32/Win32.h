// What every file of the Win32 implementation needs: the Windows headers,
// and the handle of a kernel object as the int the layer's Waitable speaks.
//
// Include this after the platform headers: <windows.h> defines ERROR_SUCCESS,
// WAIT_TIMEOUT, INFINITE, REG_SZ and their kin as macros with the same values
// as the layer's own constants, so the layer's declarations must come first.
// In these files the unqualified names then are the macros, with equal values.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace platform::win32 {

// Kernel handles carry 32 significant bits (so 32-bit processes can share
// them), and valid ones are small positive numbers; -1 stands for none.
inline int handleToInt(HANDLE h)
{
    return h == nullptr || h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(HandleToLong(h));
}
inline HANDLE intToHandle(int v) { return v < 0 ? nullptr : LongToHandle(v); }

// UTF-8 <-> UTF-16 for the wide API (char16_t and wchar_t are both UTF-16 here).
std::wstring wideFromUtf8(const std::string& text);
std::string utf8FromWide(const wchar_t* text, size_t length);
inline std::string utf8FromWide(const std::wstring& text) { return utf8FromWide(text.data(), text.size()); }

// Records the failing call and the error number it left, for diagnosis, and
// answers that number (the thread's last error is left as the call set it).
uint32_t recordFailure(const char* call, uint32_t error = GetLastError());
// The last call of this thread that failed and its number, as "call: 5".
std::string lastFailure();

// An environment variable as UTF-8; empty when it is not set.
std::string environment(const char* name);

} // namespace platform::win32
