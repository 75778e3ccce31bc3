// The service manager on systemd: its D-Bus API (sd-bus) for the unit's
// state, start, stop, reload and enable; unit files written into the unit
// directory; the grant to Everyone as a polkit rules file; and the polkit
// authority for what an ordinary caller may do.
//
// Status mapping: inactive/failed -> stopped, activating -> start pending,
// deactivating -> stop pending, active/reloading -> running. The Win32 exit
// code is the main process's exit status (1067 when it was killed). The wait
// hint is the 3 s the service asks for while starting; while stopping it is
// 0, as the service reports, since the unit's own stop time-out (90 s by
// default) would make every stop wait that long between two looks.
#include "platform/ServiceManager.h"

#include "platform/Clock.h"
#include "platform/Polkit.h"
#include "platform/WinError.h"
#include "platform/linux/Syscalls.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>

namespace platform {

namespace {

constexpr const char* SYSTEMD = "org.freedesktop.systemd1";
constexpr const char* SYSTEMD_PATH = "/org/freedesktop/systemd1";
constexpr const char* MANAGER_IFACE = "org.freedesktop.systemd1.Manager";
constexpr const char* UNIT_IFACE = "org.freedesktop.systemd1.Unit";
constexpr const char* SERVICE_IFACE = "org.freedesktop.systemd1.Service";
constexpr const char* PROPERTIES_IFACE = "org.freedesktop.DBus.Properties";
constexpr const char* MANAGE_UNITS_ACTION = "org.freedesktop.systemd1.manage-units";
constexpr const char* DEFAULT_SYSTEM_BUS = "unix:path=/run/dbus/system_bus_socket";

// The first line of every unit file /install writes; /uninstall deletes no
// file without it.
constexpr const char* UNIT_MARKER = "# Written by KSSService /install;";
// The line of a grant file that lists the granted verbs.
constexpr const char* RULES_MARKER = "// kssc-grant:";
// Units here came with a package and go with it.
const char* const PACKAGE_UNIT_DIRS[] = {"/usr/lib/systemd/system/", "/lib/systemd/system/"};

// systemd queues jobs and answers at once; a manager that has not answered
// within this is taken as gone. A reload reads every unit file, so it gets
// longer.
constexpr uint64_t CALL_TIMEOUT_MS = 10000;
constexpr uint64_t RELOAD_TIMEOUT_MS = 60000;
// Unit and rule files are small; anything larger is not ours.
constexpr size_t MAX_FILE_BYTES = 64 * 1024;

std::atomic<bool> gCallerUnprivileged{false};

bool callerPrivileged() { return !gCallerUnprivileged.load() && ::geteuid() == 0; }

uint64_t timeoutUsec(uint64_t ms)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(scaledDelay(ms)).count());
}

std::string envOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string systemdBusAddress()
{
    const char* own = std::getenv("KSS_SYSTEMD_BUS");
    if (own && *own)
        return own;
    return envOr("DBUS_SYSTEM_BUS_ADDRESS", DEFAULT_SYSTEM_BUS);
}

// A bus that cannot be reached is a service manager that is unavailable.
uint32_t busErrorFromErrno(int err)
{
    switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
    case EPIPE:
    case EHOSTUNREACH:
        return RPC_S_SERVER_UNAVAILABLE;
    case ETIMEDOUT:
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return winErrorFromErrno(err);
    }
}

// One connection per thread, kept between calls: the tray asks for the
// service's state each time its menu opens, and a new connection costs more
// than the question. Dropped when its address changes or it breaks.
struct BusCache {
    std::string address;
    sd_bus* bus = nullptr;
    void drop()
    {
        if (bus)
            sd_bus_flush_close_unref(bus);
        bus = nullptr;
        address.clear();
    }
    ~BusCache() { drop(); }
};
thread_local BusCache tBus;   // the owning thread only
thread_local std::string tOpenFailure;   // the owning thread only

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string errnoText(int err) { return std::strerror(err); }

// A polkit rule file may name the unit inside a JavaScript string.
bool safeUnitName(const std::string& name)
{
    if (name.empty() || name.size() > 200)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '@'))
            return false;
    return true;
}

// systemd refuses a program path holding a quote, a backslash or a control
// character ("Executable name contains special characters"), quoted or not.
bool systemdSafe(const std::string& path)
{
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\')
            return false;
    return true;
}

// The program path as an ExecStart= command: '%' would start a specifier;
// blanks, quotes and backslashes need the path quoted.
std::string execPathText(const std::string& path)
{
    bool plain = true;
    std::string escaped;
    for (char c : path) {
        if (c == '%') {
            escaped += "%%";
            continue;
        }
        if (c == '"' || c == '\\') {
            escaped += '\\';
            plain = false;
        } else if (c == ' ' || c == '\t' || c == '\'' || c == ';') {
            plain = false;
        }
        escaped += c;
    }
    return plain ? escaped : "\"" + escaped + "\"";
}

} // namespace

namespace {
// Without trailing slashes, so paths made from it compare with systemd's.
std::string directory(const char* variable, const char* fallback)
{
    std::string dir = envOr(variable, fallback);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}
} // namespace

std::string serviceUnitDir() { return directory("KSS_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }
std::string serviceRulesDir() { return directory("KSS_POLKIT_RULES_DIR", "/etc/polkit-1/rules.d"); }

std::string serviceProgramProblem(const std::string& path)
{
    // Tests install their own build wherever its checkout lives (a CI clone
    // may sit under /tmp or /home); the unit they write is never run by a
    // real systemd. An administrator's sudo does not pass it on.
    if (const char* anywhere = std::getenv("KSS_SERVICE_PROGRAM_ANYWHERE"); anywhere && std::string(anywhere) == "1")
        return {};
    if (path.empty() || path[0] != '/')
        return "\"" + path + "\" is not an absolute path";
    if (!systemdSafe(path))
        return "its path holds a quote, a backslash or a control character, which systemd does not take in a "
                   "service's program path";
    // The folders the unit hides from the service (ProtectHome, PrivateTmp).
    for (const char* hidden : {"/home", "/root", "/run/user", "/tmp", "/var/tmp"}) {
        const std::string h = hidden;
        if (path == h || path.compare(0, h.size() + 1, h + "/") == 0)
            return "the service cannot run a program under " + h +
                   ", which its unit hides from it (as it hides /home, /root, /run/user, /tmp and /var/tmp)";
    }
    // The file and every folder above it: whoever may write one of them may
    // replace what the service runs as root.
    const uid_t self = ::geteuid();
    std::string at = path;
    for (;;) {
        struct stat st {};
        if (retryOnEintr([&] { return sys().stat(at.c_str(), &st); }) != 0)
            return at + ": " + errnoText(errno);
        std::string who;
        if (st.st_uid != 0 && st.st_uid != self)
            who = "belongs to user " + std::to_string(st.st_uid);
        else if (st.st_mode & S_IWOTH)
            who = "can be written by every user";
        else if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
            who = "can be written by group " + std::to_string(st.st_gid);
        if (!who.empty())
            return at + " " + who + ", who could then replace the program the service runs as root";
        if (at == "/")
            break;
        const size_t slash = at.find_last_of('/');
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    return {};
}

namespace testing {
void setCallerUnprivileged(bool unprivileged) { gCallerUnprivileged.store(unprivileged); }
} // namespace testing

std::string serviceUnitText(const ServiceConfig& c, bool forPackage)
{
    // The service runs as root (it needs the stations' hidraw nodes and the
    // machine's secrets) but sees and may do only what it needs: the system
    // read-only but for its state, runtime and log directories; no home
    // directories; its own /tmp; only hidraw among the devices; the address
    // families of its pipes (unix), the sync server (inet, inet6) and udev
    // (netlink); no capabilities at all (every file it opens is root's own,
    // and the peer checks, the descriptors passed over its pipes, the
    // system bus and polkit need none); the system calls of an ordinary
    // service; other users' processes out of sight (the peer checks read
    // SO_PEERCRED, and polkit looks up a peer's start time itself). Files
    // it makes are its own only, unless it opens them up on purpose (the
    // request socket and the instance lock are chmod'ed to every user).
    // The default log file lives in the temporary folder, which is pointed
    // at the log directory so the log outlives the private /tmp.
    // The runtime directory is root's alone (no user can make, replace or
    // jam a name there) and outlives a stop.
    // A service that fails is started again after two seconds.
    std::string t;
    if (forPackage) {
        t += "# Installed with the kssc package; removing the package removes it.\n";
    } else {
        t += UNIT_MARKER;
        t += " KSSService /uninstall removes it.\n";
    }
    t += "[Unit]\n";
    t += "Description=" + c.displayName + ": " + c.description + "\n";
    t += "After=systemd-udevd.service network-online.target\n";
    t += "Wants=network-online.target\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + execPathText(c.binaryPath) + "\n";
    t += "Restart=on-failure\n";
    t += "RestartSec=2\n";
    t += "RuntimeDirectory=kssc\n";
    t += "RuntimeDirectoryMode=0755\n";
    t += "RuntimeDirectoryPreserve=yes\n";
    t += "StateDirectory=kssc\n";
    t += "StateDirectoryMode=0700\n";
    t += "LogsDirectory=kssc\n";
    t += "LogsDirectoryMode=0700\n";
    t += "Environment=TMPDIR=/var/log/kssc\n";
    t += "UMask=0077\n";
    t += "CapabilityBoundingSet=\n";
    t += "AmbientCapabilities=\n";
    t += "NoNewPrivileges=yes\n";
    t += "ProtectSystem=strict\n";
    t += "ProtectHome=yes\n";
    t += "PrivateTmp=yes\n";
    t += "PrivateIPC=yes\n";
    t += "PrivateMounts=yes\n";
    t += "ProtectProc=invisible\n";
    t += "DevicePolicy=closed\n";
    t += "DeviceAllow=char-hidraw rw\n";
    t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
    t += "ProtectKernelTunables=yes\n";
    t += "ProtectKernelModules=yes\n";
    t += "ProtectKernelLogs=yes\n";
    t += "ProtectControlGroups=yes\n";
    t += "ProtectClock=yes\n";
    t += "ProtectHostname=yes\n";
    t += "RestrictRealtime=yes\n";
    t += "RestrictSUIDSGID=yes\n";
    t += "RestrictNamespaces=yes\n";
    t += "LockPersonality=yes\n";
    t += "MemoryDenyWriteExecute=yes\n";
    t += "SystemCallArchitectures=native\n";
    // A call outside the set fails with EPERM rather than killing the
    // service, so a library that tries one goes its other way.
    t += "SystemCallFilter=@system-service\n";
    t += "SystemCallFilter=~@privileged\n";
    t += "SystemCallErrorNumber=EPERM\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

std::string everyoneRulesText(const std::string& unitName, uint32_t rights)
{
    std::string verbs;
    std::string tests;
    auto add = [&](const char* verb) {
        verbs += std::string(" ") + verb;
        tests += std::string(tests.empty() ? "" : " || ") + "verb == \"" + verb + "\"";
    };
    if (rights & SERVICE_START)
        add("start");
    if (rights & SERVICE_STOP)
        add("stop");
    if ((rights & SERVICE_START) && (rights & SERVICE_STOP))
        add("restart");
    if (tests.empty())
        tests = "false";
    std::string t;
    t += "// Written by KSSService /grantstart, /grantstop and /grantall: every user may\n";
    t += "// do these with " + unitName + " without being asked for a password.\n";
    t += std::string(RULES_MARKER) + verbs + "\n";
    t += "polkit.addRule(function(action, subject) {\n";
    t += "    if (action.id == \"" + std::string(MANAGE_UNITS_ACTION) + "\" &&\n";
    t += "        action.lookup(\"unit\") == \"" + unitName + "\") {\n";
    t += "        var verb = action.lookup(\"verb\");\n";
    t += "        if (" + tests + ") {\n";
    t += "            return polkit.Result.YES;\n";
    t += "        }\n";
    t += "    }\n";
    t += "});\n";
    return t;
}

// ---- the connection ----

struct ServiceManager::Impl {
    sd_bus* bus = nullptr;                     // a reference to tBus's; the caller's thread only
    std::string detail;                        // cause of the last failure
    std::map<std::string, bool> mayVerb;       // the authority's answers, per unit and verb

    ~Impl()
    {
        if (bus)
            sd_bus_unref(bus);
    }

    bool fail(uint32_t code, std::string text)
    {
        detail = std::move(text);
        setLastError(code);
        return false;
    }

    bool failCall(const char* what, int r, const sd_bus_error& error)
    {
        if (sd_bus_error_is_set(&error))
            return fail(winErrorFromDBus(error.name),
                        std::string(what) + ": " + error.name + (error.message ? std::string(" ") + error.message : ""));
        // No answer at all: the connection is of no further use.
        if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN)
            tBus.drop();
        return fail(busErrorFromErrno(-r), std::string(what) + ": " + errnoText(-r));
    }

    // A reply that is not what systemd sends.
    bool failReply(const char* what, int r)
    {
        return fail(ERROR_INVALID_DATA, std::string(what) + ": unexpected reply (" + errnoText(r < 0 ? -r : EBADMSG) + ")");
    }

    bool call(const char* path, const char* iface, const char* member, MessagePtr& reply, uint64_t timeoutMs,
              const char* types, ...)
    {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, SYSTEMD, path, iface, member);
        if (r < 0)
            return fail(winErrorFromErrno(-r), std::string(member) + ": " + errnoText(-r));
        MessagePtr request(m);
        if (types && *types) {
            va_list ap;
            va_start(ap, types);
            r = sd_bus_message_appendv(m, types, ap);
            va_end(ap);
            if (r < 0)
                return fail(ERROR_INVALID_PARAMETER, std::string(member) + ": " + errnoText(-r));
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* answer = nullptr;
        r = sd_bus_call(bus, m, timeoutUsec(timeoutMs), &error, &answer);
        if (r < 0) {
            failCall(member, r, error);
            sd_bus_error_free(&error);
            return false;
        }
        sd_bus_error_free(&error);
        reply.reset(answer);
        return true;
    }

    bool getString(const std::string& path, const char* iface, const char* name, std::string& out)
    {
        MessagePtr reply;
        if (!call(path.c_str(), PROPERTIES_IFACE, "Get", reply, CALL_TIMEOUT_MS, "ss", iface, name))
            return false;
        const char* value = nullptr;
        int r = sd_bus_message_enter_container(reply.get(), 'v', "s");
        if (r > 0)
            r = sd_bus_message_read(reply.get(), "s", &value);
        if (r <= 0 || !value)
            return failReply(name, r);
        out = value;
        return true;
    }

    // LoadUnit: the unit's object path and whether systemd found a unit
    // file for it.
    bool loadUnit(const std::string& unit, std::string& path, bool& found)
    {
        MessagePtr reply;
        if (!call(SYSTEMD_PATH, MANAGER_IFACE, "LoadUnit", reply, CALL_TIMEOUT_MS, "s", unit.c_str()))
            return false;
        const char* objectPath = nullptr;
        int r = sd_bus_message_read(reply.get(), "o", &objectPath);
        if (r <= 0 || !objectPath)
            return failReply("LoadUnit", r);
        path = objectPath;
        std::string loadState;
        if (!getString(path, UNIT_IFACE, "LoadState", loadState))
            return false;
        found = loadState != "not-found";
        return true;
    }

    // Whether the caller may `verb` the unit without being asked.
    bool allowed(const std::string& unit, const char* verb)
    {
        if (callerPrivileged())
            return true;
        const std::string key = unit + "/" + verb;
        auto it = mayVerb.find(key);
        if (it != mayVerb.end())
            return it->second;
        PolkitAnswer answer = checkAuthorization(static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(::getuid()),
                                                 MANAGE_UNITS_ACTION, {{"unit", unit}, {"verb", verb}});
        const bool yes = answer == PolkitAnswer::Authorized;
        if (!yes)
            detail = std::string(verb) + " " + unit + ": " + polkitAnswerText(answer);
        mayVerb.emplace(key, yes);
        return yes;
    }

    bool reload()
    {
        MessagePtr reply;
        return call(SYSTEMD_PATH, MANAGER_IFACE, "Reload", reply, RELOAD_TIMEOUT_MS, "");
    }

    // Enable or disable the unit file; the changes systemd reports are not
    // needed.
    bool setEnabled(const std::string& unitOrPath, bool enable)
    {
        MessagePtr reply;
        const char* files[] = {unitOrPath.c_str(), nullptr};
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, SYSTEMD, SYSTEMD_PATH, MANAGER_IFACE,
                                               enable ? "EnableUnitFiles" : "DisableUnitFiles");
        if (r < 0)
            return fail(winErrorFromErrno(-r), std::string("EnableUnitFiles: ") + errnoText(-r));
        MessagePtr request(m);
        r = sd_bus_message_append_strv(m, const_cast<char**>(files));
        if (r >= 0)
            r = enable ? sd_bus_message_append(m, "bb", 0, 0) : sd_bus_message_append(m, "b", 0);
        if (r < 0)
            return fail(ERROR_INVALID_PARAMETER, std::string("EnableUnitFiles: ") + errnoText(-r));
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* answer = nullptr;
        r = sd_bus_call(bus, m, timeoutUsec(RELOAD_TIMEOUT_MS), &error, &answer);
        if (r < 0) {
            failCall(enable ? "EnableUnitFiles" : "DisableUnitFiles", r, error);
            sd_bus_error_free(&error);
            return false;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(answer);
        return true;
    }
};

// ---- files ----

namespace {

// What is at `path`: 0 nothing, else the lstat mode. False with the last
// error set when it cannot be told.
bool fileKind(const std::string& path, mode_t& mode, std::string& detail)
{
    struct stat st {};
    if (retryOnEintr([&] { return sys().lstat(path.c_str(), &st); }) == 0) {
        mode = st.st_mode;
        return true;
    }
    if (errno == ENOENT) {
        mode = 0;
        return true;
    }
    detail = path + ": " + errnoText(errno);
    recordFailure("lstat", errno);
    return false;
}

// A directory the program writes into as root must be a real directory: a
// symbolic link there could send the file anywhere.
bool checkDirectory(const std::string& dir, bool needWrite, std::string& detail, bool followLink = false)
{
    mode_t mode = 0;
    if (!fileKind(dir, mode, detail))
        return false;
    struct stat st {};
    if (followLink && S_ISLNK(mode))
        mode = retryOnEintr([&] { return sys().stat(dir.c_str(), &st); }) == 0 ? st.st_mode : 0;
    if (mode == 0) {
        detail = dir + ": no such directory";
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (S_ISLNK(mode)) {
        detail = dir + ": is a symbolic link, not a directory";
        setLastError(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    if (!S_ISDIR(mode)) {
        detail = dir + ": not a directory";
        setLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (needWrite && retryOnEintr([&] { return sys().access(dir.c_str(), W_OK); }) != 0) {
        detail = dir + ": " + errnoText(errno);
        recordFailure("access", errno);
        return false;
    }
    return true;
}

// The whole of a small regular file, not following a symbolic link.
bool readSmallFile(const std::string& path, std::string& text, std::string& detail)
{
    int fd = retryOnEintr([&] { return sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0); });
    if (fd < 0) {
        int err = errno;
        detail = path + ": " + errnoText(err);
        if (err == ELOOP) {
            setLastError(ERROR_CANT_RESOLVE_FILENAME);
            return false;
        }
        recordFailure("open", err);
        return false;
    }
    text.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = retryOnEintr([&] { return sys().read(fd, buf, sizeof buf); });
        if (n < 0) {
            int err = errno;
            sys().close(fd);
            detail = path + ": " + errnoText(err);
            recordFailure("read", err);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > MAX_FILE_BYTES) {
            sys().close(fd);
            detail = path + ": larger than any file this program writes";
            setLastError(ERROR_INVALID_DATA);
            return false;
        }
    }
    sys().close(fd);
    return true;
}

// Writes `text` to dir/name through a temporary file and a rename, so the
// file is either the old one or the whole new one.
bool writeFileAtomic(const std::string& dir, const std::string& name, const std::string& text, mode_t mode,
                     std::string& detail)
{
    const std::string target = dir + "/" + name;
    const std::string temp = dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
    auto failed = [&](const char* call, int err, int fd) {
        if (fd >= 0)
            sys().close(fd);
        sys().unlink(temp.c_str());
        detail = (std::strcmp(call, "rename") == 0 ? target : temp) + ": " + call + ": " + errnoText(err);
        recordFailure(call, err);
        return false;
    };
    // A temporary file left by a run that died is ours to replace.
    sys().unlink(temp.c_str());
    int fd = retryOnEintr(
        [&] { return sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0)
        return failed("open", errno, -1);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = retryOnEintr([&] { return sys().write(fd, text.data() + done, text.size() - done); });
        if (n <= 0)
            return failed("write", n < 0 ? errno : EIO, fd);
        done += static_cast<size_t>(n);
    }
    // The umask may have taken bits the readers need.
    if (::fchmod(fd, mode) != 0)
        return failed("fchmod", errno, fd);
    if (retryOnEintr([&] { return sys().fsync(fd); }) != 0)
        return failed("fsync", errno, fd);
    if (sys().close(fd) != 0)
        return failed("close", errno, -1);
    if (sys().rename(temp.c_str(), target.c_str()) != 0)
        return failed("rename", errno, -1);
    return true;
}

std::string rulesFileName(const std::string& unit) { return "60-kssc-" + unit + ".rules"; }

// Whether `text` is a grant file this program wrote for `unit`.
bool isOurGrant(const std::string& unit, const std::string& text)
{
    return text.find(RULES_MARKER) != std::string::npos &&
           text.find(everyoneRulesText(unit, 0).substr(0, 40)) == 0;
}

// Deletes the grant to Everyone written for `unit`, if there is one. A file
// of that name that this program did not write is someone else's rule and
// stays; so does anything in a rules folder that is not a real folder (no
// grant was ever written through it).
bool removeGrant(const std::string& unit, std::string& detail)
{
    const std::string dir = serviceRulesDir();
    mode_t mode = 0;
    if (!fileKind(dir, mode, detail))
        return false;
    if (!S_ISDIR(mode))
        return true;
    const std::string file = dir + "/" + rulesFileName(unit);
    if (!fileKind(file, mode, detail))
        return false;
    if (!S_ISREG(mode))
        return true;
    std::string text;
    if (!readSmallFile(file, text, detail))
        return false;
    if (!isOurGrant(unit, text))
        return true;
    if (sys().unlink(file.c_str()) != 0 && errno != ENOENT) {
        detail = file + ": " + errnoText(errno);
        recordFailure("unlink", errno);
        return false;
    }
    return true;
}

} // namespace

// ---- the manager ----

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceManager::~ServiceManager() = default;

const std::string& ServiceManager::detail() const { return impl_->detail; }
std::string ServiceManager::openFailure() { return tOpenFailure; }

std::unique_ptr<ServiceManager> ServiceManager::open(uint32_t access)
{
    auto impl = std::make_unique<Impl>();
    // Creating and deleting services is the administrator's: whoever may
    // write the unit directory.
    tOpenFailure.clear();
    // A unit directory that is a link is refused where a file would be
    // written through it, with its own number.
    if ((access & SC_MANAGER_CREATE_SERVICE) && !checkDirectory(serviceUnitDir(), true, tOpenFailure, true))
        return nullptr;

    const std::string address = systemdBusAddress();
    if (!(tBus.bus && tBus.address == address && sd_bus_is_open(tBus.bus) > 0)) {
        tBus.drop();
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
        if (r < 0) {
            if (bus)
                sd_bus_unref(bus);
            tOpenFailure = "system bus " + address + ": " + errnoText(-r);
            setLastError(busErrorFromErrno(-r));
            return nullptr;
        }
        tBus.bus = bus;
        tBus.address = address;
    }
    impl->bus = sd_bus_ref(tBus.bus);
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::move(impl)));
}

// ---- the service ----

// Every member: the caller's thread only (a service handle is not shared).
struct Service::Impl {
    ServiceManager::Impl* manager = nullptr;   // outlives this
    std::string unit;                          // "<name>.service"
    std::string path;                          // the unit's object path
    std::string fingerprint;                   // what the last pending status looked like
    uint32_t checkPoint = 0;                   // grows with each change of the fingerprint
    bool packageInstalled = false;             // found by deleteService
    std::string unitFile;                      // FragmentPath, once asked
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

bool Service::packageInstalled() const { return impl_->packageInstalled; }
std::string Service::unitPath() const { return impl_->unitFile; }

std::unique_ptr<Service> ServiceManager::openService(const std::string& name, uint32_t access)
{
    Impl& m = *impl_;
    const std::string unit = name + ".service";
    if (!safeUnitName(unit)) {
        m.fail(ERROR_INVALID_NAME, unit + ": not a unit name");
        return nullptr;
    }
    std::string path;
    bool found = false;
    if (!m.loadUnit(unit, path, found))
        return nullptr;
    if (!found) {
        m.fail(ERROR_SERVICE_DOES_NOT_EXIST, unit + ": no such unit");
        return nullptr;
    }
    if (((access & SERVICE_START) && !m.allowed(unit, "start")) || ((access & SERVICE_STOP) && !m.allowed(unit, "stop"))) {
        setLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if ((access & SERVICE_DELETE) && !checkDirectory(serviceUnitDir(), true, m.detail))
        return nullptr;
    if ((access & SERVICE_WRITE_DAC) && !checkDirectory(serviceRulesDir(), true, m.detail))
        return nullptr;

    auto s = std::make_unique<Service::Impl>();
    s->manager = impl_.get();
    s->unit = unit;
    s->path = path;
    return std::unique_ptr<Service>(new Service(std::move(s)));
}

std::unique_ptr<Service> ServiceManager::createService(const ServiceConfig& config)
{
    Impl& m = *impl_;
    const std::string unit = config.name + ".service";
    if (!safeUnitName(unit) || config.binaryPath.empty() || config.binaryPath[0] != '/' ||
        !systemdSafe(config.binaryPath) ||
        (config.displayName + config.description).find_first_of("\n\r") != std::string::npos) {
        m.fail(ERROR_INVALID_PARAMETER, unit + ": the service's name, path or texts cannot go into a unit file");
        return nullptr;
    }
    std::string path;
    bool found = false;
    if (!m.loadUnit(unit, path, found))
        return nullptr;
    if (found) {
        std::string fragment;
        m.getString(path, UNIT_IFACE, "FragmentPath", fragment);
        m.fail(ERROR_SERVICE_EXISTS, unit + ": already known to the service manager" +
                                         (fragment.empty() ? "" : " (" + fragment + ")"));
        return nullptr;
    }
    const std::string dir = serviceUnitDir();
    if (!checkDirectory(dir, true, m.detail))
        return nullptr;
    // A file of that name that the manager does not know (not reloaded, or
    // not a unit at all) is someone else's.
    mode_t mode = 0;
    if (!fileKind(dir + "/" + unit, mode, m.detail))
        return nullptr;
    if (mode != 0) {
        m.fail(ERROR_SERVICE_EXISTS, dir + "/" + unit + ": a file of that name is already there");
        return nullptr;
    }
    if (!writeFileAtomic(dir, unit, serviceUnitText(config), 0644, m.detail))
        return nullptr;

    // The file alone is not an installed service: undo it when the manager
    // does not take it.
    const std::string target = dir + "/" + unit;
    auto undo = [&] {
        const uint32_t error = getLastError();
        sys().unlink(target.c_str());
        m.reload();
        setLastError(error);
        return nullptr;
    };
    if (!m.reload())
        return undo();
    // systemd finds units by name only in its own directories.
    const bool searched = dir == "/etc/systemd/system";
    if (!m.setEnabled(searched ? unit : target, true))
        return undo();
    if (!m.loadUnit(unit, path, found))
        return undo();

    auto s = std::make_unique<Service::Impl>();
    s->manager = impl_.get();
    s->unit = unit;
    s->path = path;
    s->unitFile = target;
    return std::unique_ptr<Service>(new Service(std::move(s)));
}

namespace {

// Reads the entries of a GetAll reply that `want` names, each of the type
// it names; other entries are skipped. False on a reply of another shape or
// an entry of another type.
struct Property {
    const char* name;
    char type;                 // 's', 'u', 'i', or 'J' for a job's "(uo)" (its id read)
    std::string* text = nullptr;
    uint32_t* u = nullptr;
    int32_t* i = nullptr;
};

int readProperties(sd_bus_message* m, Property* want, size_t count)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r <= 0)
        return r < 0 ? r : -EBADMSG;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) <= 0)
            return r < 0 ? r : -EBADMSG;
        Property* p = nullptr;
        for (size_t k = 0; k < count; ++k)
            if (std::strcmp(want[k].name, name) == 0)
                p = &want[k];
        if (!p) {
            if ((r = sd_bus_message_skip(m, "v")) < 0)
                return r;
        } else {
            const char* sig = p->type == 's' ? "s" : p->type == 'u' ? "u" : p->type == 'i' ? "i" : "(uo)";
            if ((r = sd_bus_message_enter_container(m, 'v', sig)) <= 0)
                return r < 0 ? r : -EBADMSG;
            if (p->type == 'J') {
                const char* jobPath = nullptr;
                r = sd_bus_message_read(m, "(uo)", p->u, &jobPath);
            } else if (p->type == 's') {
                const char* s = nullptr;
                r = sd_bus_message_read(m, "s", &s);
                if (r > 0 && s)
                    *p->text = s;
            } else if (p->type == 'u') {
                r = sd_bus_message_read(m, "u", p->u);
            } else {
                r = sd_bus_message_read(m, "i", p->i);
            }
            if (r <= 0)
                return r < 0 ? r : -EBADMSG;
            if ((r = sd_bus_message_exit_container(m)) < 0)
                return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

bool Service::queryStatus(ServiceStatus& status)
{
    Impl& s = *impl_;
    ServiceManager::Impl& m = *s.manager;
    std::string activeState, subState, statusText, result;
    uint32_t mainPid = 0, job = 0;
    int32_t exitCode = 0, exitStatus = 0;
    {
        MessagePtr reply;
        if (!m.call(s.path.c_str(), PROPERTIES_IFACE, "GetAll", reply, CALL_TIMEOUT_MS, "s", UNIT_IFACE))
            return false;
        Property want[] = {
            {"ActiveState", 's', &activeState}, {"SubState", 's', &subState}, {"Job", 'J', nullptr, &job}};
        int r = readProperties(reply.get(), want, std::size(want));
        if (r < 0)
            return m.failReply("GetAll Unit", r);
    }
    {
        MessagePtr reply;
        if (!m.call(s.path.c_str(), PROPERTIES_IFACE, "GetAll", reply, CALL_TIMEOUT_MS, "s", SERVICE_IFACE))
            return false;
        Property want[] = {{"MainPID", 'u', nullptr, &mainPid},
                           {"StatusText", 's', &statusText},
                           {"ExecMainCode", 'i', nullptr, nullptr, &exitCode},
                           {"ExecMainStatus", 'i', nullptr, nullptr, &exitStatus},
                           {"Result", 's', &result}};
        int r = readProperties(reply.get(), want, std::size(want));
        if (r < 0)
            return m.failReply("GetAll Service", r);
    }

    ServiceStatus out;
    // A job is queued before the unit moves: a stopped unit with a job is
    // about to start, a running one with a job about to stop.
    if ((activeState == "inactive" || activeState == "failed") && job != 0)
        out.currentState = SERVICE_START_PENDING;
    else if (activeState == "active" && job != 0)
        out.currentState = SERVICE_STOP_PENDING;
    else if (activeState == "active" || activeState == "reloading")
        out.currentState = SERVICE_RUNNING;
    else if (activeState == "activating")
        out.currentState = SERVICE_START_PENDING;
    else if (activeState == "deactivating")
        out.currentState = SERVICE_STOP_PENDING;
    else if (activeState == "inactive" || activeState == "failed")
        out.currentState = SERVICE_STOPPED;
    else
        return m.fail(ERROR_INVALID_DATA, s.unit + ": unknown ActiveState \"" + activeState + "\"");

    if (exitCode == CLD_EXITED)
        out.win32ExitCode = static_cast<uint32_t>(exitStatus);
    else if (exitCode == CLD_KILLED || exitCode == CLD_DUMPED)
        out.win32ExitCode = ERROR_PROCESS_ABORTED;
    else if (activeState == "failed" && result == "timeout")
        out.win32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;

    const bool pending = out.currentState == SERVICE_START_PENDING || out.currentState == SERVICE_STOP_PENDING;
    if (pending) {
        std::string print = activeState + "/" + subState + "/" + std::to_string(job) + "/" + std::to_string(mainPid) +
                            "/" + statusText;
        if (print != s.fingerprint) {
            s.fingerprint = std::move(print);
            ++s.checkPoint;
        }
        out.checkPoint = s.checkPoint;
    } else {
        s.fingerprint.clear();
    }
    out.waitHint = out.currentState == SERVICE_START_PENDING ? SERVICE_START_WAIT_HINT_MS : 0;
    out.controlsAccepted = out.currentState == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    status = out;
    return true;
}

bool Service::start()
{
    MessagePtr reply;
    return impl_->manager->call(SYSTEMD_PATH, MANAGER_IFACE, "StartUnit", reply, CALL_TIMEOUT_MS, "ss",
                                impl_->unit.c_str(), "replace");
}

bool Service::control(uint32_t code, ServiceStatus& status)
{
    if (code != SERVICE_CONTROL_STOP)
        return impl_->manager->fail(ERROR_INVALID_PARAMETER, "only the stop control is known");
    MessagePtr reply;
    if (!impl_->manager->call(SYSTEMD_PATH, MANAGER_IFACE, "StopUnit", reply, CALL_TIMEOUT_MS, "ss",
                              impl_->unit.c_str(), "replace"))
        return false;
    return queryStatus(status);
}

bool Service::deletable()
{
    Impl& s = *impl_;
    ServiceManager::Impl& m = *s.manager;
    if (!m.getString(s.path, UNIT_IFACE, "FragmentPath", s.unitFile))
        return false;
    for (const char* dir : PACKAGE_UNIT_DIRS) {
        if (startsWith(s.unitFile, dir)) {
            s.packageInstalled = true;
            return m.fail(ERROR_ACCESS_DENIED, s.unitFile + ": installed by a package");
        }
    }
    const std::string dir = serviceUnitDir();
    if (!checkDirectory(dir, true, m.detail))
        return false;
    const std::string file = dir + "/" + s.unit;
    if (!s.unitFile.empty() && s.unitFile != file)
        return m.fail(ERROR_ACCESS_DENIED, s.unitFile + ": not in " + dir + ", not installed by this program");
    std::string text;
    if (!readSmallFile(file, text, m.detail))
        return false;
    if (!startsWith(text, UNIT_MARKER))
        return m.fail(ERROR_ACCESS_DENIED, file + ": not written by this program; left in place");
    return true;
}

bool Service::deleteService()
{
    Impl& s = *impl_;
    ServiceManager::Impl& m = *s.manager;
    if (!deletable())
        return false;
    const std::string dir = serviceUnitDir();
    const std::string file = dir + "/" + s.unit;
    // The grant goes with the service, and first: a grant that cannot be
    // taken away leaves the service as it was, rather than a grant that
    // would let every user start and stop the next service of this name.
    if (!removeGrant(s.unit, m.detail))
        return false;
    const bool searched = dir == "/etc/systemd/system";
    if (!m.setEnabled(searched ? s.unit : file, false))
        return false;
    if (sys().unlink(file.c_str()) != 0) {
        m.detail = file + ": " + errnoText(errno);
        recordFailure("unlink", errno);
        return false;
    }
    return m.reload();
}

bool Service::queryEveryoneRights(uint32_t& rights, bool& unreadable)
{
    Impl& s = *impl_;
    ServiceManager::Impl& m = *s.manager;
    rights = 0;
    unreadable = false;
    const std::string dir = serviceRulesDir();
    if (!checkDirectory(dir, false, m.detail))
        return false;
    const std::string file = dir + "/" + rulesFileName(s.unit);
    mode_t mode = 0;
    if (!fileKind(file, mode, m.detail))
        return false;
    if (mode == 0)
        return true;
    std::string text;
    if (!readSmallFile(file, text, m.detail))
        return false;
    size_t at = text.find(RULES_MARKER);
    if (!isOurGrant(s.unit, text)) {
        unreadable = true;
        return m.fail(ERROR_INVALID_DATA, file + ": not a grant this program wrote");
    }
    size_t end = text.find('\n', at);
    std::string verbs = " " + text.substr(at + std::strlen(RULES_MARKER), end - at - std::strlen(RULES_MARKER)) + " ";
    if (verbs.find(" start ") != std::string::npos)
        rights |= SERVICE_START;
    if (verbs.find(" stop ") != std::string::npos)
        rights |= SERVICE_STOP;
    return true;
}

bool Service::setEveryoneRights(uint32_t rights)
{
    Impl& s = *impl_;
    return writeFileAtomic(serviceRulesDir(), rulesFileName(s.unit), everyoneRulesText(s.unit, rights), 0644,
                           s.manager->detail);
}

} // namespace platform
