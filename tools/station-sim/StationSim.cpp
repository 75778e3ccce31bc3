// The virtual station's engine: options and command line, the command
// language, the station thread, the answers and the key dialogue.
#include "tools/station-sim/StationSim.h"

#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/WinError.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

namespace kss::sim {

namespace {

// Each history deque (received_, sent_, acks_, traffic_) is trimmed to this many entries by
// keepNewest, and unacked_ is capped at the same number in queueUnasked.
constexpr size_t kKeep = 4096;        // records of each kind kept
constexpr size_t kKeepLines = 1000;
// These origin bits are ORed into the seq of every message the station sends on its own;
// queueUnasked fills the low bits from counter_.
constexpr uint8_t kUnaskedOrigin = SEQ_ORIGIN_STATION;

// Appends first, then drops from the front until at most limit entries remain, so the deque always
// holds the newest records. With limit 4096, the 4097th push drops the oldest entry.
template <typename T>
void keepNewest(std::deque<T>& records, T item, size_t limit = kKeep)
{
    records.push_back(std::move(item));
    while (records.size() > limit)
        records.pop_front();
}

// Milliseconds on the layer's scaled clock: delays measured here shrink with
// KSS_TIME_SCALE like every wait of the system.
double scaledNowMs()
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Real milliseconds are multiplied by the scale. At a scale of 10, a 100 ms delay added to
    // this value comes due after 10 real milliseconds.
    return static_cast<double>(ns.count()) / 1e6 * platform::timeScale();
}

std::string hex2(uint8_t value)
{
    // Two lowercase digits with the high nibble first, so 0x3c becomes "3c".
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 0x0F]};
}

std::string hexBytes(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += hex2(bytes[i]);
    return text;
}

// Accepts only a complete run of decimal digits within [low, high]. Since from_chars into an
// unsigned value takes no sign, "-1" fails, and "12x" fails because ptr stops short of the end.
template <typename N>
bool parseNumber(std::string_view text, N& out, N low, N high)
{
    unsigned long long value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
        return false;
    // Both bounds are widened to unsigned long long before comparing, so "300" for a uint8_t in
    // 0-255 is rejected here instead of wrapping to 44 in the cast below.
    if (value < static_cast<unsigned long long>(low) || value > static_cast<unsigned long long>(high))
        return false;
    out = static_cast<N>(value);
    return true;
}

// Hex digit pairs, optionally split by blanks; false for anything else.
bool parseHex(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    // high holds the first digit of a pair, or -1 when no half byte is pending. So "0a 1b" yields
    // {0x0a, 0x1b}, while "a b" fails at the blank.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (high >= 0)
                return false;   // an odd digit before a blank
            continue;
        }
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // An odd digit count, such as "abc", leaves a half byte and fails. Empty text yields an empty
    // vector and succeeds, so callers that need bytes check the size.
    return high < 0;
}

// Succeeds only for exactly one byte, so "a0" and " a0 " pass but "a" or "a0a1" fail.
bool parseHexByte(std::string_view text, uint8_t& out)
{
    std::vector<uint8_t> bytes;
    if (!parseHex(text, bytes) || bytes.size() != 1)
        return false;
    out = bytes[0];
    return true;
}

// The digit count must be exactly twice the Id size; a shorter or longer string fails and leaves
// out unchanged.
bool parseId(std::string_view text, Id& out)
{
    std::vector<uint8_t> bytes;
    if (!parseHex(text, bytes) || bytes.size() != out.size())
        return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

// "4.3"
bool parseVersion(std::string_view text, uint8_t& major, uint8_t& minor)
{
    // Splits at the first dot only, so "4.3.1" fails because "3.1" is not a whole number. A text
    // without a dot also fails.
    size_t dot = text.find('.');
    return dot != std::string_view::npos && parseNumber<uint8_t>(text.substr(0, dot), major, 0, 255) &&
           parseNumber<uint8_t>(text.substr(dot + 1), minor, 0, 255);
}

// Runs of blanks, tabs and newlines collapse, and an all-blank line gives no words.
std::vector<std::string> split(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Rejoins words[from..] with single blanks. The command parser uses it to hand all the hex words
// after a command to parseHex as one string.
std::string join(const std::vector<std::string>& words, size_t from)
{
    std::string text;
    for (size_t i = from; i < words.size(); ++i)
        text += (i > from ? " " : "") + words[i];
    return text;
}

// Allows 1 to 32 ASCII letters, digits, '_' or '-'. The serial becomes part of the socket path
// that hardwareIdName builds.
bool validSerial(const std::string& serial)
{
    if (serial.empty() || serial.size() > 32)
        return false;
    return std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    });
}

// Writes "SIM-" plus at most 12 serial characters and leaves the rest of the Id zero. Serial
// "0001" gives the bytes "SIM-0001" followed by zeros.
Id defaultStationId(const std::string& serial)
{
    Id id{};
    std::string text = "SIM-" + serial.substr(0, 12);
    std::copy(text.begin(), text.end(), id.begin());
    return id;
}

// Copies the station Id and overwrites its first three bytes. For plug 2 of "SIM-0001…", the
// result is 'P', 'L', 0x02, then "-0001…".
Id defaultPlugId(const Id& station, int plug)
{
    Id id = station;
    id[0] = 'P';
    id[1] = 'L';
    id[2] = static_cast<uint8_t>(plug);
    return id;
}

// Builds a message with its data bytes but leaves seq as startMessage sets it; queueUnasked
// assigns the real seq.
StationMessage unasked(uint8_t address, uint8_t type, std::initializer_list<uint8_t> data)
{
    StationMessage m = startMessage(address, type);
    for (uint8_t b : data)
        appendData(m, b);
    return m;
}

// Receives static_cast<int>(Plug::stage) from status(); any value past 1 reads as talking.
const char* stageName(int stage)
{
    switch (stage) {
    case 0: return "key";
    case 1: return "key (waiting for continue)";
    default: return "key (talking)";
    }
}

} // namespace

// ---- options ----

std::string hardwareIdName(const std::string& serial) { return "vid_04d8&pid_a59c&sn_" + serial; }

// Shows a newline byte as " | " and printable ASCII as itself. Backslash and every other byte
// become \xNN, so "AB\nC\\" renders as "AB | C\x5c" and the output stays unambiguous.
std::string renderDisplay(const uint8_t* bytes, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = bytes[i];
        if (b == 0x0A)
            text += " | ";
        else if (b >= 0x20 && b <= 0x7E && b != '\\')
            text += static_cast<char>(b);
        else
            text += "\\x" + hex2(b);
    }
    return text;
}

// Returns an empty string when the options are usable, or one line describing the first problem
// found. start() calls it again, so options built in code get the same checks as command-line
// ones.
std::string validateOptions(const Options& o)
{
    if (!validSerial(o.serial))
        return "serial must be 1-32 letters, digits, '_' or '-'";
    if (o.plugCount < 0 || o.plugCount > 255)
        return "plug count must be 0-255";
    if (static_cast<int>(o.plugs.size()) > o.plugCount)
        return "more plug descriptions than plugs";
    // StationStore: data [0] L, the location, the pass key, in 60 data bytes.
    if (o.location.size() + o.passKey.size() > MESSAGE_DATA_BYTES - 1)
        return "location and pass key together must fit in 59 bytes";
    if (o.key.tag.size() > 8)
        return "a key's tag is at most 8 bytes";
    if (o.key.dataMessages < 0 || o.key.dataMessages > 1000)
        return "key messages must be 0-1000";
    // The bit test rejects a completion byte such as 0x80 that lacks bit 0x20.
    if (!(o.key.invokeDone & KeyCommand::InvokeCompleteBit))
        return "the invoke completion byte must have bit 0x20 set";
    // An empty --dir falls back to the platform's station directory, and only if both are empty is
    // there nowhere to listen.
    std::string dir = o.dir.empty() ? platform::stationDir() : o.dir;
    if (dir.empty())
        return "no station directory: give --dir or set KSS_STATION_DIR";
    return {};
}

// The text lists the command language that command() parses; keep the two in step when either
// changes.
std::string usageText()
{
    return "Usage: kss-station-sim [options]\n"
           "A virtual key sync station on the simulated-station transport.\n"
           "\n"
           "Options:\n"
           "  --serial S          serial number; the socket is <dir>/vid_04d8&pid_a59c&sn_S (default 0001)\n"
           "  --model N           station model 0-255 (default 2)\n"
           "  --version M.m       station version (default 4.3)\n"
           "  --plugs N           plug count 0-255; 1-3 is a good station (default 2)\n"
           "  --station-id HEX    station identifier, 32 hex digits\n"
           "  --plug N:MODEL[:M.m[:HEX]]  plug N's model, version and 32-hex-digit identifier\n"
           "  --location TEXT     location the station stores\n"
           "  --pass-key HEX      pass key bytes the station stores\n"
           "  --delay MS          answer delay in ms, divided by KSS_TIME_SCALE (default 0)\n"
           "  --dir PATH          station directory (default $KSS_STATION_DIR)\n"
           "  --tcp               listen on a TCP port of 127.0.0.1 named in the station's file\n"
           "                      (for Windows programs, which cannot reach the socket)\n"
           "  --key-hello HEX     a key's first command byte (default 85: asks for a continue)\n"
           "  --key-arg HEX       data [1] of the hello (default 01)\n"
           "  --key-messages N    key messages after the continue (default 1)\n"
           "  --key-command HEX   their command byte (default 10)\n"
           "  --key-priority HEX  the priority request sent last, 00 for none (default 90)\n"
           "  --key-invoke-done HEX  command byte completing an invoke (default a0)\n"
           "  --verbose           print every message in and out\n"
           "  --stay              at end of input keep running until SIGTERM or SIGINT\n"
           "                      (without it, end of input is the same as quit)\n"
           "  --help              this text\n"
           "\n"
           "Commands on standard input, one per line:\n"
           "  insert N | pull N | fault N [V]   key in, key out, plug fault (V default 3)\n"
           "  keyerror N | keydata N HEX...     the key in plug N sends KeyError / KeyData\n"
           "  silent on|off | delay MS | nak COUNT [CODE]   stop answering, answer late, NAK\n"
           "  unknown [ADDRESS [TYPE]] | short [BYTES] | raw HEX...   odd packets\n"
           "  hangup | vanish | appear          drop the connection / go away / come back\n"
           "  verbose on|off | status | quit\n";
}

// out is reset first, so nothing from an earlier call survives. On failure, error names the option
// and the value it got.
bool parseCommandLine(int argc, const char* const* argv, CommandLine& out, std::string& error)
{
    out = CommandLine{};
    Options& o = out.options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i] ? argv[i] : "";
        std::string value;
        bool hasValue = false;
        // Only arguments starting with "--" may carry "=value", so "--delay=50" and "--delay 50"
        // are the same, while "-h=x" stays an unknown option.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        // A switch given as "--stay=1" is an error, not a silent true.
        auto flag = [&](bool& target) {
            if (hasValue) {
                error = arg + " takes no value";
                return false;
            }
            target = true;
            return true;
        };
        // Takes the value from "=value" if present, or else consumes the next argv entry by
        // advancing i.
        auto next = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc || !argv[i + 1]) {
                error = arg + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        // Reports the option, what it expects and the text it got.
        auto bad = [&](const char* what) {
            error = arg + ": " + what + " (got \"" + value + "\")";
            return false;
        };

        if (arg == "--help" || arg == "-h") {
            if (!flag(out.help))
                return false;
        } else if (arg == "--stay") {
            if (!flag(out.stay))
                return false;
        } else if (arg == "--verbose") {
            if (!flag(o.verbose))
                return false;
        } else if (arg == "--serial") {
            if (!next())
                return false;
            if (!validSerial(value))
                return bad("1-32 letters, digits, '_' or '-'");
            o.serial = value;
        } else if (arg == "--model") {
            if (!next())
                return false;
            if (!parseNumber<uint8_t>(value, o.model, 0, 255))
                return bad("a number 0-255");
        } else if (arg == "--version") {
            if (!next())
                return false;
            if (!parseVersion(value, o.versionMajor, o.versionMinor))
                return bad("MAJOR.MINOR, each 0-255");
        } else if (arg == "--plugs") {
            if (!next())
                return false;
            if (!parseNumber<int>(value, o.plugCount, 0, 255))
                return bad("a number 0-255");
        } else if (arg == "--station-id") {
            if (!next())
                return false;
            Id id{};
            if (!parseId(value, id))
                return bad("32 hex digits");
            o.stationId = id;
        } else if (arg == "--plug") {
            if (!next())
                return false;
            // N:MODEL[:M.m[:HEX]]
            std::vector<std::string> parts;
            // Splits at every colon. "3:5:" gives an empty fourth part, which parseId then
            // rejects.
            for (size_t start = 0;;) {
                size_t colon = value.find(':', start);
                parts.push_back(value.substr(start, colon - start));
                if (colon == std::string::npos)
                    break;
                start = colon + 1;
            }
            int n = 0;
            PlugOptions plug;
            if (parts.size() < 2 || parts.size() > 4 || !parseNumber<int>(parts[0], n, 1, 255) ||
                !parseNumber<uint8_t>(parts[1], plug.model, 0, 255) ||
                (parts.size() > 2 && !parseVersion(parts[2], plug.versionMajor, plug.versionMinor)))
                return bad("N:MODEL[:MAJOR.MINOR[:32 hex digits]]");
            if (parts.size() > 3) {
                Id id{};
                if (!parseId(parts[3], id))
                    return bad("N:MODEL[:MAJOR.MINOR[:32 hex digits]]");
                plug.id = id;
            }
            // Grows plugs so that plug n sits at index n-1. Plugs without their own --plug keep
            // default PlugOptions, and the bound against --plugs is checked after the loop, so the
            // two options may come in any order.
            if (o.plugs.size() < static_cast<size_t>(n))
                o.plugs.resize(n);
            o.plugs[n - 1] = plug;
        } else if (arg == "--location") {
            if (!next())
                return false;
            o.location.assign(value.begin(), value.end());
        } else if (arg == "--pass-key") {
            if (!next())
                return false;
            if (!parseHex(value, o.passKey))
                return bad("hex digit pairs");
        } else if (arg == "--delay") {
            if (!next())
                return false;
            if (!parseNumber<uint32_t>(value, o.delayMs, 0, 3'600'000))
                return bad("milliseconds 0-3600000");
        } else if (arg == "--tcp") {
            // The local only lets flag() reject "--tcp=..."; the option's effect is the transport
            // setting.
            bool tcp = false;
            if (!flag(tcp))
                return false;
            o.transport = platform::StationTransport::Tcp;
        } else if (arg == "--dir") {
            if (!next())
                return false;
            if (value.empty())
                return bad("a directory");
            o.dir = value;
        } else if (arg == "--key-hello" || arg == "--key-arg" || arg == "--key-command" || arg == "--key-priority" ||
                   arg == "--key-invoke-done") {
            if (!next())
                return false;
            // The conditional chain below picks the KeyScript byte field named by the option and
            // stores the parsed byte there.
            uint8_t byte = 0;
            if (!parseHexByte(value, byte))
                return bad("one byte as two hex digits");
            (arg == "--key-hello"      ? o.key.hello
             : arg == "--key-arg"      ? o.key.helloArg
             : arg == "--key-command"  ? o.key.dataCommand
             : arg == "--key-priority" ? o.key.priority
                                       : o.key.invokeDone) = byte;
        } else if (arg == "--key-messages") {
            if (!next())
                return false;
            if (!parseNumber<int>(value, o.key.dataMessages, 0, 1000))
                return bad("a number 0-1000");
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // Help skips the cross-option checks, so "--help" works even when the other options do not fit
    // together.
    if (out.help)
        return true;
    // Example: "--plugs 2 --plug 3:5" leaves plugs with 3 entries and fails here with "--plug 3 is
    // beyond the plug count 2".
    if (static_cast<int>(o.plugs.size()) > o.plugCount) {
        error = "--plug " + std::to_string(o.plugs.size()) + " is beyond the plug count " + std::to_string(o.plugCount);
        return false;
    }
    std::string problem = validateOptions(o);
    if (!problem.empty()) {
        error = problem;
        return false;
    }
    return true;
}

// ---- the station ----

StationSim::StationSim(Options options, Sink sink) : options_(std::move(options)), sink_(std::move(sink))
{
    // Trailing slashes are stripped so the path has one separator, but a lone "/" stays as is.
    std::string dir = options_.dir.empty() ? platform::stationDir() : options_.dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    path_ = dir + "/" + hardwareIdName(options_.serial);
    // Without --station-id, the Id is derived from the serial, and plug Ids below are in turn
    // derived from it.
    stationId_ = options_.stationId.value_or(defaultStationId(options_.serial));
    // The clamp keeps the plug vector's size in range even for options that skipped
    // validateOptions.
    int count = std::clamp(options_.plugCount, 0, 255);
    plugs_.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Plug& plug = plugs_[i];
        if (static_cast<size_t>(i) < options_.plugs.size())
            plug.options = options_.plugs[i];
        // A plug Id not given by --plug is built from the station Id and the plug number, counting
        // from 1.
        if (!plug.options.id)
            plug.options.id = defaultPlugId(stationId_, i + 1);
        // Each plug starts with the command-line key script; insert with its own script replaces
        // it.
        plug.script = options_.key;
    }
    location_ = options_.location;
    passKey_ = options_.passKey;
    delayMs_ = options_.delayMs;
    verbose_ = options_.verbose;
}

StationSim::~StationSim() { stop(); }

uint32_t StationSim::start()
{
    // A running station cannot be started again. It returns ERROR_INVALID_STATE and leaves the
    // thread as it is.
    if (thread_.joinable())
        return platform::ERROR_INVALID_STATE;
    // A rejected option is reported through the sink and as the thread's last error, and nothing
    // is opened.
    std::string problem = validateOptions(options_);
    if (!problem.empty()) {
        {
            std::lock_guard lock(mutex_);
            line("error: " + problem);
        }
        flushLines();
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return platform::ERROR_INVALID_PARAMETER;
    }
    // The wake event and the timer must exist before the thread can wait on them; their own
    // creation error is returned.
    if (!wake_.valid() || !timer_.valid())
        return platform::getLastError();
    // The listener opens before the thread starts, so a failure here is reported to the caller and
    // no thread runs.
    uint32_t code = listener_.listen(path_, options_.transport);
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        if (code == platform::ERROR_SUCCESS)
            line("listening on " + path_);
        else
            line("error: cannot listen on " + path_ + ": " + platform::systemErrorText(code).value_or("error") +
                 " (" + std::to_string(code) + ")");
    }
    // flushLines takes mutex_ itself, so it runs after the lock is released.
    flushLines();
    if (code != platform::ERROR_SUCCESS)
        return code;
    // The thread owns listener_, connection_ and timer_ from here until stop() joins it.
    thread_ = std::thread([this] { run(); });
    return platform::ERROR_SUCCESS;
}

void StationSim::stop()
{
    // stopping_ is set under the lock and the thread is woken, so its next check after the wait
    // ends the loop before join returns.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.set();
        thread_.join();
    }
    // The thread has ended: its objects are this thread's now.
    connection_.close();
    listener_.close();
    std::lock_guard lock(mutex_);
    isConnected_ = false;
    pending_.clear();
}

void StationSim::run()
{
    for (;;) {
        // The wait set is rebuilt each pass: the listener only while listening and the connection
        // only while open. So a vanished station and a dropped controller are simply not waited
        // on.
        platform::Waitable* objects[4];
        size_t count = 0;
        objects[count++] = &wake_;
        if (listener_.isListening())
            objects[count++] = &listener_;
        if (connection_.isOpen())
            objects[count++] = &connection_;
        objects[count++] = &timer_;
        // The returned index points into this pass's objects. The wake event and the timer need no
        // handler of their own; they only lead on to the due answers below.
        uint32_t woke = platform::waitForMultipleObjects({objects, count}, platform::INFINITE);
        // Any result past the last object counts as failure and ends the station thread; stop()
        // still closes everything afterwards.
        if (woke >= count) {
            std::lock_guard lock(mutex_);
            line("error: wait failed (" + std::to_string(platform::getLastError()) + "); station stopped");
            break;
        }
        // Accepting and reading run without mutex_, since they do I/O; each takes the lock itself
        // for the shared state.
        if (objects[woke] == &listener_)
            acceptConnection();
        else if (objects[woke] == &connection_)
            readPackets();

        // Under one lock, answers that are due are moved into actions_, the timer is set for the
        // next one, and the whole queue is taken at once.
        std::vector<Action> actions;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            double now = scaledNowMs();
            answerDue(now);
            armTimer(now);
            actions.swap(actions_);
        }
        // The sends and connection changes run outside the lock, because perform calls
        // closeConnection, which takes mutex_.
        perform(actions);
        flushLines();
    }
    // Lines written on the way out of the loop, such as a wait failure, still reach the sink.
    flushLines();
}

void StationSim::acceptConnection()
{
    // A second controller replaces the first; this flag only chooses the log line.
    bool replacing = connection_.isOpen();
    uint32_t code = listener_.accept(connection_);
    // A pending accept means no controller is in yet, so nothing changes and nothing is logged.
    if (code == platform::ERROR_IO_PENDING)
        return;
    std::lock_guard lock(mutex_);
    if (code != platform::ERROR_SUCCESS) {
        line("error: accept failed (" + std::to_string(code) + ")");
        return;
    }
    // connections_ counts every successful accept, replacements included, and status() reports it.
    ++connections_;
    isConnected_ = true;
    // Nothing of the old connection carries over: its answers and its keys'
    // dialogues start again once the new controller asks.
    pending_.clear();
    unacked_.clear();
    restartKeys(false);
    dropQueuedSends();
    line(replacing ? "connection replaced" : "connected");
}

void StationSim::readPackets()
{
    uint8_t buffer[platform::STATION_TRANSFER_BYTES];
    // Everything that has arrived, then back to the wait.
    for (;;) {
        uint32_t bytes = 0;
        // Reads until the connection has nothing more. Each packet is handled under its own lock,
        // so command calls can interleave between packets.
        uint32_t code = connection_.startRead(buffer, bytes);
        if (code == platform::ERROR_IO_PENDING)
            return;
        if (code != platform::ERROR_SUCCESS) {
            closeConnection(code == platform::ERROR_DEVICE_NOT_CONNECTED
                                ? "disconnected: controller closed the connection"
                                : "disconnected: read failed (" + std::to_string(code) + ")");
            return;
        }
        // One lock per packet keeps the lock short while the buffer is processed.
        std::lock_guard lock(mutex_);
        handlePacket(buffer, bytes);
    }
}

void StationSim::closeConnection(const std::string& why)
{
    // The connection is closed before the state is reset, so nothing queued after this point can
    // be written to it.
    connection_.close();
    std::lock_guard lock(mutex_);
    isConnected_ = false;
    pending_.clear();
    unacked_.clear();
    restartKeys(false);
    dropQueuedSends();
    line(why);
}

// Only Send actions are removed; a queued hang-up, vanish or appear still runs.
void StationSim::dropQueuedSends()
{
    // Messages queued for an old connection must not reach a new one.
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [](const Action& a) { return a.kind == Action::Send; }),
                   actions_.end());
}

void StationSim::perform(std::vector<Action>& actions)
{
    // These are the actions taken out of actions_ in run(). A send that closes the connection
    // leaves later sends in this vector to fail the isOpen check below.
    for (Action& a : actions) {
        switch (a.kind) {
        case Action::Send: {
            // Sends queued before a hang-up or a failed write are dropped here, not written to a
            // later connection.
            if (!connection_.isOpen())
                break;
            uint32_t written = 0;
            uint32_t code = connection_.write(a.packet.data(), static_cast<uint32_t>(a.packet.size()),
                                              options_.writeTimeoutMs, written);
            // A write that cannot finish within writeTimeoutMs is treated as a controller that
            // stopped reading, and the connection is dropped.
            if (code == platform::WAIT_TIMEOUT) {
                closeConnection("disconnected: controller stopped reading");
            } else if (code != platform::ERROR_SUCCESS) {
                closeConnection("disconnected: write failed (" + std::to_string(code) + ")");
            } else if (options_.tap) {
                StationMessage m{};
                fromTransfer(a.packet.data(), a.packet.size(), m);
                options_.tap(false, m, static_cast<uint32_t>(a.packet.size()));
            }
            break;
        }
        case Action::HangUp:
            if (connection_.isOpen())
                closeConnection("hung up");
            break;
        case Action::Vanish:
            if (connection_.isOpen())
                closeConnection("disconnected: station vanished");
            // Without the listener, run() no longer waits for new connections until an Appear
            // action listens again.
            listener_.close();
            {
                std::lock_guard lock(mutex_);
                line("vanished");
            }
            break;
        case Action::Appear:
            // Appear while still listening does nothing and writes no line.
            if (!listener_.isListening()) {
                uint32_t code = listener_.listen(path_, options_.transport);
                std::lock_guard lock(mutex_);
                line(code == platform::ERROR_SUCCESS ? "listening on " + path_
                                                     : "error: cannot listen on " + path_ + " (" + std::to_string(code) + ")");
            }
            break;
        }
    }
}

// ---- under mutex_ ----

void StationSim::handlePacket(const uint8_t* bytes, uint32_t size)
{
    // The packet is counted, kept in received_ and traffic_, and passed to the tap before it is
    // checked, so malformed packets also show up in the histories.
    ++receivedCount_;
    StationMessage m{};
    fromTransfer(bytes, size, m);
    keepNewest(received_, Packet{m, size});
    keepNewest(traffic_, Traffic{true, Packet{m, size}});
    if (options_.tap)
        options_.tap(true, m, size);
    // Every transfer of the link is 65 bytes with report number 0.
    if (size != TRANSFER_BYTES || bytes[0] != 0) {
        line("recv: bad packet of " + std::to_string(size) + " bytes");
        return;
    }
    if (verbose_)
        line("recv: " + messageEntry(m));
    // A message that is not plain is taken as the controller's acknowledgement. It clears the
    // first unacked_ entry with the same address and seq and is never answered.
    if (!m.isPlain()) {
        // The controller's answer to one of the station's unasked messages.
        keepNewest(acks_, m);
        auto it = std::find_if(unacked_.begin(), unacked_.end(),
                               [&](const StationMessage& u) { return u.address == m.address && u.seq == m.seq; });
        if (it != unacked_.end())
            unacked_.erase(it);
        return;
    }
    // While silent, requests are dropped, not delayed, so turning silence off later does not
    // answer them.
    if (silent_)
        return;
    // The due time is now plus the current delay, so with delay 0 the answer goes out on the same
    // pass of run().
    pending_.push_back(Pending{m, scaledNowMs() + delayMs_});
}

// Only the front is examined, so answers leave in arrival order. A request queued after a delay
// was shortened waits behind older ones even if its own due time is sooner.
void StationSim::answerDue(double nowMs)
{
    // A hair of slack for the rounding between the two clocks.
    while (!pending_.empty() && pending_.front().dueMs <= nowMs + 1e-3) {
        StationMessage m = pending_.front().message;
        pending_.pop_front();
        // Silence switched on after a request was queued still suppresses its answer.
        if (!silent_)
            answer(m);
    }
}

void StationSim::armTimer(double nowMs)
{
    if (pending_.empty()) {
        timer_.cancel();
        return;
    }
    // The timer is set for the front entry only, rounded up. 2.3 ms left gives 3 ms, and an
    // overdue entry gives 0 so the thread wakes at once.
    double left = pending_.front().dueMs - nowMs;
    timer_.setRelative(left <= 0 ? 0 : static_cast<uint64_t>(std::ceil(left)));
}

void StationSim::answer(const StationMessage& m)
{
    const int plug = m.address;
    // An address beyond the plug count gets a no-plug NAK with type 0 and all data bytes 0xFF.
    // This check comes before the NAK counter, so it does not use up a "nak" command.
    if (plug > static_cast<int>(plugs_.size())) {
        StationMessage nak = m;
        nak.control = CONTROL_NAK | NAK_NO_PLUG;
        nak.type = 0;
        std::memset(nak.data, 0xFF, sizeof nak.data);
        queueMessage(nak);
        return;
    }
    // Each answer while naksLeft_ is positive becomes a NAK carrying nakCode_, and the request
    // itself is not acted on.
    if (naksLeft_ > 0) {
        --naksLeft_;
        StationMessage nak = m;
        nak.control = static_cast<uint8_t>(CONTROL_NAK | (nakCode_ & CONTROL_LENGTH_MASK));
        nak.type = 0;
        std::memset(nak.data, 0xFF, sizeof nak.data);
        queueMessage(nak);
        line("nak: seq " + hex2(m.seq) + " code " + std::to_string(nakCode_ & CONTROL_LENGTH_MASK));
        return;
    }

    // The ack starts from the request via makeAck; the cases below append the data it carries.
    StationMessage ack = makeAck(m);
    // Only a Reset to the station address with seq 0 counts as a reset; any other Reset is just
    // acknowledged.
    const bool reset = plug == 0 && m.type == MessageType::Reset && m.seq == 0;
    bool sayHello = false;
    if (plug == 0) {
        switch (m.type) {
        case MessageType::StationQuery: {
            // The answer carries model, major and minor version, and plug count, then the station
            // Id.
            const uint8_t head[] = {options_.model, options_.versionMajor, options_.versionMinor,
                                    static_cast<uint8_t>(options_.plugCount)};
            appendData(ack, head, sizeof head);
            appendData(ack, stationId_.data(), stationId_.size());
            break;
        }
        // Data [0] is the location length L, followed by L location bytes, then the pass key. For
        // length 6 with data[0] = 3, bytes 1-3 are the location and bytes 4-5 the pass key.
        case MessageType::StationStore:
            if (m.dataLength() >= 1) {
                const size_t l = m.data[0];
                // A length byte that runs past the message is refused with a bad-layout NAK, and
                // nothing is stored.
                if (1 + l > m.dataLength()) {
                    StationMessage nak = m;
                    nak.control = CONTROL_NAK | NAK_BAD_LAYOUT;
                    nak.type = 0;
                    std::memset(nak.data, 0xFF, sizeof nak.data);
                    queueMessage(nak);
                    line("error: StationStore location of " + std::to_string(l) + " bytes runs past its length");
                    return;
                }
                // An empty StationStore stores nothing and just reads back what the station holds.
                location_.assign(m.data + 1, m.data + 1 + l);
                passKey_.assign(m.data + 1 + l, m.data + m.dataLength());
                line("store: location \"" + renderDisplay(location_.data(), location_.size()) + "\" pass key " +
                     std::to_string(passKey_.size()) + " bytes");
            }
            // The answer repeats L and the location. The pass key is added only for models 2 and
            // up.
            appendData(ack, static_cast<uint8_t>(location_.size()));
            appendData(ack, location_.data(), location_.size());
            if (options_.model >= 2)
                appendData(ack, passKey_.data(), passKey_.size());
            break;
        case MessageType::DisplayText:
            // The display text keeps the raw bytes; only the logged copy is rendered.
            display_.assign(reinterpret_cast<const char*>(m.data), m.dataLength());
            line("display: \"" + renderDisplay(m.data, m.dataLength()) + "\"");
            break;
        case MessageType::HostStatus:
            // Only data starting 1, 2 with at least four bytes is decoded; anything else is logged
            // as hex.
            if (m.dataLength() >= 4 && m.data[0] == 1 && m.data[1] == 2)
                line("host status: registered " + std::to_string(m.data[2]) + " state " + std::to_string(m.data[3]));
            else
                line("host status: " + hexBytes(m.data, m.dataLength()));
            break;
        default:
            break;
        }
    } else {
        // The earlier check guarantees 1 <= plug <= plugs_.size() here.
        Plug& p = plugs_[plug - 1];
        switch (m.type) {
        case MessageType::PlugQuery: {
            const uint8_t head[] = {p.options.model, p.options.versionMajor, p.options.versionMinor};
            appendData(ack, head, sizeof head);
            // The constructor gave every plug an Id, so the optional is always set here.
            appendData(ack, p.options.id->data(), p.options.id->size());
            break;
        }
        case MessageType::PlugStatus:
            appendData(ack, p.status);
            // The controller has found the key: it speaks now.
            sayHello = p.status == PLUG_STATUS_KEY_PRESENT && p.stage == Stage::Idle;
            break;
        case MessageType::SyncResult:
            if (m.dataLength() >= 2 && m.data[0] == 3)
                line("plug " + std::to_string(plug) + ": sync result: " + (m.data[1] == 0 ? "finished" : "not finished"));
            else
                line("plug " + std::to_string(plug) + ": sync result: " + hexBytes(m.data, m.dataLength()));
            break;
        default:
            break;
        }
    }
    // The ack is queued before any hello or key reply below, so the controller sees its answer
    // first.
    queueMessage(ack);

    // A reset drops requests still waiting, forgets unacked messages and restarts the unasked
    // counter at 0 before the keys say hello again. As a result, the hellos that follow carry
    // counter values 0, 1 and so on.
    if (reset) {
        line("reset");
        pending_.clear();
        unacked_.clear();
        counter_ = 0;
        restartKeys(true);
    } else if (sayHello) {
        hello(plug);
    } else if (plug > 0 && m.type == MessageType::KeyData) {
        react(plug, m);
    }
}

void StationSim::react(int plug, const StationMessage& m)
{
    Plug& p = plugs_[plug - 1];
    // KeyData to an empty or faulted plug, or with fewer than two data bytes, is acknowledged but
    // otherwise ignored.
    if (p.status != PLUG_STATUS_KEY_PRESENT || m.dataLength() < 2)
        return;
    const std::string name = "plug " + std::to_string(plug) + ": ";
    // Data [0] is the key command and data [1] its argument; commands other than Continue and
    // Invoke are ignored.
    if (m.data[0] == KeyCommand::Continue) {
        line(name + "continue " + hex2(m.data[1]));
        // A continue outside the wait is only logged, so a repeated continue does not resend the
        // body.
        if (p.stage == Stage::AwaitContinue)
            sendBody(plug);
    } else if (m.data[0] == KeyCommand::Invoke) {
        // The completion repeats the invoke's argument. With the defaults, "invoke 07" is answered
        // by a0 07.
        queueUnasked(keyMessage(plug, {p.script.invokeDone, m.data[1]}));
        line(name + "invoke " + hex2(m.data[1]) + " completed");
    }
}

// Every plug goes back to Idle. With sayHello, each plug that holds a key speaks again at once,
// but only while a controller is connected.
void StationSim::restartKeys(bool sayHello)
{
    for (size_t i = 0; i < plugs_.size(); ++i) {
        plugs_[i].stage = Stage::Idle;
        if (sayHello && plugs_[i].status == PLUG_STATUS_KEY_PRESENT && isConnected_)
            hello(static_cast<int>(i) + 1);
    }
}

// The head bytes come first; a non-empty tag and the attempt number follow, so a key's messages
// can be matched to the hello they belong to.
StationMessage StationSim::keyMessage(int plug, std::initializer_list<uint8_t> head) const
{
    const Plug& p = plugs_[plug - 1];
    StationMessage m = unasked(static_cast<uint8_t>(plug), MessageType::KeyData, head);
    if (!p.script.tag.empty()) {
        appendData(m, p.script.tag.data(), p.script.tag.size());
        appendData(m, p.attempt);
    }
    return m;
}

void StationSim::hello(int plug)
{
    Plug& p = plugs_[plug - 1];
    // attempt rises with every hello, after a reset as well, and insert sets it back to 0.
    ++p.attempt;
    queueUnasked(keyMessage(plug, {p.script.hello, p.script.helloArg}));
    // A hello byte that asks for a continue leaves the key waiting; any other hello is followed at
    // once by the body.
    if (needsContinue(p.script.hello))
        p.stage = Stage::AwaitContinue;
    else
        sendBody(plug);
}

// Data messages are numbered from 1, then the priority request comes last unless it is 00. With
// the defaults, this is one message 10 01 followed by 90 00.
void StationSim::sendBody(int plug)
{
    Plug& p = plugs_[plug - 1];
    for (int n = 1; n <= p.script.dataMessages; ++n)
        queueUnasked(keyMessage(plug, {p.script.dataCommand, static_cast<uint8_t>(n)}));
    if (p.script.priority != 0)
        queueUnasked(keyMessage(plug, {p.script.priority, 0}));
    p.stage = Stage::Talking;
}

void StationSim::queueMessage(const StationMessage& m)
{
    // Without a connection or while silent, nothing is recorded or queued, so sent_ only counts
    // messages that were really queued.
    if (silent_ || !isConnected_)
        return;
    keepNewest(sent_, m);
    keepNewest(traffic_, Traffic{false, Packet{m, TRANSFER_BYTES}});
    if (verbose_)
        line("send: " + messageEntry(m));
    // The message is encoded into a full transfer here; perform writes the bytes unchanged.
    Action a{Action::Send, std::vector<uint8_t>(TRANSFER_BYTES)};
    toTransfer(m, a.packet.data());
    actions_.push_back(std::move(a));
}

void StationSim::queueUnasked(StationMessage m)
{
    if (silent_ || !isConnected_)
        return;
    // Only the low bits of counter_ go into seq, so after the mask's range the numbers repeat.
    // Acks are then matched to the oldest unacked_ entry with that address and seq.
    m.seq = static_cast<uint8_t>(kUnaskedOrigin | (counter_ & SEQ_NUMBER_MASK));
    // The counter moves only for messages that pass the silence and connection check.
    ++counter_;
    queueMessage(m);
    // Unasked messages stay in unacked_ until handlePacket sees the controller's matching answer,
    // or until a reset or disconnect clears them.
    unacked_.push_back(m);
    // Past kKeep entries the oldest is dropped, so unacked_ cannot grow without bound when the
    // controller never answers.
    if (unacked_.size() > kKeep)
        unacked_.erase(unacked_.begin());
}

// The caller holds mutex_; the station thread runs the action on its next pass.
void StationSim::queueAction(Action::Kind kind) { actions_.push_back(Action{kind, {}}); }

// Plugs count from 1. An out-of-range number writes an error line naming the plug count, and the
// caller must hold mutex_.
bool StationSim::checkPlug(int plug)
{
    if (plug >= 1 && plug <= static_cast<int>(plugs_.size()))
        return true;
    line("error: no plug " + std::to_string(plug) + " (the station has " + std::to_string(plugs_.size()) + ")");
    return false;
}

// Every line goes into the output_ history of at most 1000 lines, and also waits in lines_ until
// the next flushLines.
void StationSim::line(std::string text)
{
    keepNewest(output_, text, kKeepLines);
    lines_.push_back(std::move(text));
}

void StationSim::flushLines()
{
    // sinkMutex_ is held across the whole flush, so lines from the station thread and from command
    // callers reach the sink in one order and never interleave.
    std::lock_guard order(sinkMutex_);
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        // The lines are taken under mutex_, but the sink runs without it.
        lines.swap(lines_);
    }
    if (sink_)
        for (const std::string& l : lines)
            sink_(l);
}

// ---- commands ----

bool StationSim::insert(int plug) { return insert(plug, options_.key); }

// Inserting needs an open plug. A faulted plug must be pulled first, since pull sets it back to
// open.
bool StationSim::insert(int plug, const KeyScript& script)
{
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        if (!checkPlug(plug)) {
            ok = false;
        } else if (plugs_[plug - 1].status != PLUG_STATUS_OPEN) {
            line("error: plug " + std::to_string(plug) + " is not open");
            ok = false;
        } else if (script.tag.size() > 8) {
            line("error: a key's tag is at most 8 bytes");
            ok = false;
        } else {
            Plug& p = plugs_[plug - 1];
            p.status = PLUG_STATUS_KEY_PRESENT;
            p.script = script;
            p.stage = Stage::Idle;
            p.attempt = 0;
            line("plug " + std::to_string(plug) + ": key inserted");
            // The plug announces the key first; the hello follows only when a controller is
            // connected and the station is not silent.
            queueUnasked(unasked(static_cast<uint8_t>(plug), MessageType::PlugStatus, {PLUG_STATUS_KEY_PRESENT}));
            if (isConnected_ && !silent_)
                hello(plug);
        }
    }
    // The station thread is woken so the queued sends go out now, not on its next unrelated wake.
    wake_.set();
    flushLines();
    return ok;
}

bool StationSim::pull(int plug)
{
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        if (!checkPlug(plug)) {
            ok = false;
        } else if (plugs_[plug - 1].status == PLUG_STATUS_OPEN) {
            line("error: plug " + std::to_string(plug) + " has no key");
            ok = false;
        } else {
            Plug& p = plugs_[plug - 1];
            p.status = PLUG_STATUS_OPEN;
            p.stage = Stage::Idle;
            line("plug " + std::to_string(plug) + ": key pulled");
            queueUnasked(unasked(static_cast<uint8_t>(plug), MessageType::PlugStatus, {PLUG_STATUS_OPEN}));
        }
    }
    wake_.set();
    flushLines();
    return ok;
}

bool StationSim::fault(int plug, uint8_t value)
{
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        if (!checkPlug(plug)) {
            ok = false;
        } else if (value == PLUG_STATUS_OPEN || value == PLUG_STATUS_KEY_PRESENT) {
            line("error: fault value " + std::to_string(value) + " means open or key present");
            ok = false;
        } else {
            Plug& p = plugs_[plug - 1];
            p.status = value;
            p.stage = Stage::Idle;
            line("plug " + std::to_string(plug) + ": fault " + std::to_string(value));
            queueUnasked(unasked(static_cast<uint8_t>(plug), MessageType::PlugStatus, {value}));
        }
    }
    wake_.set();
    flushLines();
    return ok;
}

// Silence drops incoming requests and all outgoing messages alike, but packets keep being read and
// recorded.
void StationSim::setSilent(bool on)
{
    {
        std::lock_guard lock(mutex_);
        silent_ = on;
        line(on ? "silent on" : "silent off");
    }
    flushLines();
}

// No line is written for this switch; the flush only passes on lines other calls left behind.
void StationSim::setVerbose(bool on)
{
    {
        std::lock_guard lock(mutex_);
        verbose_ = on;
    }
    flushLines();
}

// The new delay applies to requests arriving from now on; ones already queued keep their due time.
void StationSim::setDelay(uint32_t ms)
{
    {
        std::lock_guard lock(mutex_);
        delayMs_ = ms;
        line("delay " + std::to_string(ms) + " ms");
    }
    flushLines();
}

void StationSim::nakNext(int count, uint8_t code)
{
    {
        std::lock_guard lock(mutex_);
        // A negative count means none, and the code keeps only the bits that fit the length field
        // of the control byte.
        naksLeft_ = std::max(count, 0);
        nakCode_ = code & CONTROL_LENGTH_MASK;
        line("nak next " + std::to_string(naksLeft_) + " with code " + std::to_string(nakCode_));
    }
    flushLines();
}

bool StationSim::keyError(int plug)
{
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = checkPlug(plug);
        if (ok) {
            // A key error is sent for any plug number in range, whether or not it holds a key.
            queueUnasked(unasked(static_cast<uint8_t>(plug), MessageType::KeyError, {}));
            line("plug " + std::to_string(plug) + ": key error");
        }
    }
    wake_.set();
    flushLines();
    return ok;
}

bool StationSim::keyData(int plug, const std::vector<uint8_t>& data)
{
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = checkPlug(plug);
        // The size must fit one message's data; 61 bytes or an empty list are refused with an
        // error line.
        if (ok && (data.empty() || data.size() > MESSAGE_DATA_BYTES)) {
            line("error: key data must be 1-60 bytes");
            ok = false;
        }
        if (ok) {
            // Built directly, not through keyMessage, so no tag or attempt number is added.
            StationMessage m = startMessage(static_cast<uint8_t>(plug), MessageType::KeyData);
            appendData(m, data.data(), data.size());
            queueUnasked(m);
        }
    }
    wake_.set();
    flushLines();
    return ok;
}

void StationSim::sendUnknownType(uint8_t address, uint8_t type)
{
    {
        std::lock_guard lock(mutex_);
        // The address is not checked against the plug count, so messages to plugs the station does
        // not have can be sent.
        queueUnasked(startMessage(address, type));
    }
    wake_.set();
    flushLines();
}

void StationSim::sendShortPacket(uint32_t bytes)
{
    // The length is kept between 1 and one byte short of a full transfer, so the packet is always
    // short.
    bytes = std::clamp<uint32_t>(bytes, 1, TRANSFER_BYTES - 1);
    StationMessage m = startMessage(0, MessageType::PlugStatus);
    // The short packet uses only the origin bits as its seq, takes no counter value and is not
    // kept in unacked_.
    m.seq = kUnaskedOrigin;
    std::vector<uint8_t> packet(TRANSFER_BYTES);
    toTransfer(m, packet.data());
    // A whole transfer is encoded and then cut to the requested length, so the packet starts the
    // way a real one would.
    packet.resize(bytes);
    sendRaw(packet);
}

void StationSim::sendRaw(const std::vector<uint8_t>& packet)
{
    {
        std::lock_guard lock(mutex_);
        if (packet.empty()) {
            line("error: an empty packet");
        } else if (!silent_ && isConnected_) {
            StationMessage m{};
            fromTransfer(packet.data(), packet.size(), m);
            // The bytes are decoded only for the history; they go out unchanged, whatever their
            // length.
            keepNewest(traffic_, Traffic{false, Packet{m, static_cast<uint32_t>(packet.size())}});
            if (verbose_)
                line("send: raw " + hexBytes(packet.data(), packet.size()));
            actions_.push_back(Action{Action::Send, packet});
        }
    }
    wake_.set();
    flushLines();
}

// Only the station thread touches the connection, so the hang-up is queued for it and logged
// there.
void StationSim::hangUp()
{
    {
        std::lock_guard lock(mutex_);
        queueAction(Action::HangUp);
    }
    wake_.set();
}

void StationSim::vanish()
{
    {
        std::lock_guard lock(mutex_);
        queueAction(Action::Vanish);
    }
    wake_.set();
}

void StationSim::appear()
{
    {
        std::lock_guard lock(mutex_);
        queueAction(Action::Appear);
    }
    wake_.set();
}

bool StationSim::command(const std::string& text, std::string* error)
{
    // Commands are words separated by blanks, so extra spaces between arguments do not matter.
    std::vector<std::string> w = split(text);
    std::string problem;
    auto fail = [&](std::string what) {
        problem = std::move(what);
        return false;
    };
    // Plug numbers parse as 0-255 here. A number beyond the station's plugs, or 0, passes parsing
    // and is refused by checkPlug with its own error line.
    auto plugArg = [&](size_t i, int& plug) {
        return i < w.size() && parseNumber<int>(w[i], plug, 0, 255);
    };
    bool ok = true;
    int plug = 0;
    // Blank lines and lines starting with '#' are accepted and do nothing.
    if (w.empty() || w[0][0] == '#') {
        ok = true;
    } else if (w[0] == "insert" || w[0] == "pull" || w[0] == "keyerror") {
        if (w.size() != 2 || !plugArg(1, plug))
            ok = fail(w[0] + " N");
        else if (w[0] == "insert")
            ok = insert(plug);
        else if (w[0] == "pull")
            ok = pull(plug);
        else
            ok = keyError(plug);
    } else if (w[0] == "fault") {
        uint8_t value = PLUG_FAULT_DEFAULT;
        if (w.size() < 2 || w.size() > 3 || !plugArg(1, plug) ||
            (w.size() == 3 && !parseNumber<uint8_t>(w[2], value, 0, 255)))
            ok = fail("fault N [VALUE]");
        else
            ok = fault(plug, value);
    } else if (w[0] == "keydata") {
        std::vector<uint8_t> data;
        // All words after the plug are joined before parsing, so "keydata 1 0a 0b" and "keydata 1
        // 0a0b" send the same two bytes.
        if (w.size() < 3 || !plugArg(1, plug) || !parseHex(join(w, 2), data))
            ok = fail("keydata N HEX...");
        else
            ok = keyData(plug, data);
    } else if (w[0] == "silent" || w[0] == "verbose") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off"))
            ok = fail(w[0] + " on|off");
        else if (w[0] == "silent")
            setSilent(w[1] == "on");
        else
            setVerbose(w[1] == "on");
    } else if (w[0] == "delay") {
        uint32_t ms = 0;
        if (w.size() != 2 || !parseNumber<uint32_t>(w[1], ms, 0, 3'600'000))
            ok = fail("delay MS (0-3600000)");
        else
            setDelay(ms);
    } else if (w[0] == "nak") {
        int count = 0;
        uint8_t code = 1;
        if (w.size() < 2 || w.size() > 3 || !parseNumber<int>(w[1], count, 0, 1'000'000) ||
            (w.size() == 3 && !parseNumber<uint8_t>(w[2], code, 0, 63)))
            ok = fail("nak COUNT [CODE 0-63]");
        else
            nakNext(count, code);
    } else if (w[0] == "unknown") {
        uint8_t address = 0;
        uint8_t type = 0x2A;
        if (w.size() > 3 || (w.size() > 1 && !parseNumber<uint8_t>(w[1], address, 0, 255)) ||
            (w.size() > 2 && !parseNumber<uint8_t>(w[2], type, 0, 255)))
            ok = fail("unknown [ADDRESS [TYPE]]");
        else
            sendUnknownType(address, type);
    } else if (w[0] == "short") {
        uint32_t bytes = 3;
        if (w.size() > 2 || (w.size() == 2 && !parseNumber<uint32_t>(w[1], bytes, 1, TRANSFER_BYTES - 1)))
            ok = fail("short [BYTES 1-64]");
        else
            sendShortPacket(bytes);
    } else if (w[0] == "raw") {
        std::vector<uint8_t> packet;
        // At most 4096 bytes, given as one or more hex words.
        if (w.size() < 2 || !parseHex(join(w, 1), packet) || packet.size() > 4096)
            ok = fail("raw HEX...");
        else
            sendRaw(packet);
    } else if (w[0] == "hangup" && w.size() == 1) {
        hangUp();
    } else if (w[0] == "vanish" && w.size() == 1) {
        vanish();
    } else if (w[0] == "appear" && w.size() == 1) {
        appear();
    } else if (w[0] == "status" && w.size() == 1) {
        // status() takes mutex_ itself, so it is called before the lock is taken here.
        std::vector<std::string> lines = status();
        {
            std::lock_guard lock(mutex_);
            for (std::string& l : lines)
                line(std::move(l));
        }
        flushLines();
    } else if (w[0] == "quit" && w.size() == 1) {
        // Only the flag is set; the caller polls quitRequested and decides when to stop.
        std::lock_guard lock(mutex_);
        quit_ = true;
    } else {
        ok = fail("unknown command \"" + text + "\"");
    }
    // Only usage errors reach *error. A command that parses but is refused, such as inserting into
    // a busy plug, returns false after writing its own error line.
    if (!problem.empty()) {
        {
            std::lock_guard lock(mutex_);
            line("error: usage: " + problem);
        }
        flushLines();
        if (error)
            *error = problem;
    }
    return ok;
}

bool StationSim::quitRequested() const
{
    std::lock_guard lock(mutex_);
    return quit_;
}

// Describes one snapshot taken under a single lock: the station and its connection, one line per
// plug, display, store, switches and counters.
std::vector<std::string> StationSim::status() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    lines.push_back("station: " + hardwareIdName(options_.serial) + " model " + std::to_string(options_.model) +
                    " version " + std::to_string(options_.versionMajor) + "." + std::to_string(options_.versionMinor) +
                    " plugs " + std::to_string(options_.plugCount) + " id " +
                    hexBytes(stationId_.data(), stationId_.size()) + (isConnected_ ? " connected" : " not connected"));
    for (size_t i = 0; i < plugs_.size(); ++i) {
        const Plug& p = plugs_[i];
        std::string state = p.status == PLUG_STATUS_OPEN           ? "open"
                            : p.status == PLUG_STATUS_KEY_PRESENT ? stageName(static_cast<int>(p.stage))
                                                                  : "fault " + std::to_string(p.status);
        lines.push_back("plug " + std::to_string(i + 1) + ": " + state);
    }
    lines.push_back("display: \"" + renderDisplay(reinterpret_cast<const uint8_t*>(display_.data()), display_.size()) + "\"");
    lines.push_back("store: location \"" + renderDisplay(location_.data(), location_.size()) + "\" pass key " +
                    hexBytes(passKey_.data(), passKey_.size()));
    lines.push_back(std::string("switches: silent ") + (silent_ ? "on" : "off") + " delay " + std::to_string(delayMs_) +
                    " ms naks " + std::to_string(naksLeft_));
    lines.push_back("counts: connections " + std::to_string(connections_) + " received " +
                    std::to_string(receivedCount_) + " sent " + std::to_string(sent_.size()) + " acks " +
                    std::to_string(acks_.size()) + " unacked " + std::to_string(unacked_.size()));
    return lines;
}

// Returns a copy of at most kKeep newest received packets, bad ones included, oldest first.
std::vector<Packet> StationSim::received() const
{
    std::lock_guard lock(mutex_);
    return {received_.begin(), received_.end()};
}

std::vector<StationMessage> StationSim::sent() const
{
    std::lock_guard lock(mutex_);
    return {sent_.begin(), sent_.end()};
}

std::vector<StationMessage> StationSim::acks() const
{
    std::lock_guard lock(mutex_);
    return {acks_.begin(), acks_.end()};
}

std::vector<Traffic> StationSim::traffic() const
{
    std::lock_guard lock(mutex_);
    return {traffic_.begin(), traffic_.end()};
}

uint64_t StationSim::receivedCount() const
{
    std::lock_guard lock(mutex_);
    return receivedCount_;
}

std::string StationSim::display() const
{
    std::lock_guard lock(mutex_);
    return display_;
}

std::vector<std::string> StationSim::output() const
{
    std::lock_guard lock(mutex_);
    return {output_.begin(), output_.end()};
}

bool StationSim::connected() const
{
    std::lock_guard lock(mutex_);
    return isConnected_;
}

uint64_t StationSim::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

uint32_t StationSim::unackedCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<uint32_t>(unacked_.size());
}

// A plug number outside 1 to the plug count gives 0.
uint8_t StationSim::plugStatus(int plug) const
{
    std::lock_guard lock(mutex_);
    if (plug < 1 || plug > static_cast<int>(plugs_.size()))
        return 0;
    return plugs_[plug - 1].status;
}

} // namespace kss::sim
