// The manager with virtual stations on the simulated transport: stations
// found, registered, removed, re-added and replaced, seen through a local
// listener; and scans that meet sockets which are not stations.
#include "manager/KMSSMain.h"

#include "controller/KMSSController.h"
#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "server/HTTPSClient.h"
#include "tests/TestEnv.h"
#include "tests/support/RegisteringTransport.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

using namespace kss;

namespace {

constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};

using test::makeRegistering;
using test::RegisteringTransport;

// While held, a post of station 1 neither ends nor hears closeHandles: a
// server post that is slow to stop, which keeps that controller's kill from
// finishing.
struct PostHold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool entered = false;
};
PostHold gHold;

class HoldingTransport final : public ServerTransport {
public:
    bool post(HTTPSClient& link, const char16_t* path, uint32_t& errorCode) override
    {
        if (link.stationId() == 1) {
            std::unique_lock l(gHold.mutex);
            if (gHold.held) {
                gHold.entered = true;
                gHold.changed.notify_all();
                gHold.changed.wait(l, [] { return !gHold.held; });
            }
        }
        return registering.post(link, path, errorCode);
    }
    void closeHandles() override {}

private:
    RegisteringTransport registering;
};

std::unique_ptr<ServerTransport> makeHolding() { return std::make_unique<HoldingTransport>(); }

void setHold(bool held)
{
    std::lock_guard l(gHold.mutex);
    gHold.held = held;
    gHold.entered = false;
    gHold.changed.notify_all();
}

bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Seen {
    uint32_t type;
    int32_t stationId;
};

class ManagerStations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Retry delays and time-outs in milliseconds.
        platform::setTimeScale(50);
        setServerTransportFactory(&makeRegistering);
    }
    void TearDown() override
    {
        manager.reset();
        setServerTransportFactory(nullptr);
        platform::setTimeScale(1);
    }

    sim::StationSim& addStation(const std::string& serial)
    {
        sim::Options o;
        o.serial = serial;
        o.dir = env.path("stations");
        stations.push_back(std::make_unique<sim::StationSim>(o));
        EXPECT_EQ(stations.back()->start(), 0u);
        return *stations.back();
    }

    // Drain the listener into `seen`.
    void collect()
    {
        platform::Message m{};
        while (listener.peek(m)) {
            ManagerEvent e{};
            ASSERT_TRUE(manager->getEvent(static_cast<uint32_t>(m.lParam), e));
            EXPECT_EQ(e.type, m.wParam);
            seen.push_back({e.type, e.stationId});
        }
    }

    bool waitFor(uint32_t type, int32_t stationId)
    {
        return pollUntil([&] {
            collect();
            for (auto& s : seen)
                if (s.type == type && s.stationId == stationId)
                    return true;
            return false;
        });
    }

    // Whether `want` occurs in `seen` in this order (other events between).
    bool inOrder(const std::vector<Seen>& want)
    {
        size_t i = 0;
        for (auto& s : seen)
            if (i < want.size() && s.type == want[i].type && s.stationId == want[i].stationId)
                ++i;
        return i == want.size();
    }

    int32_t stateOf(int32_t id)
    {
        StationStatus st{};
        return manager->getStation(id, st, false) ? static_cast<int32_t>(st.state) : -1;
    }

    test::TempEnv env;
    platform::MessageTarget listener;
    std::vector<std::unique_ptr<sim::StationSim>> stations;
    std::unique_ptr<KMSSMain> manager = std::make_unique<KMSSMain>(&kServiceOptions);
    std::vector<Seen> seen;
};

std::string dumpSeen(const std::vector<Seen>& seen)
{
    std::string s;
    for (auto& e : seen)
        s += std::to_string(e.type) + "/" + std::to_string(e.stationId) + " ";
    return s;
}

} // namespace

TEST_F(ManagerStations, AddRemoveReAddReplaceAndReplay)
{
    sim::StationSim& station = addStation("0001");
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();

    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1)) << dumpSeen(seen);
    EXPECT_EQ(stateOf(1), STATE_READY);

    // Unplugged: the controller is killed and stays listed, disconnected.
    station.vanish();
    ASSERT_TRUE(waitFor(EVENT_STATION_REMOVED, 1)) << dumpSeen(seen);
    EXPECT_EQ(stateOf(1), STATE_DISCONNECTED);

    // Plugged in again: a new controller with a new id; once it reports the
    // same station identifier, the old entry is discarded.
    station.appear();
    ASSERT_TRUE(waitFor(EVENT_STATION_REPLACED, 1)) << dumpSeen(seen);
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 2)) << dumpSeen(seen);
    EXPECT_EQ(stateOf(1), -1);

    // A second listener hears of every station there is; the first, which
    // knows them, hears nothing of it.
    platform::MessageTarget second;
    ASSERT_TRUE(manager->addListener(second.id(), false));
    platform::Message m{};
    ASSERT_TRUE(second.get(m, 60000));
    EXPECT_EQ(m.wParam, uint64_t{EVENT_STATION_PRESENT});
    ManagerEvent present{};
    ASSERT_TRUE(manager->getEvent(static_cast<uint32_t>(m.lParam), present));
    EXPECT_EQ(present.stationId, 2);
    EXPECT_FALSE(second.peek(m)) << "one station, one announcement";
    collect();
    for (auto& s : seen)
        EXPECT_NE(s.type, static_cast<uint32_t>(EVENT_STATION_PRESENT)) << dumpSeen(seen);

    EXPECT_TRUE(inOrder({{EVENT_STATION_ADDED, 1},
                         {EVENT_STATION_ATTACHED, 1},
                         {EVENT_STATION_READY, 1},
                         {EVENT_STATION_EXITING, 1},
                         {EVENT_STATION_REMOVED, 1},
                         {EVENT_STATION_ADDED, 2},
                         {EVENT_STATION_REPLACED, 1}}))
        << dumpSeen(seen);

    StationStatus st{};
    EXPECT_TRUE(manager->getStation(0, st, true));
    EXPECT_EQ(st.stationId, 2);
    EXPECT_EQ(st.controllerModel, 2u);
    EXPECT_FALSE(manager->getStation(2, st, true));

    manager->stop();
    collect();
    EXPECT_EQ(seen.back().type, EVENT_LINK_ENDED);
    EXPECT_FALSE(manager->getStation(0, st, true));
}

// A station's new controller reports the station's identifier while the old
// controller of the same station is still being killed (its server post is
// slow to stop): the old one must stay until its kill has finished, and only
// then be replaced.
TEST_F(ManagerStations, ControllerStillBeingKilledIsNotDeletedByItsReplacement)
{
    setServerTransportFactory(&makeHolding);
    struct Release {
        ~Release() { setHold(false); }
    } release;
    const sim::Id shared = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

    sim::Options first;
    first.serial = "0001";
    first.stationId = shared;
    first.dir = env.path("stations");
    stations.push_back(std::make_unique<sim::StationSim>(first));
    sim::StationSim& old = *stations.back();
    ASSERT_EQ(old.start(), 0u);
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1)) << dumpSeen(seen);

    // The same station on a second path, silent for now: its controller
    // cannot learn the identifier yet.
    sim::Options second = first;
    second.serial = "0002";
    stations.push_back(std::make_unique<sim::StationSim>(second));
    sim::StationSim& renewed = *stations.back();
    renewed.setSilent(true);
    ASSERT_EQ(renewed.start(), 0u);
    ASSERT_TRUE(waitFor(EVENT_STATION_ADDED, 2)) << dumpSeen(seen);

    // Station 1's link is caught in a post that will not stop.
    setHold(true);
    manager->retryRegistration();
    {
        std::unique_lock l(gHold.mutex);
        ASSERT_TRUE(gHold.changed.wait_for(l, std::chrono::seconds(30), [] { return gHold.entered; }));
    }

    // Unplugged: the kill passes the worker, then waits for the link.
    old.vanish();
    ASSERT_TRUE(pollUntil([&] { return stateOf(1) == STATE_DISCONNECTED; }));

    // The new controller now reports the same identifier.
    renewed.setSilent(false);
    ASSERT_TRUE(pollUntil([&] {
        StationStatus st{};
        return manager->getStation(2, st, false) && st.plugStates[0] != 0;
    }));
    collect();
    EXPECT_EQ(stateOf(1), STATE_DISCONNECTED) << "deleted while its kill was still running";
    for (auto& e : seen)
        EXPECT_FALSE(e.type == EVENT_STATION_REPLACED && e.stationId == 1) << dumpSeen(seen);

    // The post ends, the kill finishes, and only then does the old entry go.
    setHold(false);
    ASSERT_TRUE(waitFor(EVENT_STATION_REPLACED, 1)) << dumpSeen(seen);
    EXPECT_TRUE(inOrder({{EVENT_STATION_REMOVED, 1}, {EVENT_STATION_REPLACED, 1}})) << dumpSeen(seen);
    EXPECT_EQ(stateOf(1), -1);
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 2)) << dumpSeen(seen);
}

// A client asks the manager to start while it is stopping (its stations
// are still being stopped: a post that will not end holds one): the start
// is answered at once and changes nothing, so the stopped manager stays
// stopped instead of bringing its stations back behind the stop.
TEST_F(ManagerStations, AStartAskedWhileStoppingIsIgnored)
{
    setServerTransportFactory(&makeHolding);
    struct Release {
        ~Release() { setHold(false); }
    } release;
    addStation("0001");
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1)) << dumpSeen(seen);

    setHold(true);
    manager->retryRegistration();
    {
        std::unique_lock l(gHold.mutex);
        ASSERT_TRUE(gHold.changed.wait_for(l, std::chrono::seconds(30), [] { return gHold.entered; }));
    }
    std::thread stopping([&] { manager->stop(); });
    struct Join {
        std::thread& t;
        ~Join() { setHold(false); t.join(); }
    } join{stopping};
    // The manager's own thread has ended (event 12); its stations are being
    // stopped, one of them held by its post.
    ASSERT_TRUE(waitFor(EVENT_LINK_ENDED, 0)) << dumpSeen(seen);

    // Op 0 through the request pipe, whose server runs until the stations are gone.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, env.path("run/KSSService_Server").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char start[4] = {0, 0, 0, 0};
    ASSERT_EQ(::send(fd, start, sizeof start, MSG_NOSIGNAL), 4);
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the start waited for the stop";
    ::close(fd);

    setHold(false);
    stopping.join();
    stopping = std::thread([] {});
    StationStatus st{};
    EXPECT_FALSE(manager->getStation(0, st, true)) << "the stations came back after the stop";
    collect();
    size_t ended = 0;
    for (auto& e : seen)
        ended += e.type == EVENT_LINK_ENDED;
    EXPECT_EQ(ended, 1u) << "the manager's thread ran again";
}

TEST_F(ManagerStations, TwoStationsAtStartGetIdsInOrder)
{
    addStation("0001");
    addStation("0002");
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    ASSERT_TRUE(waitFor(EVENT_STATION_ADDED, 2)) << dumpSeen(seen);
    EXPECT_TRUE(inOrder({{EVENT_STATION_ADDED, 1}, {EVENT_STATION_ADDED, 2}})) << dumpSeen(seen);
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1));
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 2));
}

TEST_F(ManagerStations, SocketsThatAreNotStationsChangeNothing)
{
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();

    // A socket nobody serves, with a station's name: its controller fails to
    // open it and is replaced at every scan, never reaching ready.
    std::string dead = env.path("stations") + "/vid_04d8&pid_a59c&sn_dead";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, dead.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);   // bound, never listening: connections are refused

    // Unrelated sockets do not match the hardware id.
    std::string other = env.path("stations") + "/vid_1234&pid_0001&sn_x";
    int fd2 = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    std::strncpy(addr.sun_path, other.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd2);

    ASSERT_TRUE(waitFor(EVENT_STATION_ERROR, 1)) << dumpSeen(seen);
    StationStatus st{};
    ASSERT_TRUE(manager->getStation(1, st, false));
    EXPECT_NE(st.state, static_cast<uint32_t>(STATE_READY));

    // A real station beside them still works.
    addStation("0003");
    pollUntil([&] {
        collect();
        for (auto& s : seen)
            if (s.type == EVENT_STATION_READY)
                return true;
        return false;
    });
    bool ready = false;
    for (auto& s : seen)
        ready |= s.type == EVENT_STATION_READY;
    EXPECT_TRUE(ready) << dumpSeen(seen);
}

TEST_F(ManagerStations, BurstOfHotPlugsLeavesOneControllerPerStation)
{
    sim::StationSim& station = addStation("0001");
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1));

    for (int i = 0; i < 50; ++i) {
        station.vanish();
        station.appear();
    }
    // Whatever ids the burst used up, exactly one live, ready station remains.
    ASSERT_TRUE(pollUntil([&] {
        int ready = 0, alive = 0;
        StationStatus st{};
        int32_t id = 0;
        while (manager->getStation(id, st, true)) {
            id = st.stationId;
            alive += st.state != STATE_DISCONNECTED;
            ready += st.state == STATE_READY;
        }
        return ready == 1 && alive == 1;
    }));
}

TEST_F(ManagerStations, ResetAndPowerChangesReachEveryStation)
{
    addStation("0001");
    ASSERT_TRUE(manager->addListener(listener.id(), false));
    manager->start();
    ASSERT_TRUE(waitFor(EVENT_STATION_READY, 1)) << dumpSeen(seen);

    // Suspend: registration state network down, so failed registration.
    manager->HandlePowerStateChange(false);
    ASSERT_TRUE(pollUntil([&] {
        StationStatus st{};
        return manager->getStation(1, st, false) && st.state == STATE_FAILED_REG && st.regState == REG_NETWORK_DOWN;
    }));
    // Resume: a registration check follows and the station is ready again.
    // The server link may still be re-arming the periodic check from the
    // first registration when the resume lands (it was reported ready just
    // before); a later resume then wins, so resume until the station is
    // ready, as a user would.
    size_t before = seen.size();
    bool readyAgain = false;
    for (int attempt = 0; attempt < 10 && !readyAgain; ++attempt) {
        manager->HandlePowerStateChange(true);
        readyAgain = pollUntil(
            [&] {
                collect();
                for (size_t i = before; i < seen.size(); ++i)
                    if (seen[i].type == EVENT_STATION_READY)
                        return true;
                return false;
            },
            std::chrono::seconds(3));
    }
    ASSERT_TRUE(readyAgain) << dumpSeen(seen);

    manager->resetStations();
    ASSERT_TRUE(waitFor(EVENT_STATION_RESETTING, 1)) << dumpSeen(seen);
    manager->retryRegistration();
}
