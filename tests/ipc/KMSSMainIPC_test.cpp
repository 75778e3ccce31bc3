// The endpoint's start and stop from every thread that may ask for them:
// twice in a row from the owner, and from the service thread itself (a
// client's request that starts or stops the manager that owns the server).
#include "ipc/KMSSMainSvr.h"

#include "tests/TestEnv.h"
#include "tests/ipc/IpcDoubles.h"

#include <gtest/gtest.h>

#include <future>

using namespace kss;
using namespace kss::test;

namespace {

// A manager whose start and stop reach back into its own pipe server, as
// the real one does.
class SelfStartingManager : public RecordingManager {
public:
    KMSSMainSvr* server = nullptr;
    void start() override
    {
        RecordingManager::start();
        server->start();
    }
    void stop() override
    {
        RecordingManager::stop();
        server->stop();
    }
};

TEST(KMSSMainIPC, StartTwiceInARowKeepsOneThreadAndStopEndsIt)
{
    TempEnv env;
    RecordingManager manager;
    // A thread that was made but has not yet noted its id is running too: a
    // second start must not take it for an ended one and wait for it.
    for (int i = 0; i < 200; ++i) {
        KMSSMainSvr server(manager);
        auto done = std::async(std::launch::async, [&] {
            server.start();
            server.start();
            bool running = server.running();
            server.stop();
            server.stop();
            return running && !server.running();
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << i;
        ASSERT_TRUE(done.get()) << "round " << i;
    }
}

TEST(KMSSMainIPC, StartAndStopAskedOnTheServiceThreadDoNotWaitForIt)
{
    TempEnv env;
    SelfStartingManager manager;
    KMSSMainSvr server(manager);
    manager.server = &server;
    server.start();
    const std::string socket = env.path("run/KSSService_Server");
    ASSERT_TRUE(pollUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }));

    // Start from its own thread: answered at once, and the server goes on.
    auto reply = rawTransact(socket, le32s(OP_START));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 0u);
    ASSERT_TRUE(rawTransact(socket, le32s(OP_RETRY_REGISTRATION)));
    EXPECT_EQ(manager.count("retryRegistration"), 1u);

    // Stop from its own thread: answered, then the loop ends and the pipe goes.
    reply = rawTransact(socket, le32s(OP_STOP));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 0u);
    ASSERT_TRUE(pollUntil([&] { return !server.running(); }));
    EXPECT_NE(::access(socket.c_str(), F_OK), 0);

    // The owner starts it again.
    server.start();
    ASSERT_TRUE(pollUntil([&] { return ::access(socket.c_str(), F_OK) == 0; }));
    ASSERT_TRUE(rawTransact(socket, le32s(OP_RETRY_REGISTRATION)));
    EXPECT_EQ(manager.count("retryRegistration"), 2u);
    server.stop();
}

} // namespace
