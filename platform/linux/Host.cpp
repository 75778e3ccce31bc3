// Host facts from the interface list (getifaddrs), gethostname and
// /proc/self/exe; the process's limit on open descriptors.
#include "platform/Host.h"

#include "platform/Text.h"
#include "platform/linux/Syscalls.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/eventfd.h>

#include <climits>
#include <vector>

namespace platform {

namespace {

// The interface list for the life of the object; empty when it cannot be read.
class InterfaceList {
public:
    // On failure the list is reset to null, so forEach visits nothing and the destructor frees
    // nothing.
    InterfaceList()
    {
        if (sys().getifaddrs(&list_) != 0) {
            recordFailure("getifaddrs", errno);
            list_ = nullptr;
        }
    }
    ~InterfaceList()
    {
        if (list_)
            sys().freeifaddrs(list_);
    }
    // Copying is refused because two copies would free the same list twice.
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    // Visits entries in order until `visit` answers true.
    template <typename Visit>
    void forEach(Visit&& visit) const
    {
        for (const ifaddrs* entry = list_; entry; entry = entry->ifa_next)
            if (visit(*entry))
                return;
    }

private:
    ifaddrs* list_ = nullptr;
};

bool isLoopback(const ifaddrs& entry) { return (entry.ifa_flags & IFF_LOOPBACK) != 0; }

bool hasNetworkAddress(const ifaddrs& entry)
{
    return entry.ifa_addr && (entry.ifa_addr->sa_family == AF_INET || entry.ifa_addr->sa_family == AF_INET6);
}

} // namespace

bool isNetworkAlive()
{
    bool alive = false;
    InterfaceList interfaces;
    // The lambda's answer both sets `alive` and stops the walk, so `alive` ends true only when the
    // walk stopped at a qualifying entry; an empty or unreadable list leaves it false.
    interfaces.forEach([&](const ifaddrs& entry) {
        const unsigned upAndRunning = IFF_UP | IFF_RUNNING;
        alive = !isLoopback(entry) && (entry.ifa_flags & upAndRunning) == upAndRunning && hasNetworkAddress(entry);
        return alive;
    });
    return alive;
}

bool hostName(std::u16string& out)
{
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the last byte always stays a terminator
    // even if the name is cut off.
    if (sys().gethostname(name, sizeof name - 1) != 0) {
        recordFailure("gethostname", errno);
        return false;
    }
    out = fromUtf8(name);
    return true;
}

bool hostIPv4(std::u16string& out)
{
    bool found = false;
    InterfaceList interfaces;
    // Takes the first IPv4 entry in list order that is up and not loopback; unlike isNetworkAlive,
    // IFF_RUNNING is not required. When nothing matches, `out` is left untouched.
    interfaces.forEach([&](const ifaddrs& entry) {
        if (isLoopback(entry) || !(entry.ifa_flags & IFF_UP) || !entry.ifa_addr || entry.ifa_addr->sa_family != AF_INET)
            return false;
        char dotted[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted))
            return false;
        out = widen(dotted);
        found = true;
        return true;
    });
    return found;
}

std::string executablePath()
{
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        // readlink writes no terminator. A result shorter than the buffer proves the whole name
        // fit.
        ssize_t n = sys().readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            recordFailure("readlink", errno);
            return {};
        }
        // A full buffer may mean a cut-off name: try again with more room.
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        // The buffer doubles from PATH_MAX (4096 → 8192 → …) and the search gives up with an empty
        // string once it has reached 1 MiB.
        if (buf.size() >= 1u << 20)
            return {};
        buf.resize(buf.size() * 2);
    }
}

uint64_t openFileLimit()
{
    rlimit limit{};
    if (sys().getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        recordFailure("getrlimit", errno);
        return 0;
    }
    // Zero means the limit could not be read, and UINT64_MAX means there is no limit.
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t raiseOpenFileLimit()
{
    rlimit limit{};
    if (sys().getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        recordFailure("getrlimit", errno);
        return 0;
    }
    // Only the soft limit is raised, up to the hard limit, which needs no privilege. The hard
    // limit itself is left alone.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (sys().setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            recordFailure("setrlimit", errno);   // the old limit stays; the caller reads it from the answer
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

bool outOfDescriptors()
{
    // The cheapest descriptor there is, and no file system involved.
    int fd = sys().eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) {
        sys().close(fd);
        return false;
    }
    // EMFILE is this process's limit and ENFILE is the system's; any other failure is not counted
    // as a shortage.
    return errno == EMFILE || errno == ENFILE;
}

std::string descriptorShortageText()
{
    const uint64_t limit = openFileLimit();
    std::string text = "too many open files";
    // A failed read (0) or an unlimited value names no count. With a limit of 1024 the text reads
    // "too many open files: the process may hold 1024 descriptors".
    if (limit != 0 && limit != UINT64_MAX)
        text += ": the process may hold " + std::to_string(limit) + " descriptors";
    return text;
}

} // namespace platform
