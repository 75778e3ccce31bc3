// Facts about the host on Windows: adapters from GetAdaptersAddresses, the
// computer's DNS name, the program's path. Kernel handles have no small
// per-process limit like Linux's descriptors, so the limits here are fixed.
#include "platform/Host.h"

#include "platform/Text.h"
#include "platform/win32/Win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

namespace platform {

namespace {

// The handle table of a process holds about 16 million entries.
constexpr uint64_t kHandleLimit = 16u << 20;

// Calls f for each adapter that is up and not a loopback one, until it
// answers true. False when the list cannot be read.
template <typename F>
bool forEachLiveAdapter(ULONG family, F&& f)
{
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(family, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) {
        win32::recordFailure("GetAdaptersAddresses", rc);
        return false;
    }
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp)
            continue;
        if (f(*a))
            return true;
    }
    return true;
}

} // namespace

bool isNetworkAlive()
{
    bool alive = false;
    forEachLiveAdapter(AF_UNSPEC, [&](const IP_ADAPTER_ADDRESSES& a) {
        alive = a.FirstUnicastAddress != nullptr;
        return alive;
    });
    return alive;
}

bool hostName(std::u16string& out)
{
    wchar_t buffer[256];
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) {
        win32::recordFailure("GetComputerNameEx");
        return false;
    }
    out.assign(reinterpret_cast<const char16_t*>(buffer), size);
    return true;
}

bool hostIPv4(std::u16string& out)
{
    bool found = false;
    forEachLiveAdapter(AF_INET, [&](const IP_ADAPTER_ADDRESSES& a) {
        for (auto* u = a.FirstUnicastAddress; u; u = u->Next) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            if (in->sin_family != AF_INET || (ntohl(in->sin_addr.s_addr) >> 24) == 127)
                continue;
            const unsigned long v = ntohl(in->sin_addr.s_addr);
            const std::string text = std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
                                     std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
            out = widen(text);
            found = true;
            return true;
        }
        return false;
    });
    return found;
}

std::string executablePath()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size())
            return win32::utf8FromWide(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

uint64_t raiseOpenFileLimit() { return kHandleLimit; }
uint64_t openFileLimit() { return kHandleLimit; }
bool outOfDescriptors() { return false; }
std::string descriptorShortageText() { return "too many open handles"; }

} // namespace platform
