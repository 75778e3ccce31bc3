// The virtual sync station: a listening socket on the simulated-station
// transport that answers a controller the way a station does, plays the keys
// inserted in its plugs, and misbehaves on request. It keeps to the wire
// rules the system keeps and nothing more.
//
// Station side:
// - Every plain message from the controller is answered with an ACK (same
//   address, whole seq byte and type); queries carry their answer data:
//   StationQuery [model, major, minor, plug count, 16-byte station id],
//   PlugQuery [model, major, minor, 16-byte plug id], PlugStatus [1 open,
//   2 key present, or the fault value], StationStore query [L, location,
//   pass key bytes (model 2 and up only)]. A StationStore with data is
//   remembered and answered with the stored layout; one whose L runs past
//   its length is NAKed with code NAK_BAD_LAYOUT. A message to a plug the
//   station does not have is NAKed with code NAK_NO_PLUG.
// - A Reset (address 0, seq 0) is ACKed with seq 0; then the station starts
//   afresh: answers not yet given are dropped, the unasked counter starts
//   again and every inserted key begins its dialogue again.
// - Unasked messages (plug status changes, key messages) carry seq
//   0x80 | counter; the controller's ACKs of them are recorded.
// - One connection at a time: a new one replaces the old one.
//
// The key dialogue (the key's side lies outside the system; this is the
// simulator's own small script, see KeyScript):
//   1. Insert: the station sends PlugStatus [2] for the plug. The key sends
//      its hello, KeyData [hello, helloArg], at once when the controller is
//      connected, or after the controller's PlugStatus query finds it.
//   2. When the hello asks for a continue ((hello & 0xF3) == 0x81), the key
//      waits for the controller's continue KeyData [0xC3, helloArg]; then
//      (or at once when the hello does not ask) it sends `dataMessages`
//      KeyData [dataCommand, n] (n = 1, 2, ...) and, unless `priority` is
//      0, the priority request KeyData [priority, 0]. A key should send at
//      least one message after a continue: the controller holds its display
//      until the key speaks again.
//   3. Every server KeyData relayed to the key is ACKed like any message. An
//      invoke KeyData [0xC0, op] is completed by KeyData [invokeDone, op]
//      (invokeDone has bit 0x20 set).
//   4. A SyncResult is shown ("sync result: finished" / "not finished").
//   With a tag (KeyScript::tag) every message of the key carries it and the
//   attempt number after its own bytes.
//   Pull sends PlugStatus [1]; fault sends PlugStatus [fault value].
//
// Output lines (to the sink, and kept for output()):
//   listening on <path> | connected | connection replaced |
//   disconnected: <why> | hung up | vanished |
//   display: "<text>" (a line break shown as " | ", other bytes outside
//   0x20-0x7E as \xNN) | plug N: key inserted | plug N: key pulled |
//   plug N: fault V | plug N: continue XX | plug N: invoke XX completed |
//   plug N: sync result: finished|not finished | plug N: key error |
//   store: location "<text>" pass key N bytes |
//   host status: registered R state S | reset | nak: seq XX code C |
//   error: <what> | and with `verbose`: recv: <json>, send: <json>,
//   recv: bad packet of N bytes.
//
// Threads: one station thread owns the socket and the connection and does
// all I/O, waiting on one wait for a wake event, the listener, the
// connection and the answer-delay timer; no busy waiting. Every other
// member is under mutex_, so the command methods and the records can be
// used from any thread.
#pragma once

#include "records/StationMessage.h"
#include "platform/Event.h"
#include "platform/StationDevice.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kss::sim {

using Id = std::array<uint8_t, 16>;

inline constexpr uint8_t NAK_NO_PLUG = 1;      // a message to a plug the station does not have
inline constexpr uint8_t NAK_BAD_LAYOUT = 2;   // a StationStore whose location runs past its length
inline constexpr uint8_t PLUG_FAULT_DEFAULT = 3;

struct KeyScript {
    uint8_t hello = 0x85;         // first command byte; a 0x81-class byte asks for a continue
    uint8_t helloArg = 0x01;      // data [1] of the hello, copied back in the continue
    int dataMessages = 1;         // KeyData [dataCommand, n] sent after the continue
    uint8_t dataCommand = 0x10;
    uint8_t priority = 0x90;      // priority request sent last; 0 for none
    uint8_t invokeDone = 0xA0;    // command byte completing an invoke (bit 0x20 set)
    // When not empty (at most 8 bytes): appended to every message the key
    // sends, followed by the dialogue's attempt number (1 at the first
    // hello after insertion, one more each time the dialogue starts again),
    // so that every key message can be told apart wherever it turns up.
    std::vector<uint8_t> tag;
};

struct PlugOptions {
    uint8_t model = 1;
    uint8_t versionMajor = 1;
    uint8_t versionMinor = 0;
    std::optional<Id> id;         // none: made from the station's serial and the plug number
};

struct Options {
    std::string serial = "0001";  // the hardware id ends in &sn_<serial>
    uint8_t model = 2;
    uint8_t versionMajor = 4;
    uint8_t versionMinor = 3;
    int plugCount = 2;            // as sent; 0 and above 3 make a bad station
    std::optional<Id> stationId;  // none: made from the serial
    std::vector<PlugOptions> plugs;   // per plug from 1; missing ones take the defaults
    std::vector<uint8_t> location;    // what StationStore holds at start
    std::vector<uint8_t> passKey;
    uint32_t delayMs = 0;         // answer delay, scaled by the layer's clock
    std::string dir;              // station directory; empty: KSS_STATION_DIR
    // The transport served: the platform's own, or TCP (a port file), which
    // Windows programs under Wine can reach.
    platform::StationTransport transport = platform::defaultStationTransport();
    KeyScript key;                // the dialogue of every inserted key
    bool verbose = false;         // a line for every message in and out
    uint32_t writeTimeoutMs = 6000;   // a controller that reads nothing for this long is dropped
    // Called for every packet received from the controller (fromController
    // true) and every packet written to it, in order, on the station thread
    // or a command's thread; it must not call the command methods.
    std::function<void(bool fromController, const StationMessage& message, uint32_t bytes)> tap;
};

// Empty when the options make a station, else what is wrong.
std::string validateOptions(const Options& options);
// The socket's file name: vid_04d8&pid_a59c&sn_<serial>.
std::string hardwareIdName(const std::string& serial);
// Display text bytes as one output line's text (see above).
std::string renderDisplay(const uint8_t* bytes, size_t count);

// The program's command line.
struct CommandLine {
    Options options;
    bool stay = false;   // end of input keeps the station until SIGTERM/SIGINT
    bool help = false;
};
// False with `error` set when an argument is unknown, missing or out of range.
bool parseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error);
std::string usageText();

// A message as the station saw or sent it; `bytes` is the transfer size.
struct Packet {
    StationMessage message;
    uint32_t bytes;
};

// Both directions in the order they happened, so a test can ask what the
// controller sent next after a given station message.
struct Traffic {
    bool fromController;
    Packet packet;
};

class StationSim {
public:
    using Sink = std::function<void(const std::string& line)>;

    // The sink may be called from any thread, one line at a time; it must
    // not call the command methods.
    explicit StationSim(Options options, Sink sink = {});
    ~StationSim();
    StationSim(const StationSim&) = delete;
    StationSim& operator=(const StationSim&) = delete;

    // Listen and start the station thread: 0 or the error number
    // (ERROR_INVALID_PARAMETER for bad options, ERROR_ALREADY_EXISTS when a
    // live station has the name).
    uint32_t start();
    // Stop the thread, close the connection and remove the socket file.
    void stop();
    const std::string& path() const { return path_; }

    // Commands, from any thread, carried out in order. Those naming a plug
    // answer false (and write an error line) for a plug the station lacks.
    bool insert(int plug);
    bool insert(int plug, const KeyScript& script);
    bool pull(int plug);
    bool fault(int plug, uint8_t value = PLUG_FAULT_DEFAULT);
    void setSilent(bool on);            // drop everything: no answers, nothing unasked
    void setVerbose(bool on);           // a line for every message in and out
    void setDelay(uint32_t ms);         // answer late
    void nakNext(int count, uint8_t code);
    bool keyError(int plug);            // the key sends KeyError
    bool keyData(int plug, const std::vector<uint8_t>& data);   // the key sends KeyData with these bytes
    void sendUnknownType(uint8_t address, uint8_t type);
    void sendShortPacket(uint32_t bytes);   // 1-64 bytes of a message, report number first
    void sendRaw(const std::vector<uint8_t>& packet);
    void hangUp();    // close the connection, keep listening
    void vanish();    // close the connection, stop listening, remove the socket file
    void appear();    // listen again after vanish
    // One line of the command language (see usageText); false with `error`
    // for a line that does not parse. "quit" sets quitRequested().
    bool command(const std::string& line, std::string* error = nullptr);
    bool quitRequested() const;
    std::vector<std::string> status() const;

    // Records, from any thread. The newest 4096 of each kind are kept.
    std::vector<Packet> received() const;           // every packet from the controller
    std::vector<StationMessage> sent() const;       // every message written to it
    std::vector<StationMessage> acks() const;       // its answers to unasked messages
    std::vector<Traffic> traffic() const;           // everything in and out, in order
    uint64_t receivedCount() const;                 // packets received in all
    std::string display() const;                    // the last display text's bytes
    std::vector<std::string> output() const;        // the newest output lines
    bool connected() const;
    uint64_t connections() const;                   // connections accepted in all
    uint32_t unackedCount() const;                  // unasked messages not yet answered
    uint8_t plugStatus(int plug) const;             // 1 open, 2 key, else the fault value; 0 no such plug

private:
    enum class Stage { Idle, AwaitContinue, Talking };
    struct Plug {
        PlugOptions options;
        uint8_t status = 1;       // what a PlugStatus query answers
        Stage stage = Stage::Idle;
        KeyScript script;
        uint8_t attempt = 0;      // hellos since the key went in
    };
    struct Action {
        enum Kind { Send, HangUp, Vanish, Appear } kind;
        std::vector<uint8_t> packet;   // Send
    };
    struct Pending {
        StationMessage message;
        double dueMs;                  // on the scaled clock
    };

    void run();
    void acceptConnection();
    void readPackets();
    void closeConnection(const std::string& why);
    void perform(std::vector<Action>& actions);

    // Under mutex_.
    void handlePacket(const uint8_t* bytes, uint32_t size);
    void answerDue(double nowMs);
    void answer(const StationMessage& m);
    void react(int plug, const StationMessage& m);
    void restartKeys(bool sayHello);
    void hello(int plug);
    void sendBody(int plug);
    StationMessage keyMessage(int plug, std::initializer_list<uint8_t> head) const;
    void queueMessage(const StationMessage& m);
    void queueUnasked(StationMessage m);
    void queueAction(Action::Kind kind);
    void dropQueuedSends();
    bool checkPlug(int plug);
    void line(std::string text);
    void flushLines();
    void armTimer(double nowMs);

    const Options options_;            // written once in the constructor
    const Sink sink_;
    std::string path_;                 // written once in the constructor

    // Station thread only.
    platform::StationListener listener_;
    platform::StationDevice connection_;
    std::thread thread_;
    platform::Event wake_{false};
    platform::WaitableTimer timer_{false};

    std::mutex sinkMutex_;             // one flush of lines at a time, in order
    mutable std::mutex mutex_;
    std::vector<Plug> plugs_;          // index 0 is plug 1
    Id stationId_{};
    std::vector<uint8_t> location_;
    std::vector<uint8_t> passKey_;
    bool silent_ = false;
    bool verbose_ = false;
    uint32_t delayMs_ = 0;
    int naksLeft_ = 0;
    uint8_t nakCode_ = 0;
    uint8_t counter_ = 0;              // of unasked messages
    bool isConnected_ = false;
    bool stopping_ = false;
    bool quit_ = false;
    uint64_t connections_ = 0;
    uint64_t receivedCount_ = 0;
    std::string display_;
    std::deque<Pending> pending_;      // answers waiting for their delay
    std::vector<Action> actions_;      // for the station thread, in order
    std::vector<std::string> lines_;   // not yet given to the sink
    std::deque<Packet> received_;
    std::deque<StationMessage> sent_;
    std::deque<StationMessage> acks_;
    std::deque<Traffic> traffic_;
    std::deque<std::string> output_;
    std::vector<StationMessage> unacked_;   // unasked messages sent, not yet answered
};

} // namespace kss::sim
