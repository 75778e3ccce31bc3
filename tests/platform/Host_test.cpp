// Host facts: network alive and the host's IPv4 address from fake interface
// lists, the host name and the program's path, and their failures.
#include "platform/Host.h"

#include "platform/Text.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <ostream>
#include <vector>

using namespace platform;

namespace {

struct Interface {
    const char* name;
    unsigned flags;
    // Family 0 makes the fake leave ifa_addr null.
    int family;            // AF_INET, AF_INET6, AF_PACKET, or 0 for no address
    const char* address;   // for AF_INET and AF_INET6
};

// An interface counts as alive only with both flags, as the UpNotRunning case shows.
constexpr unsigned UP_RUNNING = IFF_UP | IFF_RUNNING;

// A linked interface list as getifaddrs makes it, built from rows.
class FakeInterfaces {
public:
    explicit FakeInterfaces(const std::vector<Interface>& rows)
    {
        // entries_ is sized before any links are taken, so it never reallocates and the ifa_next
        // pointers stay valid.
        entries_.resize(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            ifaddrs& e = entries_[i];
            e.ifa_name = const_cast<char*>(rows[i].name);
            e.ifa_flags = rows[i].flags;
            e.ifa_next = i + 1 < rows.size() ? &entries_[i + 1] : nullptr;
            // A deque keeps existing elements in place on emplace_back, so the ifa_addr pointers
            // into it stay valid as rows are added.
            sockaddr_storage& a = addresses_.emplace_back();
            a.ss_family = static_cast<sa_family_t>(rows[i].family);
            if (rows[i].family == AF_INET)
                inet_pton(AF_INET, rows[i].address, &reinterpret_cast<sockaddr_in&>(a).sin_addr);
            else if (rows[i].family == AF_INET6)
                inet_pton(AF_INET6, rows[i].address, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr);
            e.ifa_addr = rows[i].family ? reinterpret_cast<sockaddr*>(&a) : nullptr;
        }
        // The static getifaddrs and freeifaddrs reach the fake through this pointer, so only one
        // FakeInterfaces may exist at a time.
        current_ = this;
    }
    ~FakeInterfaces() { current_ = nullptr; }

    static int getifaddrs(ifaddrs** list)
    {
        *list = current_->entries_.empty() ? nullptr : current_->entries_.data();
        ++current_->handedOut_;
        return 0;
    }
    static void freeifaddrs(ifaddrs* list)
    {
        // The code under test must free exactly the head it received.
        EXPECT_EQ(list, current_->entries_.empty() ? nullptr : current_->entries_.data());
        ++current_->freed_;
    }

    int handedOut() const { return handedOut_; }
    int freed() const { return freed_; }

private:
    std::vector<ifaddrs> entries_;
    std::deque<sockaddr_storage> addresses_;   // stable addresses
    int handedOut_ = 0;
    int freed_ = 0;
    static inline FakeInterfaces* current_ = nullptr;
};

struct NetworkCase {
    const char* name;
    std::vector<Interface> interfaces;
    bool alive;
    const char* ipv4;   // null: none
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class Network : public ::testing::TestWithParam<NetworkCase> {
protected:
    kss::test::TempEnv env_;
};

TEST_P(Network, AliveAndIPv4FromTheInterfaceList)
{
    const NetworkCase& c = GetParam();
    FakeInterfaces fake(c.interfaces);
    // Both calls are routed to the fake for this scope, so the results come only from the case's
    // rows.
    ScopedSyscall<&Syscalls::getifaddrs> list(&FakeInterfaces::getifaddrs);
    ScopedSyscall<&Syscalls::freeifaddrs> release(&FakeInterfaces::freeifaddrs);

    EXPECT_EQ(isNetworkAlive(), c.alive);
    std::u16string address = u"unchanged";
    // On failure the address must be left untouched, which the "unchanged" sentinel checks.
    EXPECT_EQ(hostIPv4(address), c.ipv4 != nullptr);
    EXPECT_EQ(address, c.ipv4 ? widen(c.ipv4) : u"unchanged");
    // No list is leaked, however the walk ended (a freed empty list is fine too).
    EXPECT_EQ(fake.freed(), c.interfaces.empty() ? 0 : fake.handedOut());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Network,
    ::testing::Values(
        NetworkCase{"Empty", {}, false, nullptr},
        NetworkCase{"LoopbackOnly", {{"lo", UP_RUNNING | IFF_LOOPBACK, AF_INET, "127.0.0.1"}, {"lo", UP_RUNNING | IFF_LOOPBACK, AF_INET6, "::1"}}, false, nullptr},
        NetworkCase{"WiredIPv4", {{"lo", UP_RUNNING | IFF_LOOPBACK, AF_INET, "127.0.0.1"}, {"eth0", UP_RUNNING, AF_INET, "10.0.0.5"}}, true, "10.0.0.5"},
        NetworkCase{"IPv6Only", {{"lo", UP_RUNNING | IFF_LOOPBACK, AF_INET, "127.0.0.1"}, {"eth0", UP_RUNNING, AF_INET6, "2001:db8::5"}}, true, nullptr},
        NetworkCase{"InterfaceDown", {{"eth0", 0, AF_INET, "10.0.0.5"}}, false, nullptr},
        // Up without carrier: not alive, but its address is still the host's.
        NetworkCase{"UpNotRunning", {{"eth0", IFF_UP, AF_INET, "10.0.0.5"}}, false, "10.0.0.5"},
        NetworkCase{"LinkLayerEntryOnly", {{"eth0", UP_RUNNING, AF_PACKET, nullptr}}, false, nullptr},
        NetworkCase{"EntryWithoutAddress", {{"tun0", UP_RUNNING, 0, nullptr}, {"eth0", UP_RUNNING, AF_INET6, "fe80::1"}}, true, nullptr},
        NetworkCase{"FirstUpIPv4Wins",
                    {{"lo", UP_RUNNING | IFF_LOOPBACK, AF_INET, "127.0.0.1"},
                     {"eth0", 0, AF_INET, "10.0.0.9"},
                     {"eth1", UP_RUNNING, AF_PACKET, nullptr},
                     {"eth1", UP_RUNNING, AF_INET6, "2001:db8::7"},
                     {"wlan0", UP_RUNNING, AF_INET, "192.168.1.20"},
                     {"eth2", UP_RUNNING, AF_INET, "172.16.0.1"}},
                    true, "192.168.1.20"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostFacts, UnreadableInterfaceListMeansNoNetwork)
{
    kss::test::TempEnv env;
    // The first getifaddrs call fails with ENOMEM; both queries must treat that as no network.
    FailNth<&Syscalls::getifaddrs> fail(1, ENOMEM, 0);
    EXPECT_FALSE(isNetworkAlive());
    std::u16string address;
    EXPECT_FALSE(hostIPv4(address));
    // ENOMEM is reported as ERROR_NOT_ENOUGH_MEMORY, and the failed call is recorded by name.
    EXPECT_EQ(getLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(lastSysFailure().call, "getifaddrs");
}

TEST(HostFacts, HostNameIsTheSystemsName)
{
    kss::test::TempEnv env;
    char expected[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and one byte is held back, so the name is terminated even if it is cut
    // short.
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    std::u16string name;
    ASSERT_TRUE(hostName(name));
    EXPECT_EQ(name, fromUtf8(expected));

    // EFAULT from gethostname is reported as ERROR_NOACCESS.
    FailNth<&Syscalls::gethostname> fail(1, EFAULT);
    EXPECT_FALSE(hostName(name));
    EXPECT_EQ(getLastError(), ERROR_NOACCESS);
}

// Answers a link text longer than the first buffer the layer offers.
std::string gLongLink;
// Like readlink, it copies at most size bytes without a terminator; a result equal to size is how
// a caller learns its buffer may have been too small.
ssize_t longReadlink(const char*, char* buf, size_t size)
{
    size_t n = std::min(size, gLongLink.size());
    std::memcpy(buf, gLongLink.data(), n);
    return static_cast<ssize_t>(n);
}

TEST(HostFacts, ExecutablePath)
{
    kss::test::TempEnv env;
    std::string path = executablePath();
    EXPECT_EQ(path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(path.front(), '/');

    // PATH_MAX + 501 characters, so executablePath must grow its buffer and retry until the whole
    // link fits.
    gLongLink = "/" + std::string(PATH_MAX + 500, 'x');
    {
        ScopedSyscall<&Syscalls::readlink> longLink(&longReadlink);
        EXPECT_EQ(executablePath(), gLongLink);
    }
    {
        FailNth<&Syscalls::readlink> fail(1, ENOENT);
        // A failed readlink gives an empty path, with ENOENT reported as ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(executablePath(), "");
        EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    }
}

// ---- the limit on open descriptors ----

// Restores the process's real limit when a test is done with it.
class SavedFileLimit {
public:
    // The destructor writes back the limit saved here, even when an ASSERT ends the test early.
    SavedFileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~SavedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
};

TEST(OpenFileLimit, RaisedToTheHardLimit)
{
    SavedFileLimit keep;
    const rlimit& real = keep.saved();
    ASSERT_NE(real.rlim_max, RLIM_INFINITY) << "a test machine with no hard limit cannot show the raise";
    rlimit low = real;
    // Drops the soft limit to 64, or to the hard limit if that is lower, so there is room to raise
    // it.
    low.rlim_cur = std::min<rlim_t>(64, real.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(openFileLimit(), low.rlim_cur);

    // The raise moves the soft limit up to the hard one and returns the new value.
    EXPECT_EQ(raiseOpenFileLimit(), real.rlim_max);
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, real.rlim_max);
    EXPECT_EQ(now.rlim_max, real.rlim_max);
    // Already at the hard limit: nothing to change.
    EXPECT_EQ(raiseOpenFileLimit(), real.rlim_max);
}

TEST(OpenFileLimit, FailuresKeepTheLimitThere)
{
    SavedFileLimit keep;
    rlimit low = keep.saved();
    low.rlim_cur = std::min<rlim_t>(64, low.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    {
        // A refused setrlimit leaves the soft limit at 64, and that is what gets returned.
        FailNth<&Syscalls::setrlimit> fail(1, EPERM);
        EXPECT_EQ(raiseOpenFileLimit(), low.rlim_cur);
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        EXPECT_STREQ(lastSysFailure().call, "setrlimit");
    }
    {
        FailNth<&Syscalls::getrlimit> fail(1, EFAULT, 0);
        // If the limit cannot be read, both functions return 0.
        EXPECT_EQ(raiseOpenFileLimit(), 0u);
        EXPECT_EQ(openFileLimit(), 0u);
    }
    // After the injected failures the soft limit is still the lowered one, since nothing changed
    // it.
    EXPECT_EQ(openFileLimit(), low.rlim_cur);
}

TEST(OpenFileLimit, RunningOutIsToldApartFromOtherFailures)
{
    EXPECT_FALSE(outOfDescriptors());
    // Injected EMFILE and ENFILE from eventfd both count as running out; ENOMEM below does not.
    for (int err : {EMFILE, ENFILE}) {
        FailNth<&Syscalls::eventfd> fail(1, err);
        EXPECT_TRUE(outOfDescriptors()) << err;
    }
    {
        FailNth<&Syscalls::eventfd> fail(1, ENOMEM);
        EXPECT_FALSE(outOfDescriptors());
    }

    // The real thing: a limit at the lowest free descriptor number, so the
    // next descriptor is one too many.
    SavedFileLimit keep;
    // dup returns the lowest free descriptor number, which is then freed again. Setting the soft
    // limit to that number makes the next descriptor one too many: if 0 to 5 are open, dup gives
    // 6, and with a limit of 6 the next open fails.
    const int open = ::dup(0);
    ASSERT_GE(open, 0);
    ::close(open);
    rlimit tight = keep.saved();
    tight.rlim_cur = static_cast<rlim_t>(open);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    EXPECT_TRUE(outOfDescriptors());
    // The message names the limit that was just set.
    EXPECT_EQ(descriptorShortageText(), "too many open files: the process may hold " + std::to_string(open) +
                                            " descriptors");
}

} // namespace
