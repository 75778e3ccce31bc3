// The desktop program's command line.
#include "desktop/DesktopCommandLine.h"

#include "platform/Text.h"

namespace kss {

namespace {

bool isDelimiter(char c) { return c == ' ' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

const char* const kSwitchNames[] = {"help", "about", "stop", "fork", "diag", "debug", "log", "client",
                                    "controller", "nogui", "nohalt", "noclients", "persist", "exit"};

bool isSwitchName(std::string_view word)
{
    for (const char* n : kSwitchNames)
        if (equalsNoCase(word, n))
            return true;
    return false;
}

// On Linux a switch may also be written "-name" or "--name".
size_t dashPrefix(std::string_view text, size_t pos)
{
    size_t n = 0;
    while (n < 2 && pos + n < text.size() && text[pos + n] == '-')
        ++n;
    return n > 0 && pos + n < text.size() && isLetter(text[pos + n]) ? n : 0;
}

size_t wordEnd(std::string_view text, size_t pos)
{
    while (pos < text.size() && !isDelimiter(text[pos]) && text[pos] != '=')
        ++pos;
    return pos;
}

// Whether the text at `pos` begins the next switch rather than a value.
// As written for Windows, a "/" always does. Linux paths begin with "/", so
// for a log path a "/" begins the next switch only when a switch name
// follows it ("/log /tmp/x.log" names a file, "/log /client" an empty one).
bool nextIsSwitch(std::string_view text, size_t pos, bool pathValue)
{
    if (pos >= text.size())
        return true;
    if (text[pos] == '/') {
        if (!pathValue)
            return true;
        const size_t start = pos + 1;
        return isSwitchName(text.substr(start, wordEnd(text, start) - start));
    }
    return dashPrefix(text, pos) > 0;
}

} // namespace

void parseDesktopCommandLine(std::string_view text, DesktopSettings& s)
{
    size_t pos = 0;
    const size_t end = text.size();
    for (;;) {
        while (pos < end && isDelimiter(text[pos]))
            ++pos;
        if (pos >= end)
            return;
        pos += dashPrefix(text, pos);
        const size_t wordStop = wordEnd(text, pos);
        const std::string_view word = text.substr(pos, wordStop - pos);
        pos = wordStop;

        if (equalsNoCase(word, "fork")) {
            s.fork = true;
            // The separator after fork, then the rest of the line unparsed.
            if (pos + 1 < end) {
                s.forkHasRest = true;
                s.forkRest.assign(text.substr(pos + 1));
            }
            return;
        }
        // Blanks after a switch (and one "=" of the "--name=value" form).
        while (pos < end && text[pos] == ' ')
            ++pos;
        if (pos < end && text[pos] == '=') {
            ++pos;
            while (pos < end && text[pos] == ' ')
                ++pos;
        }

        if (equalsNoCase(word, "help")) {
            s.help = true;
        } else if (equalsNoCase(word, "about")) {
            s.about = true;
        } else if (equalsNoCase(word, "stop")) {
            s.stop = true;
        } else if (equalsNoCase(word, "diag") || equalsNoCase(word, "debug")) {
            s.levelGiven = true;
            if (nextIsSwitch(text, pos, false)) {
                s.level = 3;
            } else {
                // Its leading digits; the whole token is consumed.
                uint64_t n = 0;
                bool digits = true;
                while (pos < end && !isDelimiter(text[pos])) {
                    const char c = text[pos++];
                    if (digits && c >= '0' && c <= '9')
                        n = n * 10 + static_cast<uint64_t>(c - '0'), n = n > UINT32_MAX ? UINT32_MAX : n;
                    else
                        digits = false;
                }
                s.level = static_cast<uint32_t>(n);
            }
        } else if (equalsNoCase(word, "log")) {
            std::string value;
            if (nextIsSwitch(text, pos, true)) {
                // An empty path: no log file for this run.
            } else if (text[pos] == '"') {
                const size_t close = text.find('"', pos + 1);
                const size_t stop = close == std::string_view::npos ? end : close;
                value.assign(text.substr(pos + 1, stop - pos - 1));
                pos = close == std::string_view::npos ? end : close + 1;
            } else {
                // An absolute path keeps its slashes; a blank ends it.
                size_t stop = pos;
                const bool absolute = text[pos] == '/';
                while (stop < end && text[stop] != ' ' && (absolute || text[stop] != '/'))
                    ++stop;
                value.assign(text.substr(pos, stop - pos));
                pos = stop;
            }
            std::u16string path = platform::fromUtf8(value);
            if (path.size() > MAX_DESKTOP_LOG_UNITS || path.find(u'\0') != std::u16string::npos) {
                s.logTooLong = true;
            } else {
                s.logGiven = true;
                s.logPath = std::move(path);
            }
        } else if (equalsNoCase(word, "client")) {
            s.options.desktop1 = 0;
            s.options.desktop3 = 1;
        } else if (equalsNoCase(word, "controller") || equalsNoCase(word, "nohalt")) {
            s.options.desktop1 = 1;
        } else if (equalsNoCase(word, "nogui")) {
            s.options.desktop1 = 1;
            s.options.desktop3 = 0;
        } else if (equalsNoCase(word, "noclients")) {
            s.options.noClients = 1;
        } else if (equalsNoCase(word, "persist")) {
            s.persist = true;
        } else if (equalsNoCase(word, "exit")) {
            s.exit = true;
        } else {
            s.help = true;
        }
    }
}

std::string relaunchArgument(const DesktopSettings& s)
{
    if (!s.forkHasRest)
        return {};
    return "/" + s.forkRest;
}

std::string startLine(const DesktopSettings& s)
{
    std::string line = "KSSController started";
    if (s.options.desktop1)
        line += " as controller";
    else if (s.options.desktop3)
        line += " as client";
    if (s.level != 0)
        line += " with log level " + std::to_string(s.level);
    line += ". Timestamps in UTC.";
    return line;
}

} // namespace kss
