// The manager's operations without stations: the event ring, listeners,
// settings, the server URL and the log path.
#include "manager/KMSSMain.h"

#include "config/Err.h"
#include "config/Reg.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace kss;

namespace {

// Options shared by every test in this file, passed to each manager by address.
constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};

class ManagerTest : public ::testing::Test {
protected:
    test::TempEnv env;
    // Declared after env, so the manager is built once the temporary environment exists and is
    // destroyed before it.
    std::unique_ptr<KMSSMain> manager = std::make_unique<KMSSMain>(&kServiceOptions);
};

} // namespace

// Sequence numbers start at 1 and event i gets seq i+1 and code i. After 1500 events a ring of
// 1024 keeps seq 1500-1024+1 = 477 through 1500, so seq 477 carries code 476.
TEST_F(ManagerTest, RingKeepsTheLast1024Events)
{
    for (int i = 0; i < 1500; ++i)
        manager->notify(1, 0, EVENT_PLUG_CHANGED, static_cast<uint32_t>(i), 0, nullptr);

    ManagerEvent e{};
    // Seq 0 is never issued, so it is never found.
    EXPECT_FALSE(manager->getEvent(0, e));
    EXPECT_FALSE(manager->getEvent(476, e));
    ASSERT_TRUE(manager->getEvent(477, e));
    EXPECT_EQ(e.seq, 477u);
    EXPECT_EQ(e.code, 476u);
    ASSERT_TRUE(manager->getEvent(1500, e));
    EXPECT_EQ(e.seq, 1500u);
    // A sequence number not yet issued is not found either.
    EXPECT_FALSE(manager->getEvent(1501, e));
}

// Text length is given in bytes and stored up to 64 bytes. An event carrying text has its code
// cleared, while an event without text keeps its code.
TEST_F(ManagerTest, EventTextIsCappedAndClearsTheCode)
{
    // 35 characters, 'a' to 'z' then 'a' to 'i', so 70 bytes, which is past the 64-byte cap.
    char16_t text[35];
    for (int i = 0; i < 35; ++i)
        text[i] = static_cast<char16_t>(u'a' + i % 26);
    manager->notify(3, 2, EVENT_KEY_SYNCING, 1234, 70, text);
    manager->notify(3, 0, EVENT_STATION_ERROR, 5, 0, nullptr);

    ManagerEvent e{};
    ASSERT_TRUE(manager->getEvent(1, e));
    EXPECT_EQ(e.textBytes, 64u);
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(e.stationId, 3);
    EXPECT_EQ(e.plug, 2u);
    EXPECT_EQ(std::memcmp(e.text, text, 64), 0);
    ASSERT_TRUE(manager->getEvent(2, e));
    EXPECT_EQ(e.textBytes, 0u);
    EXPECT_EQ(e.code, 5u);
}

TEST_F(ManagerTest, ListenersGetEventsAndGoneOnesAreDropped)
{
    // Without a pipe server (noclients), so a remote listener has no way to
    // be reached.
    static constexpr ManagerOptions kNoClients{1, 1, 1, 0, 1, 1};
    // The first manager is destroyed before the second is built, so only one manager exists at a
    // time.
    manager.reset();
    manager = std::make_unique<KMSSMain>(&kNoClients);
    ASSERT_EQ(manager->pipeServer(), nullptr);
    platform::MessageTarget stays;
    auto goes = std::make_unique<platform::MessageTarget>();
    // Taken now, because the target cannot be asked for its id once it is destroyed.
    uint32_t goneId = goes->id();

    EXPECT_TRUE(manager->addListener(stays.id(), false));
    EXPECT_FALSE(manager->addListener(stays.id(), false));   // known already; no replay
    EXPECT_TRUE(manager->addListener(goneId, false));
    EXPECT_TRUE(manager->addListener(777777, true));          // remote, but there is no pipe server
    goes.reset();

    // The first event of this manager, so its sequence number, posted as lParam, is 1.
    manager->notify(0, 0, EVENT_LINK_ENDED, 0, 0, nullptr);
    platform::Message m{};
    ASSERT_TRUE(stays.peek(m));
    EXPECT_EQ(m.message, WM_MANAGER_EVENT);
    EXPECT_EQ(m.wParam, EVENT_LINK_ENDED);
    EXPECT_EQ(m.lParam, 1);
    // One event gives one message to the remaining listener.
    EXPECT_FALSE(stays.peek(m));

    // The gone and the remote listener were removed by that first event.
    EXPECT_FALSE(manager->removeListener(goneId));
    EXPECT_FALSE(manager->removeListener(777777));
    EXPECT_TRUE(manager->removeListener(stays.id()));
}

// The retry period reads 120 by default. A value below the minimum is raised to 60 rather than
// refused.
TEST_F(ManagerTest, SettingsDefaultsMinimumsAndTextValues)
{
    uint32_t v = 0;
    EXPECT_TRUE(manager->getSetting(RV_REG_RETRY_PERIOD, v));
    EXPECT_EQ(v, 120u);
    EXPECT_TRUE(manager->setSetting(RV_REG_RETRY_PERIOD, 10));
    EXPECT_TRUE(manager->getSetting(RV_REG_RETRY_PERIOD, v));
    EXPECT_EQ(v, 60u);
    // Per-station values need a sub-key: the read fails.
    EXPECT_FALSE(manager->getSetting(RV_LOCATION, v));
    // An id with no setting behind it fails as well.
    EXPECT_FALSE(manager->getSetting(12, v));
}

TEST_F(ManagerTest, ServerUrlRoundTripAndDelete)
{
    // With no URL stored, every read fails, and so do a zero size and a null buffer.
    char16_t buf[100];
    EXPECT_FALSE(manager->getServerURL(buf, 0));
    EXPECT_FALSE(manager->getServerURL(nullptr, 100));
    EXPECT_FALSE(manager->getServerURL(buf, 100));

    EXPECT_TRUE(manager->setServerURL(u"https://sync.example:8443"));
    ASSERT_TRUE(manager->getServerURL(buf, 100));
    EXPECT_EQ(std::u16string(buf), u"https://sync.example:8443");

    // Setting a null URL deletes it, so the read fails again.
    EXPECT_TRUE(manager->setServerURL(nullptr));
    EXPECT_FALSE(manager->getServerURL(buf, 100));
}

TEST_F(ManagerTest, LogFilePathFitsOrFails)
{
    // The size is counted in char16_t and includes the terminator. An empty path fails the read
    // but still leaves an empty string in the buffer.
    char16_t buf[64];
    ASSERT_TRUE(Log::setPath(u""));
    EXPECT_FALSE(manager->getLogFilePath(buf, 64));
    EXPECT_EQ(buf[0], 0);

    ASSERT_TRUE(Log::setPath(u"/tmp/x.log"));   // never written: no line is logged here
    // "/tmp/x.log" is 10 characters, so 11 fits and 10 fails.
    EXPECT_TRUE(manager->getLogFilePath(buf, 11));
    EXPECT_EQ(std::u16string(buf), u"/tmp/x.log");
    EXPECT_FALSE(manager->getLogFilePath(buf, 10));
    EXPECT_FALSE(manager->getLogFilePath(buf, 0));
    Log::setPath(u"");
}

TEST_F(ManagerTest, OneManagerPointerPerProcess)
{
    // instance() points at the live manager and is cleared when that manager is destroyed.
    EXPECT_EQ(KMSSMain::instance(), manager.get());
    manager.reset();
    EXPECT_EQ(KMSSMain::instance(), nullptr);
}
