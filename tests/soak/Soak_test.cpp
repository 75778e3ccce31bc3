// The fault soak: KSSService in the console, several virtual stations and
// the local sync server over HTTPS, a bounded number of key syncs while
// faults are injected at random from a seeded generator. Every key must end
// as the system says a key ends — synced (the station got SyncResult
// "finished" and the service said "Sync done.") or visibly not finished
// (SyncResult "not finished") — and no message may be lost silently: every
// key message the stations sent is looked up in the server's record of what
// it received. At the end the service's threads and descriptors are back to
// their starting counts, every station is ready again, and the service
// stops cleanly.
//
// KSS_SOAK_SEED sets the seed (printed either way), KSS_SOAK_KEYS the number
// of keys (200 by default; a long form is simply more), KSS_SOAK_STATIONS
// the number of stations (4), KSS_SOAK_TIME_SCALE the time scale of every
// process (4: time-outs four times shorter).
#include "config/Reg.h"
#include "ipc/KMSSMainCli.h"
#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "records/IKMSSMain.h"
#include "records/StationMessage.h"
#include "tests/TestEnv.h"
#include "tests/soak/SoakProcesses.h"
#include "tests/support/PrivateBus.h"
#include "tools/station-sim/StationSim.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kss;
using namespace kss::soak;
using namespace std::chrono_literals;

namespace {

// Marks a soak key's messages. driveSlots puts it first in each key's tag, and onPacket looks for
// it at data[2], with the key's index in data[3..5], most significant byte first, and the attempt
// in data[6]. For example, key 300 carries the tag 5A 00 01 2C, and data[3..5] rebuild 0x00012C =
// 300. The final tally looks for the same byte as "5a" at hex offset 4 of the server's data.
constexpr uint8_t kTagMark = 0x5A;   // first tag byte of every soak key
// Each key draws one of these at random into script.priority; nothing else in the soak reads them.
constexpr uint8_t kPriority[] = {0x90, 0x92, 0xD1, 0xD5, 0xD7, 0xDD};
// Each key draws one of these into script.hello, and onPacket treats a key message whose first
// byte equals it as the start of a new attempt.
constexpr uint8_t kHellos[] = {0x81, 0x85, 0x89, 0x8D};   // each asks for a continue
// Plug count per station, indexed by station. There are eight entries because readSettings caps
// KSS_SOAK_STATIONS at 8, so startEverything never reads past the end.
const int kPlugCounts[] = {3, 2, 3, 1, 2, 3, 1, 2};

// Filled by readSettings; these defaults are the same as the fallbacks envNumber gets there.
struct Settings {
    uint64_t seed = 0;
    int keys = 200;
    int stations = 4;
    double timeScale = 4;
};

// Unset or empty gives the fallback without a failure. Otherwise the whole text must be a base-10
// number within [low, high]: "12x" leaves end on 'x' and "0" fails a low of 1. Both record a
// non-fatal failure and go on with the fallback, so the run still happens and the test still
// fails.
long envNumber(const char* name, long fallback, long low, long high)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end || value < low || value > high) {
        ADD_FAILURE() << name << "=" << text << " is not a number from " << low << " to " << high;
        return fallback;
    }
    return value;
}

Settings readSettings()
{
    Settings s;
    const char* seed = std::getenv("KSS_SOAK_SEED");
    // Base 0, so "0x1f" and octal forms are taken too. Text that is not a number parses as seed 0
    // without any failure. With no variable set, a fresh random seed is drawn, and SetUp prints
    // the seed either way.
    s.seed = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device{}();
    s.keys = static_cast<int>(envNumber("KSS_SOAK_KEYS", 200, 1, 10'000'000));
    s.stations = static_cast<int>(envNumber("KSS_SOAK_STATIONS", 4, 1, 8));
    // Only whole factors from 1 to 20 can be set, although the field is a double.
    s.timeScale = static_cast<double>(envNumber("KSS_SOAK_TIME_SCALE", 4, 1, 20));
    return s;
}

// Two lowercase digits per byte, high nibble first: 0x5A gives "5a". readTap lowercases the
// server's data for the same reason, so that the station's and the server's views of a message
// compare as equal strings.
std::string hex(const uint8_t* bytes, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string t;
    for (size_t i = 0; i < n; ++i) {
        t += digits[bytes[i] >> 4];
        t += digits[bytes[i] & 15];
    }
    return t;
}

// Prints the bytes in order, inserting dashes before bytes 4, 6, 8 and 10, which gives 8-4-4-4-12
// groups for a 16-byte id. The final tally compares this text with the guid in each server tap
// line; tap lines whose guid matches no station are counted as unknown.
std::string guidText(const sim::Id& id)
{
    std::string t;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            t += '-';
        t += hex(&id[i], 1);
    }
    return t;
}

// Used for display texts in failure messages. A newline becomes " | " and the first NUL ends the
// text, so padding is not shown. Any other byte outside printable ASCII becomes \xNN; with signed
// char, bytes from 0x80 up are negative and also take that path, and the cast prints their true
// value.
std::string printable(const std::string& bytes)
{
    std::string t;
    for (char c : bytes) {
        if (c == '\n')
            t += " | ";
        else if (c == 0)
            break;
        else if (c >= 0x20 && c < 0x7F)
            t += c;
        else
            t += "\\x" + hex(reinterpret_cast<const uint8_t*>(&c), 1);
    }
    return t;
}

// ---- what the stations saw, kept by their taps ----

enum class Outcome { Pending, Synced, NotFinished, Unresolved };

// Unresolved falls to the default branch.
const char* outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Pending: return "pending";
    case Outcome::Synced: return "synced";
    case Outcome::NotFinished: return "not finished";
    default: return "UNRESOLVED";
    }
}

// attempt is data[6] of the message as the station sent it.
struct SentMessage {
    uint8_t attempt;
    std::string data;   // hex of the data bytes: the message's identity
};

// The book's record of one inserted key. Its id equals its index in keys_ and the number in its
// tag, which only holds while insert is called once per key in insertion order.
struct Key {
    uint32_t id = 0;
    int station = 0;
    int plug = 0;
    sim::KeyScript script;
    Clock::time_point inserted{};
    Clock::time_point lastProgress{};
    uint8_t attempts = 0;          // the latest attempt the key began (its hello)
    // Starts at -1, so ended() stays false until a SyncResult arrives for the plug.
    int resultAttempt = -1;        // the attempt the last SyncResult answered
    bool lastResultFinished = false;
    int results = 0;
    int keyErrors = 0;             // KeyError injected while it was in
    std::vector<SentMessage> sent;
    Outcome outcome = Outcome::Pending;
    std::string why;               // for a key that did not sync
};

// One per station, filled from its tap. current is sized plugs + 1 by setPlugs, so plug numbers
// index it directly and slot 0 is never used.
struct StationLog {
    std::vector<std::pair<Clock::time_point, std::string>> displays;   // the newest 40
    std::vector<int> current;      // per plug from 1: the key in it (index into keys), or -1
    uint64_t relayable = 0;        // messages written that the controller passes on
    uint64_t untagged = 0;         // of those, not key messages of the soak (garbage, NAKs)
    uint64_t received = 0;         // packets from the controller
};

class Book {
public:
    explicit Book(int stations) : stations_(static_cast<size_t>(stations)) {}

    // Runs on the simulator's threads through each station's tap, so everything it touches is
    // under m_. Packets from the controller feed the display history and SyncResults; packets from
    // the station are kept only when the controller would pass them to the server.
    void onPacket(int s, bool fromController, const StationMessage& m)
    {
        std::lock_guard g(m_);
        StationLog& st = stations_[static_cast<size_t>(s)];
        const auto now = Clock::now();
        if (fromController) {
            ++st.received;
            if (m.isPlain() && m.type == MessageType::DisplayText) {
                st.displays.push_back({now, std::string(reinterpret_cast<const char*>(m.data), m.dataLength())});
                // Keeps the newest 40 by dropping the oldest.
                if (st.displays.size() > 40)
                    st.displays.erase(st.displays.begin());
            }
            // Only SyncResults of at least two bytes whose first byte is 3 count, and a second
            // byte of 0 is taken as finished. The result is credited to the key's current attempts
            // value, so it answers whatever hello came last.
            if (m.isPlain() && m.type == MessageType::SyncResult && m.dataLength() >= 2 && m.data[0] == 3) {
                // The message's address is used as the plug number; a result for an empty plug is
                // dropped.
                if (Key* k = keyIn(st, m.address)) {
                    k->resultAttempt = k->attempts;
                    k->lastResultFinished = m.data[1] == 0;
                    ++k->results;
                    k->lastProgress = now;
                }
            }
            return;
        }
        // What the controller relays to the server: unasked plain messages
        // but a plug status, and NAKs of its own messages.
        const bool plainUnasked = m.isPlain() && m.isUnasked() && m.type != MessageType::PlugStatus;
        const bool nak = m.isNak() && m.seq < 0x40;
        if (!plainUnasked && !nak)
            return;
        ++st.relayable;
        const size_t n = m.dataLength();
        // n >= 7 makes data[6] readable. Messages that carry the mark but an id beyond keys_ fall
        // through and are counted as untagged.
        if (m.isPlain() && m.type == MessageType::KeyData && n >= 7 && m.data[2] == kTagMark) {
            const uint32_t id = (uint32_t{m.data[3]} << 16) | (uint32_t{m.data[4]} << 8) | m.data[5];
            if (id < keys_.size()) {
                Key& k = keys_[id];
                const uint8_t attempt = m.data[6];
                // attempts only moves forward, and only on the key's own hello, so a repeated
                // older hello cannot lower it.
                if (m.data[0] == k.script.hello && attempt > k.attempts)
                    k.attempts = attempt;
                // Every tagged message is recorded, repeats included; the tally relies on this to
                // count how many times a station really sent each message.
                k.sent.push_back({attempt, hex(m.data, n)});
                k.lastProgress = now;
                return;
            }
        }
        // This counts garbage, NAKs and KeyErrors alike. A KeyError on a plug that holds a key
        // also raises that key's keyErrors, which the summary reports for keys that did not
        // finish.
        ++st.untagged;
        if (m.isPlain() && m.type == MessageType::KeyError)
            if (Key* k = keyIn(st, m.address))
                ++k->keyErrors;
    }

    // A new key in the plug; its index.
    uint32_t insert(int s, int plug, const sim::KeyScript& script)
    {
        // Called by driveSlots before the simulated key goes in, so the key's first packets
        // already find it in current.
        std::lock_guard g(m_);
        Key k;
        // keys_.size() before the push. It matches the tag id only because driveSlots builds that
        // tag from its own inserted counter, and both counters grow by one per key.
        k.id = static_cast<uint32_t>(keys_.size());
        k.station = s;
        k.plug = plug;
        k.script = script;
        k.inserted = k.lastProgress = Clock::now();
        keys_.push_back(k);
        stations_[static_cast<size_t>(s)].current[static_cast<size_t>(plug)] = static_cast<int>(k.id);
        return k.id;
    }
    void pulled(int s, int plug)
    {
        // Later packets on this plug are no longer credited to the pulled key.
        std::lock_guard g(m_);
        stations_[static_cast<size_t>(s)].current[static_cast<size_t>(plug)] = -1;
    }
    void setPlugs(int s, int plugs)
    {
        std::lock_guard g(m_);
        // plugs + 1 entries, all -1 (empty); see StationLog.
        stations_[static_cast<size_t>(s)].current.assign(static_cast<size_t>(plugs + 1), -1);
    }

    // The key's latest attempt has its answer.
    bool ended(uint32_t id)
    {
        // attempts > 0 requires that a hello has been seen. For example, with attempts 2 and
        // resultAttempt 1, the key is still waiting for the answer to its second try.
        std::lock_guard g(m_);
        const Key& k = keys_[id];
        return k.attempts > 0 && k.resultAttempt == k.attempts;
    }
    Clock::time_point lastProgress(uint32_t id)
    {
        std::lock_guard g(m_);
        return keys_[id].lastProgress;
    }
    void setOutcome(uint32_t id, Outcome o, const std::string& why = {})
    {
        std::lock_guard g(m_);
        keys_[id].outcome = o;
        keys_[id].why = why;
    }
    void settle(uint32_t id)
    {
        // Called once ended() is true; the outcome follows the last SyncResult only.
        std::lock_guard g(m_);
        Key& k = keys_[id];
        k.outcome = k.lastResultFinished ? Outcome::Synced : Outcome::NotFinished;
    }
    std::vector<Key> keys() const
    {
        // Returns a copy, so callers read it without holding the lock.
        std::lock_guard g(m_);
        return keys_;
    }
    StationLog station(int s) const
    {
        std::lock_guard g(m_);
        return stations_[static_cast<size_t>(s)];
    }

private:
    // Caller holds m_. Plug 0, a plug past the station's count, and an empty plug all give null.
    Key* keyIn(StationLog& st, uint8_t plug)
    {
        if (plug == 0 || plug >= st.current.size() || st.current[plug] < 0)
            return nullptr;
        return &keys_[static_cast<size_t>(st.current[plug])];
    }

    // mutable so the const readers can lock it.
    mutable std::mutex m_;
    std::vector<StationLog> stations_;   // under m_
    std::vector<Key> keys_;              // under m_
};

// ---- what the service said, through its pipe ----

class ServiceEvents {
public:
    // Holds a reference to the client, which must outlive this object; TearDown resets events
    // before cli.
    explicit ServiceEvents(KMSSMainCli& cli) : cli_(cli) {}
    ~ServiceEvents() { stop(); }

    // Registers the listener (false while the service's pipe does not
    // take it yet) and starts draining it.
    bool listen()
    {
        // A target with id 0 is not ready yet. The draining thread starts only after the listener
        // is accepted, so startEverything keeps calling this through pollUntil until it succeeds.
        if (target_.id() == 0 || !cli_.addListener(target_.id(), true))
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop()
    {
        // Safe to call twice: a second call finds no joinable thread. The destructor relies on
        // this.
        if (!thread_.joinable())
            return;
        // Wakes run() out of its wait. The listener is removed only after the thread has joined,
        // so no call through cli_ is in flight when it goes.
        quit_.set();
        thread_.join();
        cli_.removeListener(target_.id());
    }
    void mapStation(int32_t stationId, int index)
    {
        std::lock_guard g(m_);
        // A later mapping for the same id overwrites the earlier one.
        ids_[stationId] = index;
    }
    // Events of a type per (station index, plug).
    std::map<std::pair<int, uint32_t>, int> count(uint32_t type, const std::u16string& text = {}) const
    {
        std::lock_guard g(m_);
        std::map<std::pair<int, uint32_t>, int> out;
        for (const auto& e : events_) {
            if (e.type != type)
                continue;
            if (!text.empty()) {
                std::u16string t(e.text, e.textBytes / 2);
                while (!t.empty() && t.back() == 0)
                    t.pop_back();
                if (t != text)
                    continue;
            }
            auto it = ids_.find(e.stationId);
            ++out[{it == ids_.end() ? -1 : it->second, e.plug}];
        }
        return out;
    }
    size_t total() const
    {
        std::lock_guard g(m_);
        return events_.size();
    }
    // Notices whose event could not be fetched after all retries.
    uint64_t missed() const { return missed_.load(); }
    uint64_t linkNotices() const { return linkNotices_.load(); }
    uint64_t unmapped() const
    {
        std::lock_guard g(m_);
        uint64_t n = 0;
        // Station id 0 is not counted as unmapped.
        for (const auto& e : events_)
            n += e.stationId != 0 && ids_.find(e.stationId) == ids_.end();
        return n;
    }
    // Called from the draining thread for a station id it has not seen; a result below 0 leaves
    // the id unmapped.
    std::function<int(const StationStatus&)> indexOf;   // set before start

private:
    void run()
    {
        // quit_ comes first, so WAIT_OBJECT_0 means a stop was asked for. A time-out or a message
        // on target_ both lead to draining everything queued.
        platform::Waitable* objects[] = {&quit_, &target_};
        for (;;) {
            const uint32_t r = platform::waitForMultipleObjects(objects, 1000);
            if (r == platform::WAIT_OBJECT_0)
                return;
            platform::Message msg{};
            while (target_.peek(msg)) {
                // Anything but a manager event is dropped.
                if (msg.message != WM_MANAGER_EVENT)
                    continue;
                // The proxy's own word that its link went down or came back
                // (the service stood still): no event of the manager's.
                if (msg.lParam == 0 && (msg.wParam == EVENT_LINK_ENDED || msg.wParam == EVENT_LINK_RESTORED)) {
                    ++linkNotices_;
                    continue;
                }
                // A call finds the pipe busy now and then (its connect
                // never waits), or the link down after the service stood
                // still: asked again for up to ten seconds.
                ManagerEvent e{};
                bool got = false;
                for (int attempt = 0; attempt < 1000 && !got; ++attempt) {
                    got = cli_.getEvent(static_cast<uint32_t>(msg.lParam), e);
                    if (!got)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // The event is lost to the counts. The final comparison of "Sync done." against
                // synced keys is skipped when any were missed.
                if (!got) {
                    ++missed_;
                    continue;
                }
                // The lookup is done under the lock, but getStation below is called without it,
                // since it is a pipe call. mapStation then takes the lock itself, so the lock is
                // never held across the call or taken twice.
                bool known;
                {
                    std::lock_guard g(m_);
                    known = e.stationId == 0 || ids_.count(e.stationId) != 0;
                }
                if (!known) {
                    StationStatus st{};
                    if (cli_.getStation(e.stationId, st, false) && indexOf) {
                        const int index = indexOf(st);
                        if (index >= 0)
                            mapStation(e.stationId, index);
                    }
                }
                // The event is kept even when its station could not be mapped; unmapped() counts
                // those.
                std::lock_guard g(m_);
                events_.push_back(e);
            }
        }
    }

    KMSSMainCli& cli_;
    platform::MessageTarget target_;      // drained by the thread
    platform::Event quit_{true};
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<ManagerEvent> events_;    // under m_
    std::map<int32_t, int> ids_;          // under m_: station id -> station index
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> linkNotices_{0};
};

// ---- the server's record ----

struct TapEntry {
    // One line of the tap file that has an "entry" member.
    std::string guid;
    std::string data;    // hex
    uint32_t address = 0;
    std::string fate;
    bool keyData = false;
};

struct ServerRecord {
    std::vector<TapEntry> entries;
    // Keyed by "guid/address"; each state name maps to the number of times it was seen there.
    std::map<std::string, std::map<std::string, int>> tran;   // guid/address -> state -> count
    uint64_t messagesOut = 0;
    uint64_t badLines = 0;
};

// Reads the tap one JSON object per line. Lines are sorted by their entry, tran or out member;
// other objects are ignored. Lines that do not parse, or are not objects, raise badLines, and the
// test requires zero. A missing file reads as empty.
ServerRecord readTap(const std::string& file)
{
    ServerRecord r;
    std::ifstream in(file);
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (std::string line; std::getline(in, line);) {
        Json::Value v;
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors) || !v.isObject()) {
            ++r.badLines;
            continue;
        }
        const std::string guid = v["guid"].isString() ? v["guid"].asString() : "";
        if (v.isMember("entry")) {
            const Json::Value& e = v["entry"];
            TapEntry t;
            t.guid = guid;
            t.fate = v["fate"].asString();
            t.address = e["address"].asUInt();
            // Acks and NAKs are never key data, whatever their type field says.
            t.keyData = !e.isMember("ack") && !e.isMember("nak") && e["type"].asInt() == MessageType::KeyData;
            t.data = e["data"].isString() ? e["data"].asString() : "";
            // Lowercased so the text compares equal to hex() on the station side.
            std::transform(t.data.begin(), t.data.end(), t.data.begin(), ::tolower);
            r.entries.push_back(t);
        } else if (v.isMember("tran")) {
            ++r.tran[guid + "/" + std::to_string(v["tran"]["address"].asUInt())][v["tran"]["state"].asString()];
        } else if (v.isMember("out")) {
            ++r.messagesOut;
        }
    }
    return r;
}

// ---- the soak ----

class Soak : public ::testing::Test {
protected:
    // Each plug moves from Idle to Syncing when a key goes in, to Ended once the key has a result
    // or is stuck, and back to Idle when it is pulled after due.
    struct Slot {
        enum Stage { Idle, Syncing, Ended } stage = Idle;
        int key = -1;
        Clock::time_point due{};   // next insert (Idle) or pull (Ended)
    };
    struct StationRun {
        std::unique_ptr<sim::StationSim> sim;
        sim::Options options;
        std::string guid;
        std::string location;
        int plugs = 0;
        // Index p is plug p + 1.
        std::vector<Slot> slots;   // from plug 1
        // A fault in force and when it ends.
        enum Fault { None, Silent, Vanished } fault = None;
        Clock::time_point faultEnds{};
        // The station's connection count at the start of a Silent fault; endStationFault compares
        // against it.
        uint64_t connectionsBefore = 0;   // when it went silent
    };

    void SetUp() override
    {
        settings = readSettings();
        // Printed and flushed before anything else, so even a run that crashes shows its seed.
        std::printf("soak: seed %" PRIu64 " (KSS_SOAK_SEED=%" PRIu64 " repeats it), %d keys, %d stations, time scale %g\n",
                    settings.seed, settings.seed, settings.keys, settings.stations, settings.timeScale);
        std::fflush(stdout);
        rng.seed(settings.seed);
        // Scales time in this process. KSS_TIME_SCALE carries the same factor to the children,
        // because spawnProcess gives them this environment.
        platform::setTimeScale(settings.timeScale);
        setenv("KSS_TIME_SCALE", std::to_string(settings.timeScale).c_str(), 1);
        // Needs the station count now so that setPlugs can index stations_.
        book = std::make_unique<Book>(settings.stations);
    }
    void TearDown() override
    {
        // Copies the logs only when a run failed and the variable names a folder.
        if (HasFailure() && std::getenv("KSS_SOAK_KEEP")) {
            // By hand only: keep the logs of a failed run in that folder.
            const std::string keep = std::getenv("KSS_SOAK_KEEP");
            for (const char* name : {"service.log", "service.out", "server.log", "server.tap", "server.err"})
                std::system(("cp '" + env.path(name) + "' '" + keep + "/' 2>/dev/null").c_str());
        }
        if (HasFailure() && service) {
            // The temporary folder goes with the test: the logs' ends are shown here.
            for (const char* name : {"service.log", "server.log"}) {
                const std::string text = test::readFile(env.path(name));
                std::printf("---- end of %s ----\n%s\n", name,
                            text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
            }
        }
        // The teardown order matters. Events stop first, while cli can still remove the listener.
        // The client goes next, then the service is killed by its destructor, then the stations,
        // server and bus.
        if (events)
            events->stop();
        events.reset();
        if (cli)
            cli->stop();
        cli.reset();
        service.reset();
        for (auto& s : stations)
            if (s.sim)
                s.sim->stop();
        server.reset();
        bus.reset();
        // Unset so later tests in the same process inherit neither the certificate nor the scale.
        unsetenv("KSS_CA_FILE");
        unsetenv("KSS_TIME_SCALE");
        platform::setTimeScale(1);
    }

    // Waits for a condition with a generous limit, on real time.
    bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit)
    {
        // Counts real, unscaled time. done() is checked once more at the deadline, so a condition
        // met during the last sleep still counts.
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end)
                return done();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Inclusive at both ends. Every random choice of the soak draws from rng, which SetUp seeds.
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    std::string shown(int s) const
    {
        std::string t = stations[static_cast<size_t>(s)].sim->display();
        // The display buffer comes padded with NULs; they are trimmed before comparing with
        // readyText.
        while (!t.empty() && t.back() == 0)
            t.pop_back();
        return t;
    }
    // The location the station was registered with, a newline, then "Ready.".
    std::string readyText(int s) const { return stations[static_cast<size_t>(s)].location + "\nReady."; }

    int stationIndex(const StationStatus& st) const
    {
        // Compares the first 16 bytes of the service's guid with the station's id; stationId is
        // set for every station in startEverything.
        for (size_t i = 0; i < stations.size(); ++i)
            if (std::memcmp(st.stationGuid, stations[i].options.stationId->data(), 16) == 0)
                return static_cast<int>(i);
        return -1;
    }
    // The service's view of every station it has a live controller for.
    std::map<int, StationStatus> serviceView()
    {
        // Walks the service's stations in increasing id order and stops when an id fails to grow,
        // which avoids an endless loop. Disconnected entries are skipped, and a later live entry
        // for the same station replaces an earlier one. Each live station is also mapped for
        // events.
        std::map<int, StationStatus> out;
        StationStatus st{};
        int32_t id = 0;
        while (cli->getStation(id, st, true)) {
            if (st.stationId <= id)
                break;
            id = st.stationId;
            const int index = stationIndex(st);
            if (index >= 0 && st.state != STATE_DISCONNECTED) {
                out[index] = st;
                events->mapStation(st.stationId, index);
            }
        }
        return out;
    }
    // Returns false at the first station with a problem, so why names only that station.
    bool allReady(std::string* why = nullptr)
    {
        auto view = serviceView();
        for (size_t i = 0; i < stations.size(); ++i) {
            const int s = static_cast<int>(i);
            auto it = view.find(s);
            std::string problem;
            if (it == view.end())
                problem = "no live controller";
            else if (it->second.state != STATE_READY || it->second.regState != REG_REGISTERED)
                problem = "state " + std::to_string(it->second.state) + " reg " + std::to_string(it->second.regState);
            // A station whose last key did not finish keeps asking for it
            // again in place of its ready text until the next key.
            else if (shown(s) != readyText(s) && shown(s) != "Not finished,\nre-insert key.")
                problem = "display \"" + printable(shown(s)) + "\"";
            else
                for (int p = 0; p < stations[i].plugs; ++p)
                    if (it->second.plugStates[p] != 3)
                        problem = "plug " + std::to_string(p + 1) + " state " + std::to_string(it->second.plugStates[p]);
            if (!problem.empty()) {
                if (why)
                    *why += "station " + std::to_string(s) + ": " + problem + "\n";
                return false;
            }
        }
        return true;
    }

    // Whether the station is connected, talking, and its controller has
    // described the plug as open: keys go in where the user would see the
    // station ready for them. (A key that speaks before the start-up
    // queries describe its plug is the controller tests' business.)
    bool describedOpen(int s, int plug)
    {
        // A station under a Silent or Vanished fault, or one not connected, gets no key.
        const StationRun& st = stations[static_cast<size_t>(s)];
        if (st.fault != StationRun::None || !st.sim->connected())
            return false;
        StationStatus status{};
        int32_t id = 0;
        while (cli->getStation(id, status, true) && status.stationId > id) {
            id = status.stationId;
            // The first entry for the station that is not disconnected decides. Its plug count
            // must match and the plug must be in state 3; plugStates is indexed from 0, hence plug
            // - 1.
            if (stationIndex(status) == s && status.state != STATE_DISCONNECTED)
                return status.plugCount == static_cast<uint32_t>(st.plugs) && status.plugStates[plug - 1] == 3;
        }
        return false;
    }

    void startEverything();
    void registerStations();
    void runKeys();
    void injectFault();
    void endStationFault(StationRun& st, bool force = false);
    void clearFaults();
    void driveSlots(bool inserting);
    std::string describeKey(const Key& k);

    Settings settings;
    std::mt19937_64 rng;
    test::TempEnv env;
    std::unique_ptr<test::PrivateBus> bus;
    bool logind = false;
    std::unique_ptr<SyncServer> server;
    std::vector<StationRun> stations;
    std::unique_ptr<Book> book;
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<KMSSMainCli> cli;
    std::unique_ptr<ServiceEvents> events;
    std::map<std::string, int> faults;   // injected, by kind
    int inserted = 0;
    int unresolved = 0;
    bool serverDown = false;
    bool faultsCleared = false;   // the faults have stopped for good
    Clock::time_point serverBackAt{};
    Clock::time_point nextFault{};
    Clock::time_point started{};
};

void Soak::startEverything()
{
    // A private system bus with a stand-in logind, for suspend and resume.
    bus = std::make_unique<test::PrivateBus>(env.dir());
    // Without logind, the suspend fault is only a freeze and thaw of the service.
    logind = bus->ok() && bus->startMock("logind", "org.freedesktop.login1");
    if (!logind)
        std::printf("soak: no logind stand-in (%s): suspend is a freeze without the sleep signal\n",
                    bus->ok() ? "dbusmock failed" : bus->error().c_str());

    // The server has to run before its URL can be written to the registry. KSS_CA_FILE is set
    // before the service is spawned so that the service inherits it.
    server = std::make_unique<SyncServer>(KSS_SYNC_SERVER_SCRIPT, env.dir());
    setenv("KSS_CA_FILE", server->certFile().c_str(), 1);
    // Widens byte by byte, which is enough for an ASCII URL.
    const std::u16string url(server->url().begin(), server->url().end());
    ASSERT_TRUE(Reg::setValue(RV_URL, u"01", url.c_str(), 0));

    for (int i = 0; i < settings.stations; ++i) {
        StationRun st;
        st.plugs = kPlugCounts[i];
        st.location = "Soak " + std::to_string(i + 1);
        st.options.serial = "soak" + std::to_string(i + 1);
        st.options.model = 2;
        st.options.versionMajor = 4;
        st.options.versionMinor = 3;
        st.options.plugCount = st.plugs;
        sim::Id id{};
        // Bytes 11 to 14 stay zero, and the last byte is the station's number from 1, so the ids
        // differ only in their final byte.
        std::memcpy(id.data(), "SOAKSTATION", 11);
        id[15] = static_cast<uint8_t>(i + 1);
        st.options.stationId = id;
        st.options.dir = env.path("stations");
        // Runs on the simulator's threads; Book's lock covers it.
        st.options.tap = [this, i](bool fromController, const StationMessage& m, uint32_t) {
            book->onPacket(i, fromController, m);
        };
        st.guid = guidText(id);
        st.slots.resize(static_cast<size_t>(st.plugs));
        book->setPlugs(i, st.plugs);
        st.sim = std::make_unique<sim::StationSim>(st.options);
        // The ASSERT leaves only this helper; the test checks HasFatalFailure after the call.
        ASSERT_EQ(st.sim->start(), 0u);
        stations.push_back(std::move(st));
    }

    service = std::make_unique<ServiceProcess>(KSS_SERVICE_BINARY,
                                               std::vector<std::string>{"/console", "/diag", "1", "/log",
                                                                        env.path("service.log")},
                                               env.path("service.out"));
    cli = std::make_unique<KMSSMainCli>();
    events = std::make_unique<ServiceEvents>(*cli);
    events->indexOf = [this](const StationStatus& st) { return stationIndex(st); };
    cli->start();
    // Retried for up to 60 s, because the service's pipe may not take a listener yet.
    ASSERT_TRUE(pollUntil([&] { return events->listen(); }, 60s))
        << "the service's pipe never took a listener; output:\n" << test::readFile(service->outputFile());
}

void Soak::registerStations()
{
    // Each station shows its pass code; the user's "retry registration"
    // offers it, the server's page registers it, and it becomes ready.
    std::set<int> registered;
    // Up to 240 s for every station to be registered. After that, up to 180 s more for all of them
    // to be ready.
    const auto end = Clock::now() + 240s;
    auto lastRetry = Clock::now();
    while (registered.size() < stations.size() && Clock::now() < end) {
        const std::string state = server->state();
        for (size_t i = 0; i < stations.size(); ++i) {
            const int s = static_cast<int>(i);
            const std::string text = shown(s);
            // Only a display of exactly "Pass Key:\n" plus six characters counts; a station
            // already registered is skipped.
            if (registered.count(s) || text.rfind("Pass Key:\n", 0) != 0 || text.size() != 16)
                continue;
            const std::string code = text.substr(10);
            // The code must appear quoted in the server's state before registration is tried.
            if (state.find("\"" + code + "\"") == std::string::npos)
                continue;
            std::string reply;
            if (server->control("/control/register",
                                R"({"code":")" + code + R"(","location":")" + stations[i].location + "\"}", reply) == 200)
                registered.insert(s);
        }
        // Asks the service to retry registration every 2 s.
        if (Clock::now() - lastRetry > 2s) {
            cli->retryRegistration();
            lastRetry = Clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(registered.size(), stations.size()) << "pass codes not all registered; server state: " << server->state();
    std::string why;
    ASSERT_TRUE(pollUntil([&] {
        why.clear();
        if (allReady(&why))
            return true;
        cli->retryRegistration();
        std::this_thread::sleep_for(500ms);
        return false;
    }, 180s)) << why;
}

void Soak::endStationFault(StationRun& st, bool force)
{
    // A fault ends only once faultEnds has passed, unless it is forced.
    if (st.fault == StationRun::None || (!force && Clock::now() < st.faultEnds))
        return;
    if (st.fault == StationRun::Silent) {
        st.sim->setSilent(false);
        // A station that hung without its controller noticing (nothing was
        // asked of it meanwhile) starts afresh, as a real one resets: what
        // it dropped while silent, a key's insertion among it, would
        // otherwise be unknown to anybody.
        if (st.sim->connections() == st.connectionsBefore)
            st.sim->hangUp();
    } else
        st.sim->appear();
    // Either way the station has no fault afterwards, so it can take keys and faults again.
    st.fault = StationRun::None;
}

void Soak::clearFaults()
{
    // Runs once only; runKeys and the test may both call it.
    if (faultsCleared)
        return;
    faultsCleared = true;
    for (auto& st : stations) {
        endStationFault(st, true);
        // Called for every station with zero counts, so that no station is left with a NAK order.
        st.sim->nakNext(0, 0);
    }
    if (serverDown) {
        // A server stopped by the last fault is started again here, not at serverBackAt.
        ASSERT_TRUE(server->start()) << "the sync server did not start again";
        serverDown = false;
    }
    std::string reply;
    // Sets the server's misbehave mode back to "none" so later requests get normal replies.
    server->control("/control/misbehave", R"({"mode":"none"})", reply);
}

void Soak::injectFault()
{
    // The server's answer time-out on the scaled clock, and a delay past it.
    const int timeoutMs = static_cast<int>(30000 / settings.timeScale);
    // Sixteen kinds; 15 falls to the default and does nothing.
    const int kind = uniform(0, 15);
    // A station is drawn even for server faults, which keeps the number of draws the same for each
    // kind.
    StationRun& st = stations[static_cast<size_t>(uniform(0, static_cast<int>(stations.size()) - 1))];
    std::string reply;
    auto misbehave = [&](const char* mode, int count, int ms = 500) {
        // Server faults are skipped while it is stopped. They count only when the server answers
        // 200.
        if (serverDown)
            return;
        const std::string body = std::string(R"({"mode":")") + mode + R"(","count":)" + std::to_string(count) +
                                 R"(,"ms":)" + std::to_string(ms) + "}";
        if (server->control("/control/misbehave", body, reply) == 200)
            ++faults[std::string("server ") + mode];
    };
    switch (kind) {
    case 0: misbehave("delay", 1, timeoutMs + 1000 + uniform(0, 1000)); break;
    case 1: misbehave("status404", uniform(1, 3)); break;
    case 2: misbehave("status500", uniform(1, 3)); break;
    case 3: misbehave("notjson", uniform(1, 3)); break;
    case 4: misbehave("oversize", uniform(1, 2)); break;
    case 5: misbehave("baddeflate", uniform(1, 3)); break;
    case 6: misbehave("drop", uniform(1, 3)); break;
    case 7:
        // The server stays down until runKeys sees serverBackAt pass, 200 to 3000 ms later.
        if (!serverDown) {
            server->stop();
            serverDown = true;
            serverBackAt = Clock::now() + std::chrono::milliseconds(uniform(200, 3000));
            ++faults["server stopped and restarted"];
        }
        break;
    case 8:
        // Only a station without a fault goes silent, so connectionsBefore belongs to this spell.
        if (st.fault == StationRun::None) {
            st.connectionsBefore = st.sim->connections();
            st.sim->setSilent(true);
            st.fault = StationRun::Silent;
            st.faultEnds = Clock::now() + std::chrono::milliseconds(uniform(200, 3000));
            ++faults["station silent"];
        }
        break;
    case 9:
        st.sim->nakNext(uniform(1, 2), static_cast<uint8_t>(uniform(1, 5)));
        ++faults["station NAKs"];
        break;
    case 10: {
        // Garbage: a short packet, a wrong report number, a length past
        // the message, an unknown type.
        const int what = uniform(0, 3);
        if (what == 0) {
            st.sim->sendShortPacket(static_cast<uint32_t>(uniform(1, 64)));
        } else if (what == 3) {
            // The plug may be 0 or any plug of the station; the type is drawn from 12 to 255.
            st.sim->sendUnknownType(static_cast<uint8_t>(uniform(0, st.plugs)), static_cast<uint8_t>(uniform(12, 255)));
        } else {
            std::vector<uint8_t> packet(TRANSFER_BYTES);
            for (auto& b : packet)
                b = static_cast<uint8_t>(uniform(0, 255));
            if (what == 1)
                packet[0] = static_cast<uint8_t>(uniform(1, 255));
            else {
                packet[0] = 0;
                packet[3] = static_cast<uint8_t>(uniform(62, 63));   // control: plain, length past 61
            }
            st.sim->sendRaw(packet);
        }
        ++faults["station garbage"];
        break;
    }
    case 11:
        if (st.fault == StationRun::None) {
            st.sim->vanish();
            st.fault = StationRun::Vanished;
            st.faultEnds = Clock::now() + std::chrono::milliseconds(uniform(100, 3000));
            ++faults["station vanished and came back"];
        }
        break;
    case 12:
        st.sim->hangUp();
        ++faults["station hung up"];
        break;
    case 13: {
        // Only the first syncing plug gets the error, and nothing happens when no key is syncing.
        for (size_t p = 0; p < st.slots.size(); ++p)
            if (st.slots[p].stage == Slot::Syncing) {
                st.sim->keyError(static_cast<int>(p) + 1);
                ++faults["key error"];
                break;
            }
        break;
    }
    case 14: {
        // Suspend: the sleep signal, the machine stands still a moment, resume.
        auto signal = [&](bool sleeping) {
            // Does nothing without logind; then only the freeze remains.
            return logind && bus->call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                        "EmitSignal", "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                        "1", "b", sleeping ? "true" : "false"},
                                       true);
        };
        signal(true);
        // SIGSTOP holds the service for 100 to 800 ms; thaw sends SIGCONT.
        service->freeze();
        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(100, 800)));   // the suspension itself
        service->thaw();
        signal(false);
        ++faults["suspend and resume"];
        break;
    }
    default: break;   // a quiet spell
    }
}

void Soak::driveSlots(bool inserting)
{
    const auto now = Clock::now();
    for (size_t i = 0; i < stations.size(); ++i) {
        StationRun& st = stations[i];
        const int s = static_cast<int>(i);
        for (size_t p = 0; p < st.slots.size(); ++p) {
            Slot& slot = st.slots[p];
            const int plug = static_cast<int>(p) + 1;
            switch (slot.stage) {
            case Slot::Idle:
                // A key goes in only while keys remain, the pause has passed, and describedOpen
                // says the plug is open.
                if (!inserting || inserted >= settings.keys || now < slot.due || !describedOpen(s, plug))
                    break;
                {
                    sim::KeyScript script;
                    script.hello = kHellos[uniform(0, 3)];
                    script.helloArg = static_cast<uint8_t>(uniform(0, 255));
                    const int size = uniform(0, 99);
                    // Draws of 0 to 69 give 0 to 4 data messages, 70 to 95 give 5 to 20, and 96 to
                    // 99 give 100 to 150.
                    script.dataMessages = size < 70 ? uniform(0, 4) : size < 96 ? uniform(5, 20) : uniform(100, 150);
                    // Clears bit 0x20 of a value from 0x10 to 0x7F, so 0x35 becomes 0x15; the
                    // result always lies between 0x10 and 0x5F.
                    script.dataCommand = static_cast<uint8_t>(uniform(0x10, 0x7F) & ~0x20);
                    script.priority = kPriority[uniform(0, 5)];
                    const uint32_t id = static_cast<uint32_t>(inserted);
                    // The id goes in 24 bits, most significant byte first. The cap of 10,000,000
                    // keys in readSettings stays below 16,777,216, so no two keys share a tag.
                    script.tag = {kTagMark, static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                                  static_cast<uint8_t>(id)};
                    // The book learns of the key before the simulator does; see Book::insert.
                    slot.key = static_cast<int>(book->insert(s, plug, script));
                    // A failed insert leaves this helper; runKeys checks HasFatalFailure after
                    // each pass.
                    ASSERT_TRUE(st.sim->insert(plug, script));
                    ++inserted;
                    slot.stage = Slot::Syncing;
                }
                break;
            case Slot::Syncing: {
                const uint32_t id = static_cast<uint32_t>(slot.key);
                if (book->ended(id)) {
                    book->settle(id);
                    slot.stage = Slot::Ended;
                    // The key stays in for 0 to 300 ms after its result before it is pulled.
                    slot.due = now + std::chrono::milliseconds(uniform(0, 300));
                } else if (now - book->lastProgress(id) > 180s) {
                    // Nothing has moved for three minutes: the key is stuck.
                    book->setOutcome(id, Outcome::Unresolved, "no result for 180 s after its last message");
                    ++unresolved;
                    slot.stage = Slot::Ended;
                    // A stuck key is pulled on the next pass.
                    slot.due = now;
                }
                break;
            }
            case Slot::Ended:
                if (now < slot.due)
                    break;
                // The plug is cleared in the book first, so nothing the pull sets off is credited
                // to the old key.
                book->pulled(s, plug);
                ASSERT_TRUE(st.sim->pull(plug));
                slot.stage = Slot::Idle;
                slot.key = -1;
                // A pause before the next key, so that the faults meet keys
                // in every stage.
                slot.due = now + std::chrono::milliseconds(uniform(300, 4000));
                break;
            }
        }
    }
}

void Soak::runKeys()
{
    nextFault = Clock::now() + 500ms;
    // Real time: 120 s plus 3 s per key, so 720 s for the default 200 keys.
    const auto limit = Clock::now() + std::chrono::seconds(120 + settings.keys * 3);
    bool busy = true;
    while (busy) {
        const auto now = Clock::now();
        if (now > limit) {
            std::string why;
            allReady(&why);
            // FAIL returns from runKeys; the test checks HasFatalFailure after it.
            FAIL() << "the keys did not get through in time: " << inserted << " of " << settings.keys
                   << " inserted; stations:\n" << why;
        }
        for (auto& st : stations)
            endStationFault(st);
        if (serverDown && now >= serverBackAt) {
            ASSERT_TRUE(server->start()) << "the sync server did not start again";
            serverDown = false;
        }
        const bool inserting = inserted < settings.keys;
        // Faults come every 200 to 1600 ms while keys remain to insert. Once the last key is in,
        // clearFaults ends them all, even though keys may still be syncing.
        if (inserting && now >= nextFault) {
            injectFault();
            nextFault = Clock::now() + std::chrono::milliseconds(uniform(200, 1600));
        }
        if (!inserting)
            clearFaults();
        driveSlots(inserting);
        if (HasFatalFailure())
            return;
        // A service that has ended is a fatal failure, reported with its output.
        ASSERT_TRUE(service->alive()) << "KSSService ended during the soak; output:\n"
                                      << test::readFile(service->outputFile());
        // The loop runs until every key has been inserted and every slot is Idle again.
        busy = inserted < settings.keys;
        for (auto& st : stations)
            for (auto& slot : st.slots)
                busy = busy || slot.stage != Slot::Idle;
        std::this_thread::sleep_for(10ms);
    }
}

std::string Soak::describeKey(const Key& k)
{
    std::ostringstream o;
    o << "key " << k.id << " (station " << k.station << " plug " << k.plug << "): " << outcomeName(k.outcome)
      << (k.why.empty() ? "" : " - " + k.why) << "; attempts " << int(k.attempts) << ", results " << k.results
      << ", last result for attempt " << k.resultAttempt << (k.lastResultFinished ? " finished" : " not finished")
      << ", key errors " << k.keyErrors << "\n  messages sent:";
    for (const auto& m : k.sent)
        o << " [" << int(m.attempt) << "]" << m.data;
    const StationLog log = book->station(k.station);
    o << "\n  station's recent display texts:";
    for (const auto& [t, text] : log.displays)
        o << " \"" << printable(text) << "\"";
    o << "\n";
    return o.str();
}

TEST_F(Soak, KeysSyncOrEndVisiblyUnderRandomFaultsAndNothingIsLost)
{
    started = Clock::now();
    startEverything();
    if (HasFatalFailure())
        return;
    registerStations();
    if (HasFatalFailure())
        return;

    // Threads open their registry connections when they first need one: the
    // manager's thread does at its first suspend. One suspend and resume
    // before counting, so that only what the soak leaves behind counts.
    if (logind) {
        // Sends PrepareForSleep true, then false.
        for (const char* sleeping : {"true", "false"})
            bus->call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal",
                       "sssav", "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "1", "b", sleeping},
                      true);
        cli->retryRegistration();
    }
    // Starting counts, once every station is ready and nothing moves.
    int threadsBefore = 0, fdsBefore = 0;
    std::string fdsListBefore;
    // Takes counts twice, 1 s apart. They must agree and every station must be ready, or the
    // sampling is repeated, for up to 60 s.
    ASSERT_TRUE(pollUntil([&] {
        const int t = service->threads(), f = service->descriptors();
        std::this_thread::sleep_for(1s);
        threadsBefore = service->threads();
        fdsBefore = service->descriptors();
        fdsListBefore = service->describeDescriptors();
        return t == threadsBefore && f == fdsBefore && allReady();
    }, 60s));
    const auto soakStart = Clock::now();

    runKeys();
    if (HasFatalFailure())
        return;
    // Returns at once when runKeys has already cleared the faults.
    clearFaults();
    const double soakSeconds = std::chrono::duration<double>(Clock::now() - soakStart).count();

    // Every station ready again: a registration the faults left failed is
    // retried the way a user would.
    std::string why;
    auto lastRetry = Clock::now();
    // Registration is retried every 5 s for up to 180 s. EXPECT rather than ASSERT, so the
    // accounts below are still made.
    const bool ready = pollUntil([&] {
        why.clear();
        if (allReady(&why))
            return true;
        if (Clock::now() - lastRetry > 5s) {
            cli->retryRegistration();
            lastRetry = Clock::now();
        }
        return false;
    }, 180s);
    EXPECT_TRUE(ready) << why;

    // Threads and descriptors back to where they started.
    int threadsAfter = 0, fdsAfter = 0;
    // Gives the service up to 60 s to close what the faults opened.
    const bool settled = pollUntil([&] {
        threadsAfter = service->threads();
        fdsAfter = service->descriptors();
        return threadsAfter == threadsBefore && fdsAfter == fdsBefore;
    }, 60s);
    EXPECT_TRUE(settled) << "threads " << threadsBefore << " -> " << threadsAfter << ", descriptors " << fdsBefore
                         << " -> " << fdsAfter << "; before:\n" << fdsListBefore << "after:\n"
                         << service->describeDescriptors();

    // The accounts: keys, what the service said, what the server received.
    std::this_thread::sleep_for(200ms);   // the last events on their way through the pipe
    // No more events arrive after this, so the counts below are final.
    events->stop();
    const auto keys = book->keys();
    const ServerRecord record = readTap(server->tapFile());
    const auto syncDone = events->count(EVENT_SYNC_DONE, u"Sync done.");
    const auto syncing = events->count(EVENT_KEY_SYNCING);

    // Keyed by guid, address (the plug) and data hex. An entry whose fate is "processed" or
    // "delayed" counts as received; any other fate counts as faulted.
    std::map<std::string, std::pair<int, std::string>> processed;   // guid/data -> (count, fate)
    std::map<std::string, int> faulted;
    std::set<std::string> stationGuids;
    for (const auto& st : stations)
        stationGuids.insert(st.guid);
    uint64_t serverKeyEntries = 0, serverOther = 0, unknownGuid = 0;
    std::map<std::string, uint64_t> fates;
    for (const auto& e : record.entries) {
        ++fates[e.fate];
        if (!stationGuids.count(e.guid)) {
            ++unknownGuid;
            continue;
        }
        // At least 14 hex digits means 7 bytes, as onPacket requires. Digits 4 and 5 hold the
        // third byte, where the soak mark sits.
        const bool tagged = e.keyData && e.data.size() >= 14 && e.data.compare(4, 2, "5a") == 0;
        if (!tagged) {
            ++serverOther;
            continue;
        }
        ++serverKeyEntries;
        const std::string id = e.guid + "/" + std::to_string(e.address) + "/" + e.data;
        if (e.fate == "processed" || e.fate == "delayed")
            ++processed[id].first, processed[id].second = e.fate;
        else
            ++faulted[id];
    }

    uint64_t sent = 0, delivered = 0, lostFaulted = 0, lostBefore = 0, duplicates = 0;
    int synced = 0, notFinished = 0, pending = 0, syncedWithLoss = 0, notFinishedWithLoss = 0,
        notFinishedKeyError = 0;
    // How many times a station sent each message, repeats included; compared against processed
    // below.
    std::map<std::string, int> stationSent;   // guid/address/data -> times a station sent it
    for (const Key& k : keys)
        for (const auto& m : k.sent)
            ++stationSent[stations[static_cast<size_t>(k.station)].guid + "/" + std::to_string(k.plug) + "/" + m.data];
    std::string failures;
    for (const Key& k : keys) {
        const std::string& guid = stations[static_cast<size_t>(k.station)].guid;
        // For a synced key, only the messages of its latest attempt must all have reached the
        // server. Earlier attempts may lose messages.
        bool lastAttemptWhole = true;
        bool anyLoss = false;
        for (const auto& m : k.sent) {
            ++sent;
            const std::string id = guid + "/" + std::to_string(k.plug) + "/" + m.data;
            auto it = processed.find(id);
            const bool got = it != processed.end();
            // Each message is counted once: delivered, lost in a faulty reply, or never seen by
            // the server.
            if (got) {
                ++delivered;
            } else if (faulted.count(id)) {
                ++lostFaulted;
            } else {
                ++lostBefore;
            }
            anyLoss = anyLoss || !got;
            if (m.attempt == k.attempts && !got)
                lastAttemptWhole = false;
        }
        switch (k.outcome) {
        case Outcome::Synced:
            ++synced;
            if (!lastAttemptWhole) {
                ++syncedWithLoss;
                failures += "synced with messages of its last attempt missing at the server: " + describeKey(k);
            }
            break;
        case Outcome::NotFinished:
            ++notFinished;
            // Losses are allowed for a key that did not finish; they are only counted.
            notFinishedWithLoss += anyLoss;
            notFinishedKeyError += k.keyErrors > 0;
            break;
        // Unresolved keys are neither synced nor not finished, so the sum check below fails as
        // well.
        case Outcome::Unresolved: failures += describeKey(k); break;
        case Outcome::Pending:
            ++pending;
            failures += describeKey(k);
            break;
        }
    }
    // Nothing at the server that no station sent, nothing twice.
    uint64_t invented = 0;
    // A message processed more often than it was sent adds the difference: sent once and processed
    // twice adds one duplicate.
    for (const auto& [id, v] : processed) {
        auto it = stationSent.find(id);
        if (it == stationSent.end())
            ++invented, failures += "the server received a key message no station sent: " + id + "\n";
        else if (v.first > it->second)
            duplicates += static_cast<uint64_t>(v.first - it->second),
                failures += "message " + id + " reached the server " + std::to_string(v.first) + " times, sent " +
                            std::to_string(it->second) + "\n";
    }

    // What the service said against what the stations saw.
    std::map<std::pair<int, uint32_t>, int> finishedByPlug;
    for (const Key& k : keys)
        if (k.outcome == Outcome::Synced)
            ++finishedByPlug[{k.station, static_cast<uint32_t>(k.plug)}];
    int doneEvents = 0, syncingEvents = 0;
    for (const auto& [where, n] : syncDone)
        doneEvents += n;
    for (const auto& [where, n] : syncing)
        syncingEvents += n;
    // Compared only when no event was missed. Fewer "Sync done." events than finished keys on a
    // plug is a failure; more is allowed.
    const bool eventsComplete = events->missed() == 0;
    if (eventsComplete)
        for (const auto& [where, n] : finishedByPlug) {
            auto it = syncDone.find(where);
            const int said = it == syncDone.end() ? 0 : it->second;
            if (said < n)
                failures += "station " + std::to_string(where.first) + " plug " + std::to_string(where.second) + ": " +
                            std::to_string(n) + " keys got SyncResult finished, the service said \"Sync done.\" " +
                            std::to_string(said) + " times\n";
        }
    std::map<std::string, int> tranTotals;
    for (const auto& [where, states] : record.tran)
        for (const auto& [state, n] : states)
            tranTotals[state] += n;

    // The service stops at Enter, cleanly.
    const auto status = service->stop(120s);
    const std::string output = test::readFile(service->outputFile());
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "KSSService did not end cleanly at Enter (status " << (status ? *status : -1) << "); output tail:\n"
        << output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
    // Any of these texts in the output fails the test.
    for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"})
        EXPECT_EQ(output.find(report), std::string::npos) << "sanitizer report in KSSService's output:\n" << output;

    std::printf("\n==== soak summary (seed %" PRIu64 ") ====\n", settings.seed);
    std::printf("keys inserted             %d in %.1f s (%d stations, %zu plugs)\n", inserted, soakSeconds,
                settings.stations, [&] { size_t n = 0; for (auto& s : stations) n += s.slots.size(); return n; }());
    std::printf("  synced                  %d (SyncResult finished; the service said \"Sync done.\" %d times)\n",
                synced, doneEvents);
    std::printf("  not finished, visibly   %d (SyncResult not finished; %d had messages lost on the way, %d a key error)\n",
                notFinished, notFinishedWithLoss, notFinishedKeyError);
    // Stuck keys and keys never settled are counted together.
    std::printf("  unresolved              %d\n", unresolved + pending);
    std::printf("service events            %zu (\"Syncing key...\" %d, missed %" PRIu64 ", unmapped %" PRIu64
                "; %" PRIu64 " notices of the pipe link going down or back up)\n",
                events->total(), syncingEvents, events->missed(), events->unmapped(), events->linkNotices());
    std::printf("faults injected:\n");
    int faultTotal = 0;
    for (const auto& [kind, n] : faults)
        std::printf("  %-30s %d\n", kind.c_str(), n), faultTotal += n;
    std::printf("  %-30s %d (server started %d times)\n", "all", faultTotal, server->starts());
    std::printf("key messages sent by the stations %" PRIu64 "\n", sent);
    std::printf("  received and processed by the server %" PRIu64 "\n", delivered);
    std::printf("  received in a faulty reply (lost by design) %" PRIu64 "\n", lostFaulted);
    std::printf("  never reached the server (failed post, cut link, reset) %" PRIu64 "\n", lostBefore);
    std::printf("  duplicated %" PRIu64 ", invented %" PRIu64 ", synced keys missing any %d\n", duplicates, invented,
                syncedWithLoss);
    std::printf("server entries: key messages %" PRIu64 ", other %" PRIu64 ", unknown station %" PRIu64
                ", unreadable tap lines %" PRIu64 "; by fate:",
                serverKeyEntries, serverOther, unknownGuid, record.badLines);
    for (const auto& [fate, n] : fates)
        std::printf(" %s %" PRIu64, fate.c_str(), n);
    std::printf("\nserver sent %" PRIu64 " messages; transaction states:", record.messagesOut);
    for (const auto& [state, n] : tranTotals)
        std::printf(" %s %d", state.c_str(), n);
    uint64_t untagged = 0, relayable = 0;
    for (int s = 0; s < settings.stations; ++s) {
        const StationLog log = book->station(s);
        untagged += log.untagged;
        relayable += log.relayable;
    }
    std::printf("\nstation messages for the server %" PRIu64 " (of them not key messages: %" PRIu64 ")\n", relayable,
                untagged);
    std::printf("service threads %d -> %d, descriptors %d -> %d; every station ready again: %s\n", threadsBefore,
                threadsAfter, fdsBefore, fdsAfter, ready ? "yes" : "NO");
    std::printf("==== end of soak summary ====\n");
    std::fflush(stdout);

    EXPECT_EQ(inserted, settings.keys);
    // Each inserted key must end as synced or as visibly not finished.
    EXPECT_EQ(synced + notFinished, inserted) << failures;
    EXPECT_TRUE(failures.empty()) << failures << "service log: " << env.path("service.log");
    EXPECT_EQ(record.badLines, 0u);
    EXPECT_GT(synced, 0) << "no key synced at all";
}

} // namespace
