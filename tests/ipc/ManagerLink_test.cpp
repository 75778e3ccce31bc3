// The manager and its pipe server together in this process: remote
// listeners get the manager's events through the pipe, a remote listener
// that is gone is dropped by the server, and a local listener that never
// drains its queue is dropped once the queue is full, so the manager never
// makes it grow without end.
#include "manager/KMSSMain.h"

#include "ipc/KMSSMainCli.h"
#include "ipc/KMSSMainSvr.h"
#include "platform/MessageTarget.h"
#include "tests/TestEnv.h"
#include "tests/ipc/IpcDoubles.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kss;
using namespace kss::test;

namespace {

constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};
constexpr ManagerOptions kNoClients{1, 1, 1, 0, 1, 1};

TEST(ManagerLink, RemoteListenersGetEventsThroughThePipe)
{
    TempEnv env;
    KMSSMain manager(&kServiceOptions);
    ASSERT_NE(manager.pipeServer(), nullptr);
    manager.start();

    platform::MessageTarget window;
    KMSSMainCli cli;
    cli.start();
    ASSERT_TRUE(pollUntil([&] { return cli.addListener(window.id(), true); }));
    manager.notify(7, 2, EVENT_KEY_SYNCING, 0, 30, u"Syncing key...");

    platform::Message m{};
    bool seen = false;
    while (!seen && window.get(m, 60000))
        seen = m.wParam == EVENT_KEY_SYNCING;
    ASSERT_TRUE(seen);
    ManagerEvent e{};
    ASSERT_TRUE(cli.getEvent(static_cast<uint32_t>(m.lParam), e));
    EXPECT_EQ(e.stationId, 7);
    EXPECT_EQ(e.plug, 2u);
    EXPECT_EQ(std::u16string(e.text), u"Syncing key...");

    // The client goes away without a word: its next event unregisters it.
    cli.stop();
    ASSERT_TRUE(pollUntil([&] {
        manager.notify(0, 0, EVENT_STATION_PRESENT, 0, 0, nullptr);
        return manager.addListener(window.id(), false) && manager.removeListener(window.id());
    }));
    manager.stop();
}

TEST(ManagerLink, ANeverDrainingLocalListenerIsDroppedWhenItsQueueIsFull)
{
    TempEnv env;
    KMSSMain manager(&kNoClients);
    platform::MessageTarget stuck, drained;
    ASSERT_TRUE(manager.addListener(stuck.id(), false));
    ASSERT_TRUE(manager.addListener(drained.id(), false));
    const size_t events = platform::MessageTarget::MAX_QUEUED * 2;
    platform::Message m{};
    for (size_t i = 0; i < events; ++i) {
        manager.notify(1, 0, EVENT_PLUG_CHANGED, 0, 0, nullptr);
        while (drained.peek(m)) {
        }
    }
    // The stuck one holds what it could take and no more, and is gone.
    EXPECT_EQ(stuck.pending(), platform::MessageTarget::MAX_QUEUED);
    EXPECT_FALSE(manager.removeListener(stuck.id()));
    EXPECT_TRUE(manager.removeListener(drained.id()));
    EXPECT_EQ(m.lParam, static_cast<int64_t>(events));
}

} // namespace
