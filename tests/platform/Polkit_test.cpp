// The polkit check against a mocked authority on a private bus.
#include "platform/Polkit.h"

#include "tests/TestEnv.h"
#include "tests/support/PrivateBus.h"

#include <unistd.h>

namespace {

using platform::PolkitAnswer;
using platform::checkAuthorization;

// Bus name and object path of the polkit authority, and the interface the mock takes its control
// calls on.
const char* const AUTHORITY = "org.freedesktop.PolicyKit1";
const char* const AUTHORITY_PATH = "/org/freedesktop/PolicyKit1/Authority";
const char* const MOCK_IFACE = "org.freedesktop.DBus.Mock";

// Checks this process's own pid and uid with two fixed details, so in every test only the
// authority's state changes the answer.
PolkitAnswer checkSelf(const std::string& action)
{
    return checkAuthorization(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getuid()), action,
                              {{"unit", "KSSController.service"}, {"verb", "start"}});
}

TEST(PolkitTest, NoBusMeansNoAuthority)
{
    // Points the system bus at a path where nothing listens; without a bus the answer is
    // NoAuthority, not a refusal.
    kss::test::TempEnv env;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + env.path("no-such-bus")).c_str(), 1);
    EXPECT_EQ(checkSelf("com.kavex.kssc.configure"), PolkitAnswer::NoAuthority);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(PolkitTest, BusWithoutAuthorityMeansNoAuthority)
{
    kss::test::TempEnv env;
    // A private bus on which nobody owns the authority's name.
    kss::test::PrivateBus bus(env.dir());
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(checkSelf("com.kavex.kssc.configure"), PolkitAnswer::NoAuthority);
}

TEST(PolkitTest, AuthorityDecidesPerAction)
{
    kss::test::TempEnv env;
    kss::test::PrivateBus bus(env.dir());
    ASSERT_TRUE(bus.ok()) << bus.error();
    ASSERT_TRUE(bus.startMock("polkitd", AUTHORITY));

    // The mock refuses everything until told otherwise.
    EXPECT_EQ(checkSelf("com.kavex.kssc.configure"), PolkitAnswer::NotAuthorized);

    // SetAllowed takes an array of strings ("as" with one element here); only the listed action
    // becomes Authorized, and any other is still refused.
    ASSERT_TRUE(bus.call({AUTHORITY, AUTHORITY_PATH, MOCK_IFACE, "SetAllowed", "as", "1", "com.kavex.kssc.configure"}));
    EXPECT_EQ(checkSelf("com.kavex.kssc.configure"), PolkitAnswer::Authorized);
    EXPECT_EQ(checkSelf("org.freedesktop.systemd1.manage-units"), PolkitAnswer::NotAuthorized);
}

TEST(PolkitTest, AuthorityThatNeverAnswersIsNoAuthority)
{
    kss::test::TempEnv env;
    kss::test::PrivateBus bus(env.dir());
    ASSERT_TRUE(bus.ok()) << bus.error();
    ASSERT_TRUE(bus.startMock("polkitd", AUTHORITY));
    ASSERT_TRUE(bus.call({AUTHORITY, AUTHORITY_PATH, MOCK_IFACE, "SetAllowed", "as", "1", "com.kavex.kssc.configure"}));
    // The action was allowed first, so NoAuthority here can only come from the hang, not from a
    // refusal.
    ASSERT_TRUE(bus.call({AUTHORITY, AUTHORITY_PATH, MOCK_IFACE, "SimulateHang", "b", "true"}));

    // A wedged authority must not hold the caller: the check gives up.
    EXPECT_EQ(checkSelf("com.kavex.kssc.configure"), PolkitAnswer::NoAuthority);
}

} // namespace
