// The commands of kss-ctl.
#include "ctl/KssCtl.h"

#include "config/Reg.h"
#include "ipc/KMSSMainCli.h"
#include "platform/Console.h"
#include "platform/MessageTarget.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#include <cstring>
#include <optional>

namespace kss {

namespace {

constexpr const char* kUsage =
    "Usage: kss-ctl <command>\n"
    "  stations             list the stations: id, state, location, status text\n"
    "  url [<url>]          print the sync server URL, or set it (at most 34 characters)\n"
    "  get <setting>        print a setting\n"
    "  set <setting> <n>    set a setting\n"
    "  retry                make every station retry its registration now\n"
    "  reset                reset every station\n"
    "  log                  print the service's log file path\n"
    "  watch, --watch       print events as they arrive, until interrupted\n"
    "Settings: LogLevel, Compression, RegRetryPeriod, RegCheckPeriod, USBCheckPeriod.\n"
    "Exit codes: 0 done, 1 refused or failed, 2 bad command line, 3 service not reachable.\n";

const char* stateName(uint32_t state)
{
    static const char* const names[] = {"none",     "initializing", "failed_dev", "attached",    "failed_reg",
                                        "ready",    "exiting",      "resetting",  "disconnected"};
    return state < std::size(names) ? names[state] : "unknown";
}

// A text of the service on one output line: UTF-8, line breaks and tabs
// written as \n and \t.
std::string oneLine(std::u16string_view text)
{
    std::string out;
    for (char c : platform::toUtf8(text)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::u16string fixed(const char16_t* text, size_t units) { return std::u16string(text, platform::u16len(text, units)); }

// A numeric setting the manager reads without a sub-key, by name (any case)
// or by number.
std::optional<uint32_t> settingId(const std::string& name)
{
    for (const RegValueDef& def : kRegValues) {
        if (def.type != platform::REG_DWORD || def.context != REG_CONTEXT_MAIN)
            continue;
        std::string n = platform::narrow(def.name);
        if (n.size() == name.size() && strncasecmp(n.c_str(), name.c_str(), n.size()) == 0)
            return def.id;
        if (name == std::to_string(def.id))
            return def.id;
    }
    return std::nullopt;
}

std::optional<uint32_t> number(const std::string& text)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

int unreachable(std::ostream& err)
{
    uint32_t code = platform::getLastError();
    err << "kss-ctl: the service is not reachable [WinErr(" << code << ")";
    if (auto text = platform::systemErrorText(code))
        err << ' ' << *text;
    err << "]\n";
    return CTL_UNREACHABLE;
}

// The answer of a bool operation: done, refused, or no service.
int answer(KMSSMainCli& cli, bool ok, std::ostream& err, const char* what)
{
    if (ok)
        return CTL_OK;
    if (!cli.isConnected())
        return unreachable(err);
    err << "kss-ctl: the service refused or failed " << what << " (see its log)\n";
    return CTL_REFUSED;
}

int listStations(KMSSMainCli& cli, std::ostream& out, std::ostream& err)
{
    StationStatus st{};
    int32_t id = 0;
    while (cli.getStation(id, st, true)) {
        out << st.stationId << '\t' << stateName(st.state) << '\t' << oneLine(fixed(st.location, 32)) << '\t'
            << oneLine(fixed(st.statusText, 120)) << '\n';
        id = st.stationId;
    }
    return cli.isConnected() ? CTL_OK : unreachable(err);
}

// `linkUp`: what the last "link ..." line said.
void printEvent(KMSSMainCli& cli, const platform::Message& m, std::ostream& out, bool& linkUp)
{
    if (m.message != WM_MANAGER_EVENT)
        return;
    if (m.lParam == 0) {
        // While the service is away every try to register again says
        // "restored" as it starts and "ended" when it fails: only a link
        // that is still up when this is read is restored, and an ended one
        // is said once.
        if (m.wParam == EVENT_LINK_ENDED && linkUp) {
            out << "link ended\n";
            linkUp = false;
        } else if (m.wParam == EVENT_LINK_RESTORED && !linkUp && cli.isConnectedOnceSettled()) {
            out << "link restored\n";
            linkUp = true;
        }
        out.flush();
        return;
    }
    ManagerEvent e{};
    if (m.wParam == EVENT_LINK_ENDED) {
        // The stopping manager's last word: its record holds nothing but the
        // type, and the service's pipe is most likely gone by the time this
        // is read, so it is not asked for.
        out << "event " << m.lParam << " type " << m.wParam << " station 0 plug 0 code 0 text \"\"\n";
    } else if (!cli.getEvent(static_cast<uint32_t>(m.lParam), e)) {
        out << "event " << m.lParam << " type " << m.wParam << " (gone)\n";
    } else {
        std::u16string text(e.text, std::min<uint32_t>(e.textBytes, EVENT_TEXT_BYTES) / 2);
        while (!text.empty() && text.back() == 0)
            text.pop_back();
        out << "event " << e.seq << " type " << e.type << " station " << e.stationId << " plug " << e.plug
            << " code " << e.code << " text \"" << oneLine(text) << "\"\n";
    }
    out.flush();
    // The manager's link to its stations ended: the service is going away,
    // so stop trusting the link and re-register until it is back.
    if (m.wParam == EVENT_LINK_ENDED)
        cli.markDisconnected();
}

int watch(KMSSMainCli& cli, std::ostream& out, std::ostream& err)
{
    platform::MessageTarget target;
    platform::Event stop(true);
    platform::StopSignals signals(stop);
    if (target.id() == 0 || !stop.valid() || !signals.installed()) {
        err << "kss-ctl: cannot watch [WinErr(" << platform::getLastError() << ")]\n";
        return CTL_REFUSED;
    }
    bool linkUp = true;   // said only when it changes: "link ended" if the service is not there now
    cli.start();
    // A refusal here is not the end: the proxy keeps re-registering while
    // the service is away, and tells the window when it is back.
    cli.addListener(target.id(), true);
    out << "watching as listener " << target.id() << "\n";
    out.flush();
    platform::Waitable* objects[] = {&stop, &target};
    for (;;) {
        // While the link is up, a call every two seconds notices a service
        // that went away without a word (killed, say).
        uint32_t r = platform::waitWithStopSignals(objects, KMSSMainCli::LINK_DOWN);
        if (r == platform::WAIT_OBJECT_0)
            break;
        if (r == platform::WAIT_TIMEOUT) {
            if (cli.isConnected()) {
                ManagerEvent probe;
                cli.getEvent(0, probe);
            }
            continue;
        }
        if (r != platform::WAIT_OBJECT_0 + 1) {
            err << "kss-ctl: waiting failed [WinErr(" << platform::getLastError() << ")]\n";
            break;
        }
        platform::Message m;
        while (target.peek(m))
            printEvent(cli, m, out, linkUp);
    }
    cli.stop();
    cli.removeListener(target.id());
    return CTL_OK;
}

} // namespace

int runKssCtl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        (args.empty() ? err : out) << kUsage;
        return args.empty() ? CTL_USAGE : CTL_OK;
    }
    const std::string& cmd = args[0];
    const size_t n = args.size();
    auto usage = [&] {
        err << "kss-ctl: bad command line\n" << kUsage;
        return CTL_USAGE;
    };

    KMSSMainCli cli;
    if (cmd == "stations" && n == 1)
        return listStations(cli, out, err);
    if (cmd == "url" && n == 1) {
        char16_t url[MAX_STRING_CHARS] = {};
        if (!cli.getServerURL(url, MAX_STRING_CHARS))
            return answer(cli, false, err, "reading the URL");
        out << oneLine(url) << '\n';
        return CTL_OK;
    }
    if (cmd == "url" && n == 2) {
        std::u16string url = platform::fromUtf8(args[1]);
        if (url.size() > MAX_URL_CHARS || url.find(u'\0') != std::u16string::npos) {
            err << "kss-ctl: a URL of at most " << MAX_URL_CHARS << " characters, please\n";
            return CTL_USAGE;
        }
        return answer(cli, cli.setServerURL(url.c_str()), err, "setting the URL");
    }
    if (cmd == "get" && n == 2) {
        auto id = settingId(args[1]);
        if (!id)
            return usage();
        uint32_t value = 0;
        if (!cli.getSetting(*id, value))
            return answer(cli, false, err, "reading the setting");
        out << value << '\n';
        return CTL_OK;
    }
    if (cmd == "set" && n == 3) {
        auto id = settingId(args[1]);
        auto value = number(args[2]);
        if (!id || !value)
            return usage();
        return answer(cli, cli.setSetting(*id, *value), err, "setting the value");
    }
    if (cmd == "retry" && n == 1) {
        cli.retryRegistration();
        return cli.isConnected() ? CTL_OK : unreachable(err);
    }
    if (cmd == "reset" && n == 1) {
        cli.resetStations();
        return cli.isConnected() ? CTL_OK : unreachable(err);
    }
    if (cmd == "log" && n == 1) {
        char16_t path[MAX_STRING_CHARS] = {};
        if (!cli.getLogFilePath(path, MAX_STRING_CHARS))
            return answer(cli, false, err, "reading the log file path");
        out << oneLine(path) << '\n';
        return CTL_OK;
    }
    if ((cmd == "watch" || cmd == "--watch") && n == 1)
        return watch(cli, out, err);
    return usage();
}

} // namespace kss
