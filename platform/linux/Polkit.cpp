// The polkit check over sd-bus: CheckAuthorization on the authority with a
// unix-process subject (pid, its start time, uid), no interaction.
#include "platform/Polkit.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform {

namespace {

// polkit will not answer quickly when it is wedged; a pipe request that
// waits on it holds up every other client, so the wait is short.
constexpr uint64_t CHECK_TIMEOUT_USEC = 1000 * 1000;

// Field 22 of /proc/<pid>/stat: the process start time in clock ticks,
// which polkit uses with the pid to tell a process from a later one that
// reused its pid. 0 when it cannot be read (polkit then looks it up).
uint64_t processStartTime(uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return 0;
    // The command name (field 2) may hold blanks and parentheses; the
    // fields after it start behind the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Fields 3..21 come first.
    for (int i = 3; i <= 21; ++i)
        if (!(rest >> field))
            return 0;
    uint64_t start = 0;
    if (!(rest >> start))
        return 0;
    return start;
}

struct BusCloser {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};

} // namespace

PolkitAnswer checkAuthorization(uint32_t pid, uint32_t uid, const std::string& actionId,
                                const std::vector<std::pair<std::string, std::string>>& details)
{
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0 || !raw)
        return PolkitAnswer::NoAuthority;
    std::unique_ptr<sd_bus, BusCloser> bus(raw);

    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r < 0)
        return PolkitAnswer::NoAuthority;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> req(call, &sd_bus_message_unref);

    // Subject ("unix-process", {pid, start-time, uid}).
    const uint64_t startTime = processStartTime(pid);
    r = sd_bus_message_open_container(call, 'r', "sa{sv}");
    if (r >= 0) r = sd_bus_message_append(call, "s", "unix-process");
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "pid", "u", pid);
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "start-time", "t", startTime);
    if (r >= 0) r = sd_bus_message_append(call, "{sv}", "uid", "i", static_cast<int32_t>(uid));
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "s", actionId.c_str());
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{ss}");
    for (const auto& [key, value] : details)
        if (r >= 0) r = sd_bus_message_append(call, "{ss}", key.c_str(), value.c_str());
    if (r >= 0) r = sd_bus_message_close_container(call);
    // Flags 0: never ask the user; an empty cancellation id.
    if (r >= 0) r = sd_bus_message_append(call, "us", 0u, "");
    if (r < 0)
        return PolkitAnswer::NoAuthority;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus.get(), call, CHECK_TIMEOUT_USEC, &error, &reply);
    sd_bus_error_free(&error);
    if (r < 0 || !reply)
        return PolkitAnswer::NoAuthority;
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> answer(reply, &sd_bus_message_unref);

    int isAuthorized = 0, isChallenge = 0;
    r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(reply, "bb", &isAuthorized, &isChallenge);
    if (r < 0)
        return PolkitAnswer::NoAuthority;   // a reply of the wrong shape is no answer
    return isAuthorized ? PolkitAnswer::Authorized : PolkitAnswer::NotAuthorized;
}

const char* polkitAnswerText(PolkitAnswer answer)
{
    switch (answer) {
    case PolkitAnswer::Authorized: return "authorized";
    case PolkitAnswer::NotAuthorized: return "not authorized";
    case PolkitAnswer::NoAuthority: return "no authority";
    }
    return "no authority";
}

} // namespace platform
