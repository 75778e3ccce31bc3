// The station manager at real time with virtual stations on the simulated
// transport and a server that registers every station at once. Reports the
// time from a station's socket appearing to event 1 and to state ready, the
// scan time with 64 stations, notify throughput with 8 local listeners,
// threads and memory with 0, 8 and 64 stations, and descriptors and threads
// across 1,000 plug/unplug cycles. A plain main: the figures come from long
// runs that Google Benchmark's iteration model does not fit.
#include "bench/BenchSupport.h"
#include "tests/support/RegisteringTransport.h"
#include "config/Err.h"
#include "controller/KMSSController.h"
#include "manager/KMSSMain.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/MessageTarget.h"
#include "platform/Text.h"
#include "server/HTTPSClient.h"
#include "tools/station-sim/StationSim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using namespace kss::bench;
using kss::test::makeRegistering;

namespace {

// Passed by address to the KMSSMain constructor in run(); the startup banner prints these same six
// values as text, so a change here should change that line too.
constexpr ManagerOptions kServiceOptions{1, 1, 0, 0, 1, 1};

// The events a local listener hears, in order, read back from the ring.
class EventLog {
public:
    // Holds references only, so the manager and the target must outlive the log. seen_ and times_
    // grow in step, so index i in one matches index i in the other.
    EventLog(KMSSMain& manager, platform::MessageTarget& target) : manager_(manager), target_(target) {}

    // Take what waits; an event that already left the ring is skipped.
    void drain()
    {
        // peek returns false once the target has nothing waiting, so this takes every queued
        // message without blocking; add drops anything that is not a manager event.
        platform::Message m{};
        while (target_.peek(m))
            add(m);
    }
    // Wait for an event after index `from` matching `match`; its index, or -1.
    long waitFor(size_t from, const std::function<bool(const ManagerEvent&)>& match, double limitS = 30)
    {
        // The deadline is fixed once, so the repeated short waits below never stretch the total
        // past limitS seconds.
        const double end = nowSeconds() + limitS;
        // checked carries across passes, so each logged event is tested against match at most
        // once, even when drain adds several at a time.
        size_t checked = from;
        for (;;) {
            drain();
            for (; checked < seen_.size(); ++checked)
                if (match(seen_[checked]))
                    return static_cast<long>(checked);
            const double left = end - nowSeconds();
            if (left <= 0)
                return -1;
            platform::Message m{};
            // Blocks at most about 100 ms per pass, plus 1 ms so the timeout is never zero: with
            // 0.25 s left it waits 101 ms, then loops back to drain and re-check the deadline. A
            // message got here is logged and tested on the next pass.
            if (target_.get(m, static_cast<uint32_t>(std::min(left, 0.1) * 1000) + 1))
                add(m);
        }
    }
    // Wait until `count` events after index `from` match; false on time-out.
    bool waitForCount(size_t from, size_t count, const std::function<bool(const ManagerEvent&)>& match,
                      double limitS = 30)
    {
        size_t found = 0;
        size_t at = from;
        while (found < count) {
            // Each search restarts just past the previous match, so one event is never counted
            // twice. limitS applies afresh to every match, so the whole wait can reach count times
            // limitS.
            const long i = waitFor(at, match, limitS);
            if (i < 0)
                return false;
            ++found;
            at = static_cast<size_t>(i) + 1;
        }
        return true;
    }
    size_t size() const { return seen_.size(); }
    const ManagerEvent& at(size_t i) const { return seen_[i]; }
    // The time is when the event was read from the target, not when the manager raised it, so
    // latencies built from it include the listener's own delay.
    double timeOf(size_t i) const { return times_[i]; }

private:
    void add(const platform::Message& m)
    {
        ManagerEvent e{};
        // lParam is taken as the event's index for getEvent; a message of another kind, or an
        // index getEvent refuses, is dropped with no entry in either vector.
        if (m.message != WM_MANAGER_EVENT || !manager_.getEvent(static_cast<uint32_t>(m.lParam), e))
            return;
        seen_.push_back(e);
        times_.push_back(nowSeconds());
    }

    KMSSMain& manager_;
    platform::MessageTarget& target_;
    std::vector<ManagerEvent> seen_;
    std::vector<double> times_;
};

// One sample of the process: thread count, resident memory in KiB and open descriptors, from the
// bench support helpers.
struct Figures {
    long threads;
    long rss;
    long fds;
};

Figures sample() { return {threadCount(), rssKiB(), fdCount()}; }

// ("s", 7) gives "s007"; numbers above 999 widen the field, and anything past 15 characters is cut
// off by snprintf.
std::string serialOf(const char* prefix, int i)
{
    char s[16];
    std::snprintf(s, sizeof s, "%s%03d", prefix, i);
    return s;
}

// Throws instead of returning null, so callers need no check; main catches the exception, prints
// it and exits with 1.
std::unique_ptr<sim::StationSim> makeStation(const std::string& serial)
{
    sim::Options o;
    o.serial = serial;
    auto station = std::make_unique<sim::StationSim>(o);
    if (station->start() != 0)
        throw std::runtime_error("virtual station " + serial + " did not start");
    return station;
}

// Listed controllers that are disconnected and never learned their
// station's identifier: nothing can replace them.
size_t listedUnbound(KMSSMain& manager)
{
    size_t n = 0;
    StationStatus st{};
    int32_t id = 0;
    static const uint8_t zero[16] = {};
    // Walks the manager's list by feeding each returned stationId back in as the cursor, starting
    // from 0, until getStation returns false.
    while (manager.getStation(id, st, true)) {
        id = st.stationId;
        if (st.state == STATE_DISCONNECTED && std::memcmp(st.stationGuid, zero, sizeof zero) == 0)
            ++n;
    }
    return n;
}

size_t listedStations(KMSSMain& manager)
{
    size_t n = 0;
    StationStatus st{};
    int32_t id = 0;
    // Same cursor walk as listedUnbound, counting every entry whatever its state.
    while (manager.getStation(id, st, true)) {
        ++n;
        id = st.stationId;
    }
    return n;
}

void summary(const char* what, std::vector<double> ms)
{
    // ms is a copy, so sorting leaves the caller's vector alone. For an even count the upper
    // middle is reported: 10 runs give element 5. Every caller passes 10 or 20 runs.
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.2f ms, min %.2f, max %.2f (%zu runs)\n", what, ms[ms.size() / 2], ms.front(), ms.back(),
                ms.size());
}

// What the manager said and holds, for a round that went wrong.
void dumpTail(KMSSMain& manager, const EventLog& events, size_t from)
{
    // Event type and station id for each event logged since from, all on one stderr line.
    std::string line = "events since the round began (type/station):";
    for (size_t i = from; i < events.size(); ++i)
    {
        char item[32];
        std::snprintf(item, sizeof item, " %u/%d", events.at(i).type, events.at(i).stationId);
        line += item;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    StationStatus st{};
    int32_t id = 0;
    // Then each station not ready, with its state, registration state and status text; the text is
    // read as at most 119 code units.
    while (manager.getStation(id, st, true)) {
        id = st.stationId;
        if (st.state != STATE_READY)
            std::fprintf(stderr, "station %d: state %u reg %u text \"%s\"\n", id, st.state, st.regState,
                         platform::narrow(std::u16string_view(st.statusText, platform::u16len(st.statusText, 119))).c_str());
    }
}

bool isType(const ManagerEvent& e, uint32_t type) { return e.type == type; }

int run()
{
    BenchEnv env;
    // Every server transport the manager makes from here on comes from makeRegistering; the
    // factory is set back to nullptr at the end of run.
    setServerTransportFactory(&makeRegistering);
    std::printf("manager_bench: KSS_TIME_SCALE=1, KMSSMain (options 1,1,0,0,1,1) and virtual stations in one process\n");

    // The virtual stations' own share, measured before any manager sees them.
    {
        // Lets earlier startup settle, so before reflects a quiet process.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Figures before = sample();
        // alone is destroyed at the end of this block, so these 64 stations are gone before the
        // manager is built.
        std::vector<std::unique_ptr<sim::StationSim>> alone;
        for (int i = 0; i < 64; ++i)
            alone.push_back(makeStation(serialOf("x", i)));
        // Gives the stations time to start their threads and open descriptors before the second
        // sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Figures after = sample();
        std::printf("virtual stations alone: 64 add %ld threads, %ld KiB Rss (%.1f KiB each), %ld descriptors\n",
                    after.threads - before.threads, after.rss - before.rss,
                    static_cast<double>(after.rss - before.rss) / 64, after.fds - before.fds);
    }

    KMSSMain manager(&kServiceOptions);
    platform::MessageTarget listener;
    // The listener is added before start, so it hears events from the manager's first moments.
    manager.addListener(listener.id(), false);
    manager.start();
    EventLog events(manager, listener);
    // Startup events are drained into the log, so later rounds, which search only from
    // events.size(), pass over them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    events.drain();
    const Figures zero = sample();
    std::printf("0 stations: %ld threads, %ld KiB Rss, %ld descriptors\n", zero.threads, zero.rss, zero.fds);

    // ---- a socket appears: event 1, then state ready ----
    {
        // Ten rounds with one station: round one creates it and so includes start()'s cost, later
        // rounds reuse the same object through appear.
        std::vector<double> toAdded, toReady;
        std::unique_ptr<sim::StationSim> station;
        for (int i = 0; i < 10; ++i) {
            const size_t from = events.size();
            const double t0 = nowSeconds();
            if (!station)
                station = makeStation("l000");
            else
                station->appear();
            const long added = events.waitFor(from, [](const ManagerEvent& e) { return isType(e, EVENT_STATION_ADDED); });
            if (added < 0) {
                std::fprintf(stderr, "no event 1 for the new station\n");
                return 1;
            }
            const int32_t id = events.at(static_cast<size_t>(added)).stationId;
            // The search starts at the added event and matches only this station's id, so a ready
            // event for some other station is not taken.
            const long ready = events.waitFor(static_cast<size_t>(added), [id](const ManagerEvent& e) {
                return e.type == EVENT_STATION_READY && e.stationId == id;
            });
            if (ready < 0) {
                std::fprintf(stderr, "station %d never became ready\n", id);
                return 1;
            }
            toAdded.push_back((events.timeOf(static_cast<size_t>(added)) - t0) * 1000);
            toReady.push_back((events.timeOf(static_cast<size_t>(ready)) - t0) * 1000);
            // Waiting for removal means the next round begins with no station present, so its
            // first added event belongs to the new appearance.
            const size_t gone = events.size();
            station->vanish();
            if (events.waitFor(gone, [id](const ManagerEvent& e) {
                    return e.type == EVENT_STATION_REMOVED && e.stationId == id;
                }) < 0) {
                std::fprintf(stderr, "station %d was not removed\n", id);
                return 1;
            }
        }
        summary("socket appears -> event 1 (station added)", toAdded);
        summary("socket appears -> event 4 (state ready, registered)", toReady);
    }

    // ---- 8, then 64 stations ----
    std::vector<std::unique_ptr<sim::StationSim>> stations;
    // Adds stations s<current count> to s<total - 1> on top of those present: bringUp(64) after
    // bringUp(8) makes 56 and waits for 56 ready events of any station, up to 60 s each.
    auto bringUp = [&](int total) {
        const size_t from = events.size();
        const int more = total - static_cast<int>(stations.size());
        for (int i = static_cast<int>(stations.size()); i < total; ++i)
            stations.push_back(makeStation(serialOf("s", i)));
        if (!events.waitForCount(from, static_cast<size_t>(more),
                                 [](const ManagerEvent& e) { return isType(e, EVENT_STATION_READY); }, 60)) {
            std::fprintf(stderr, "not every station became ready\n");
            return false;
        }
        // A pause before sampling so threads and memory of the new stations have settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        events.drain();
        const Figures f = sample();
        std::printf("%d stations: %ld threads (%+ld, of which %d the virtual stations'), %ld KiB Rss (%+ld), "
                    "%ld descriptors (%+ld)\n",
                    total, f.threads, f.threads - zero.threads, total, f.rss, f.rss - zero.rss, f.fds,
                    f.fds - zero.fds);
        return true;
    };
    // bringUp(64) is tried only if bringUp(8) succeeded.
    if (!bringUp(8) || !bringUp(64))
        return 1;

    // ---- scan with 64 stations present ----
    {
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            const double t0 = nowSeconds();
            // Each call runs synchronously on this thread and is timed alone, giving 20 separate
            // samples.
            manager.CheckUSBDevPresent();
            ms.push_back((nowSeconds() - t0) * 1000);
        }
        summary("CheckUSBDevPresent with 64 stations present (target < 50 ms)", ms);
        // Shows whether the scans left the list at its expected size.
        std::printf("stations listed after the scans: %zu\n", listedStations(manager));
    }

    // ---- notify throughput, 8 local listeners drained by another thread ----
    {
        // Eight extra targets plus the main listener, so each notify posts to nine; that is why
        // posts/s multiplies by kListeners + 1.
        constexpr int kListeners = 8;
        constexpr uint64_t kEvents = 100000;
        std::vector<std::unique_ptr<platform::MessageTarget>> targets;
        for (int i = 0; i < kListeners; ++i) {
            targets.push_back(std::make_unique<platform::MessageTarget>());
            manager.addListener(targets.back()->id(), false);
        }
        std::atomic<bool> stop{false};
        std::vector<uint64_t> counts(kListeners, 0);
        std::atomic<uint64_t> slowest{0};
        // One thread waits up to 100 ms on all nine targets, then empties each. Only messages
        // whose wParam is EVENT_LOCATION_CHANGED are counted; counts is touched only by this
        // thread. The main listener is emptied too but not counted, so these events never reach
        // the EventLog.
        std::thread drainer([&] {
            std::vector<platform::Waitable*> objects;
            for (auto& t : targets)
                objects.push_back(t.get());
            objects.push_back(&listener);
            platform::Message m{};
            while (!stop) {
                platform::waitForMultipleObjects(objects, 100);
                for (int i = 0; i < kListeners; ++i)
                    while (targets[i]->peek(m))
                        if (m.wParam == EVENT_LOCATION_CHANGED)
                            ++counts[i];
                while (listener.peek(m)) {
                }
                // The lowest count over all listeners, so the main thread's wait ends only when
                // every listener has seen all kEvents.
                slowest = *std::min_element(counts.begin(), counts.end());
            }
        });
        const double t0 = nowSeconds();
        // All events are raised from this thread before any waiting, so sent - t0 covers raising
        // alone.
        for (uint64_t i = 0; i < kEvents; ++i)
            manager.notify(0, 0, EVENT_LOCATION_CHANGED, 0, 0, nullptr);
        const double sent = nowSeconds();
        // drained stays false if the slowest listener never reaches kEvents within pollUntil's
        // limit, and the report then says NOT all.
        const bool drained = pollUntil([&] { return slowest.load() >= kEvents; }, 60, 1);
        const double end = nowSeconds();
        stop = true;
        drainer.join();
        std::printf("notify with %d local listeners: %llu events raised in %.3f s (%.0f/s), all drained%s in %.3f s "
                    "(%.0f events/s, %.0f posts/s)\n",
                    kListeners, static_cast<unsigned long long>(kEvents), sent - t0, kEvents / (sent - t0),
                    drained ? "" : " (NOT all)", end - t0, kEvents / (end - t0), kEvents * (kListeners + 1) / (end - t0));
        // The extra listeners are removed, so the cycle phase posts only to the main listener.
        for (auto& t : targets)
            manager.removeListener(t->id());
    }

    // ---- 1,000 plug/unplug cycles: 125 rounds of 8 stations ----
    {
        // 8 stations times 125 rounds gives 1,000 cycles on the first eight of the 64 stations;
        // the other 56 stay up throughout.
        constexpr int kBatch = 8;
        constexpr int kRounds = 125;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        events.drain();
        const Figures before = sample();
        // Compared with the counts after the loop, to show controllers that stay listed.
        const size_t listedBefore = listedStations(manager);
        const size_t unboundBefore = listedUnbound(manager);
        const size_t eventsBefore = events.size();
        const double t0 = nowSeconds();
        for (int round = 0; round < kRounds; ++round) {
            // from is taken again before each half, so removals and readiness are searched only
            // among this round's events.
            size_t from = events.size();
            for (int i = 0; i < kBatch; ++i)
                stations[static_cast<size_t>(i)]->vanish();
            // Counts any eight removed events, not eight distinct stations.
            if (!events.waitForCount(from, kBatch, [](const ManagerEvent& e) { return isType(e, EVENT_STATION_REMOVED); })) {
                std::fprintf(stderr, "round %d: not every station was removed\n", round);
                return 1;
            }
            from = events.size();
            for (int i = 0; i < kBatch; ++i)
                stations[static_cast<size_t>(i)]->appear();
            // Ready for kBatch distinct stations. A controller made by a scan
            // that ran while a station was half gone is killed again at once
            // (events 1, 5, 2) and never becomes ready; it is not waited for.
            std::set<int32_t> ready;
            // The loop ends only at eight distinct ids; a second ready event from the same id does
            // not grow the set.
            for (size_t at = from; ready.size() < kBatch;) {
                const long i = events.waitFor(at, [](const ManagerEvent& e) { return isType(e, EVENT_STATION_READY); });
                if (i < 0) {
                    std::fprintf(stderr, "round %d: not every station came back ready\n", round);
                    dumpTail(manager, events, from);
                    return 1;
                }
                ready.insert(events.at(static_cast<size_t>(i)).stationId);
                at = static_cast<size_t>(i) + 1;
            }
        }
        const double t1 = nowSeconds();
        // A pause before the final sample, as before the first one.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        events.drain();
        const Figures after = sample();
        std::printf("%d plug/unplug cycles (%d rounds of %d, each waited to event 2 and event 4) in %.1f s "
                    "(%.1f ms per round)\n",
                    kBatch * kRounds, kRounds, kBatch, t1 - t0, (t1 - t0) * 1000 / kRounds);
        // Controllers made and killed again within a round, never ready.
        std::set<int32_t> addedIds, readyIds;
        // Looks only at events logged since the cycle phase began.
        for (size_t i = eventsBefore; i < events.size(); ++i) {
            if (events.at(i).type == EVENT_STATION_ADDED)
                addedIds.insert(events.at(i).stationId);
            if (events.at(i).type == EVENT_STATION_READY)
                readyIds.insert(events.at(i).stationId);
        }
        size_t transient = 0;
        // An id added but never ready in this phase counts as transient.
        for (int32_t id : addedIds)
            transient += readyIds.count(id) == 0;
        const size_t listedAfter = listedStations(manager);
        const size_t unboundAfter = listedUnbound(manager);
        std::printf("  before: %ld threads, %ld descriptors, %ld KiB Rss, %zu stations listed (%zu dead, never bound)\n",
                    before.threads, before.fds, before.rss, listedBefore, unboundBefore);
        std::printf("  after:  %ld threads, %ld descriptors, %ld KiB Rss, %zu stations listed (%zu dead, never bound)\n",
                    after.threads, after.fds, after.rss, listedAfter, unboundAfter);
        // The descriptor change divided by the growth of the list: 40 more descriptors with 20
        // more listed gives 2.00; 0.0 when the list did not grow, which avoids dividing by zero.
        std::printf("  controllers added and killed before ready (a scan met a station half gone): %zu; "
                    "descriptors kept per extra listed controller: %.2f\n",
                    transient,
                    listedAfter > listedBefore
                        ? static_cast<double>(after.fds - before.fds) / static_cast<double>(listedAfter - listedBefore)
                        : 0.0);
    }

    // The manager stops first, then the virtual stations are destroyed, then the factory is
    // cleared. The early error returns above skip these steps.
    manager.stop();
    stations.clear();
    setServerTransportFactory(nullptr);
    return 0;
}

} // namespace

int main()
{
    // Line-buffered stdout, so each result line shows as soon as it is printed, even through a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Exceptions from makeStation and the rest end up as exit status 1 with their message.
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "manager_bench: %s\n", e.what());
        return 1;
    }
}
