// Status document, GUID text and the kssp batch body.
#include "server/ServerDocuments.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace kss {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendNumber(std::string& out, uint32_t value)
{
    char digits[10];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void appendHexByte(std::string& out, uint8_t b)
{
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

// Major "." minor, so minor 10 reads 1.10.
void appendVersion(std::string& out, uint32_t major, uint32_t minor)
{
    appendNumber(out, major);
    out.push_back('.');
    appendNumber(out, minor);
}

// A name, or the number itself when the value has none.
void appendName(std::string& out, const char* name, uint32_t value)
{
    if (name)
        out.append(name);
    else
        appendNumber(out, value);
}

// One byte of a text inside a JSON string. Quotes, backslashes and control
// characters are escaped, or a location from a station or the server could
// add fields to the document or break it for every later post. Bytes from
// 0x80 up go out as they are: the server reads them back byte for byte.
void appendTextByte(std::string& out, char c)
{
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
    }
    if (b < 0x20) {
        out.append("\\u00");
        appendHexByte(out, b);
        return;
    }
    out.push_back(c);
}

// An 8-bit text field of the status record: up to its NUL, never past the field.
void appendField(std::string& out, const char* field, size_t size)
{
    const size_t n = strnlen(field, size);
    for (size_t i = 0; i < n; ++i)
        appendTextByte(out, field[i]);
}

} // namespace

const char* stationStateName(uint32_t state)
{
    static const char* const names[] = {"none",  "initializing", "failed_dev", "attached",    "failed_reg",
                                        "ready", "exiting",      "resetting",  "disconnected"};
    return state < std::size(names) ? names[state] : nullptr;
}

const char* plugStateName(uint32_t state)
{
    static const char* const names[] = {"none", "init", "fault", "open"};
    if (state < std::size(names))
        return names[state];
    return state <= 7 ? "key_ready" : nullptr;
}

void writeGuid(std::string& out, const uint8_t guid[16])
{
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        appendHexByte(out, guid[i]);
    }
}

void writeStatusDocument(std::string& out, const StationStatus& status)
{
    out.append("{\"ss_state\":\"");
    appendName(out, stationStateName(status.state), status.state);
    out.append("\",\"ctl_model\":");
    appendNumber(out, status.controllerModel);
    out.append(",\"ctl_version\":");
    appendVersion(out, status.controllerVersionMajor, status.controllerVersionMinor);
    out.push_back(',');

    if (status.location[0] != 0) {
        out.append("\"location\":\"");
        for (size_t i = 0; i < std::size(status.location) && status.location[i] != 0; ++i)
            appendTextByte(out, static_cast<char>(status.location[i] & 0xFF));
        out.append("\",");
    }
    if (status.hostName[0] != 0) {
        out.append("\"ctl_host_name\":\"");
        appendField(out, status.hostName, sizeof status.hostName);
        out.append("\",");
    }
    if (status.hostIPv4[0] != 0) {
        out.append("\"ctl_host_ipv4\":\"");
        appendField(out, status.hostIPv4, sizeof status.hostIPv4);
        out.append("\",");
    }
    if (status.stationModel != 0) {
        out.append("\"ss_model\":");
        appendNumber(out, status.stationModel);
        out.append(",\"ss_version\":");
        appendVersion(out, status.stationVersionMajor, status.stationVersionMinor);
        out.push_back(',');
    }

    out.append("\"ss_guid\":\"");
    writeGuid(out, status.stationGuid);
    out.append("\",\"diag\":");
    appendNumber(out, status.diag);

    // A count above the three slots of the record is held to them.
    const uint32_t plugCount = status.plugCount < MAX_PLUGS ? status.plugCount : MAX_PLUGS;
    if (plugCount != 0) {
        out.append(",\"plug_count\":");
        appendNumber(out, plugCount);
        out.append(",\"plugs\":[");
        for (uint32_t i = 0; i < plugCount; ++i) {
            const PlugInfo& plug = status.plugs[i];
            if (i != 0)
                out.push_back(',');
            out.append("{\"guid\":\"");
            writeGuid(out, plug.plugId);
            out.append("\",\"state\":\"");
            appendName(out, plugStateName(status.plugStates[i]), status.plugStates[i]);
            out.push_back('"');
            if (plug.plugModel != 0) {
                out.append(",\"plug_model\":");
                appendNumber(out, plug.plugModel);
                out.append(",\"plug_version\":");
                appendVersion(out, plug.plugVersionMajor, plug.plugVersionMinor);
            }
            out.push_back('}');
        }
        out.push_back(']');
    }
    out.push_back('}');
}

size_t batchSize(size_t queued, int32_t postedCount)
{
    size_t n = 0;
    while (n < queued) {
        if (n == 100)
            break;
        if (postedCount >= 0 && n >= 50 && (static_cast<int64_t>(postedCount) + static_cast<int64_t>(n)) % 100 == 0)
            break;
        ++n;
    }
    return n;
}

void writeMessageBatch(std::string& out, const std::deque<StationMessage>& queue, size_t count)
{
    out.append("kssp=[");
    for (size_t i = 0; i < count && i < queue.size(); ++i) {
        if (i != 0)
            out.push_back(',');
        writeMessageEntry(out, queue[i]);
    }
    out.push_back(']');
}

} // namespace kss
