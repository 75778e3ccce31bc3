// The configuration store: the fixed table of values and the three
// operations that read and write them by number. Keys are opened anew on
// every call and closed before it returns; errors are Errs thrown inside and
// written to the log at the boundary of getValue and setValue.
#include "config/Reg.h"

#include "config/Err.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WinError.h"

#include <cstring>
#include <utility>

namespace kss {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

// Row i must carry id i, which openContext checks; context indexes kContexts, and only REG_DWORD
// rows use default and minimum, e.g. RegRetryPeriod reads 120 when missing and never below 60.
const RegValueDef kRegValues[RV_COUNT] = {
    {RV_LOG_FILE, REG_CONTEXT_MAIN, u"LogFile", REG_SZ, 0, 0},
    {RV_LOG_LEVEL, REG_CONTEXT_MAIN, u"LogLevel", REG_DWORD, 0, 0},
    {RV_COMPRESSION, REG_CONTEXT_MAIN, u"Compression", REG_DWORD, 0, 0},
    {RV_LANGUAGE, REG_CONTEXT_MAIN, u"Language", REG_SZ, 0, 0},
    {RV_REG_RETRY_PERIOD, REG_CONTEXT_MAIN, u"RegRetryPeriod", REG_DWORD, 120, 60},
    {RV_REG_CHECK_PERIOD, REG_CONTEXT_MAIN, u"RegCheckPeriod", REG_DWORD, 7200, 600},
    {RV_USB_CHECK_PERIOD, REG_CONTEXT_MAIN, u"USBCheckPeriod", REG_DWORD, 300, 60},
    {RV_PASS_KEY, REG_CONTEXT_STATIONS, u"PassKey", REG_BINARY, 0, 0},
    {RV_LOCATION, REG_CONTEXT_STATIONS, u"Location", REG_SZ, 0, 0},
    {RV_URL, REG_CONTEXT_SERVERS, u"URL", REG_SZ, 0, 0},
    {RV_PRIORITY, REG_CONTEXT_SERVERS, u"Priority", REG_DWORD, 0, 0},
    {RV_LIST_ONLY, REG_CONTEXT_UI, u"ListOnly", REG_DWORD, 0, 0},
};

namespace {

struct ContextDef {
    platform::Hive hive;
    const char16_t* path;
    bool needsSubKey;   // the station's device key or the server's number
};

// Indexed by RegContext, so the rows must stay in the order MAIN, STATIONS, SERVERS, UI.
constexpr ContextDef kContexts[] = {
    {platform::Hive::LocalMachine, kProductKeyPath, false},
    {platform::Hive::LocalMachine, kStationsKeyPath, true},
    {platform::Hive::LocalMachine, u"SOFTWARE\\Kavex\\KSSController\\Servers", true},
    {platform::Hive::CurrentUser, u"SOFTWARE\\Kavex\\KSSController\\GUI", false},
};

constexpr const char16_t kDefaultLogName[] = u"KSSController.log";

// Going through memcpy reads and writes a unit at any byte offset of the caller's buffer, whatever
// its alignment.
void putUnit(void* data, size_t index, char16_t unit)
{
    std::memcpy(static_cast<char*>(data) + index * sizeof(char16_t), &unit, sizeof unit);
}

char16_t getUnit(const void* data, size_t index)
{
    char16_t unit;
    std::memcpy(&unit, static_cast<const char*>(data) + index * sizeof(char16_t), sizeof unit);
    return unit;
}

// Whatever was read (cb bytes, 0 when nothing), the text is left terminated
// inside the buffer: right after the data when there is room, else on the
// buffer's last unit.
void terminateText(void* data, uint32_t size, uint32_t cb)
{
    // A buffer under two bytes gets only a zero first byte.
    size_t units = size / sizeof(char16_t);
    if (units == 0) {
        static_cast<char*>(data)[0] = 0;
        return;
    }
    // For a 20-byte buffer (10 units): cb 7 gives read 4 and a NUL at unit 4; cb 8 ending in a NUL
    // returns untouched; cb 20 without one puts the NUL on unit 9, over the last unit read; cb 0
    // gives an empty text.
    size_t read = (cb + 1) / sizeof(char16_t);   // an odd last byte counts as a unit
    if (read > 0 && cb % 2 == 0 && getUnit(data, read - 1) == 0)
        return;
    putUnit(data, read < units ? read : units - 1, 0);
}

} // namespace

void Reg::openContext(platform::RegKey& root, platform::RegKey& sub, uint32_t valueId, const char16_t* subKey)
{
    // Both handles start closed, so sub.isOpen() afterwards tells whether this context used a
    // sub-key.
    root.close();
    sub.close();
    if (valueId >= RV_COUNT)
        throw std::move(Err(0) << "Reg::openContext[115] Reg value " << valueId << " out of range");
    const RegValueDef& def = kRegValues[valueId];
    if (def.id != valueId)
        throw std::move(Err(0) << "Reg::openContext[118] Invalid reg value " << valueId << " specified");
    // def.context indexes kContexts directly; the stations and servers contexts refuse a null or
    // empty sub-key.
    const ContextDef& ctx = kContexts[def.context];
    if (ctx.needsSubKey && (!subKey || !*subKey))
        throw std::move(Err(0) << "Reg::openContext[120] Context not selected getting key " << def.name);

    if (uint32_t rc = platform::regCreateKey(ctx.hive, nullptr, ctx.path, root))
        throw std::move(Err(rc, 0) << "Reg::openContext[133] Unable to open root key '" << ctx.path << "'");
    if (!ctx.needsSubKey)
        return;
    // On failure root is closed before throwing, so neither handle stays open.
    if (uint32_t rc = platform::regCreateKey(ctx.hive, &root, subKey, sub)) {
        root.close();
        throw std::move(Err(rc, 0) << "Reg::openContext[136] Unable to open context '" << subKey << "' in root '"
                                   << ctx.path << "'");
    }
}

bool Reg::getValue(uint32_t valueId, const char16_t* subKey, void* data, uint32_t size)
{
    platform::RegKey root, sub;
    try {
        if (valueId >= RV_COUNT)
            throw std::move(Err(0) << "Reg::getValue[160] Reg value " << valueId << " out of range");
        openContext(root, sub, valueId, subKey);
        const RegValueDef& def = kRegValues[valueId];
        if (!data || size == 0)
            throw std::move(Err(0) << "Reg::getValue[164] Null data or data size specified for key " << def.name);

        // A value that is missing or does not fit counts as not found.
        uint32_t cb = size;
        // cb goes in as the buffer size and comes back as the bytes read; the sub-key is used
        // whenever openContext opened one.
        bool found = platform::regQueryValue(sub.isOpen() ? sub : root, def.name, nullptr, data, &cb) == 0;
        if (!found)
            cb = 0;

        // Text is terminated even when not found, so the caller gets an empty string rather than
        // leftover bytes.
        if (def.type == REG_SZ)
            terminateText(data, size, cb);
        // A REG_DWORD answers true whenever the buffer holds four bytes: missing gives the
        // default, a smaller stored number is raised to the minimum, e.g. RegCheckPeriod 300
        // becomes 600 and missing becomes 7200.
        if (def.type == REG_DWORD && size >= sizeof(uint32_t)) {
            uint32_t value = def.defaultValue;
            if (found)
                std::memcpy(&value, data, sizeof value);
            if (value < def.minimum)
                value = def.minimum;
            std::memcpy(data, &value, sizeof value);
            found = true;
        }
        return found;
    } catch (Err& e) {
        e.finish();
        return false;
    }
}

bool Reg::setValue(uint32_t valueId, const char16_t* subKey, const void* data, uint32_t size)
{
    platform::RegKey root, sub;
    try {
        if (valueId >= RV_COUNT)
            throw std::move(Err(0) << "Reg::setValue[228] Reg value " << valueId << " out of range");
        openContext(root, sub, valueId, subKey);
        const RegValueDef& def = kRegValues[valueId];
        const platform::RegKey& key = sub.isOpen() ? sub : root;

        // A text given with size 0 is measured here, NUL included: u"abc" is stored as 8 bytes.
        if (size == 0 && data && def.type == REG_SZ)
            size = static_cast<uint32_t>((platform::u16len(static_cast<const char16_t*>(data)) + 1) * sizeof(char16_t));
        // Null data deletes the value instead of writing it.
        if (data) {
            if (uint32_t rc = platform::regSetValue(key, def.name, def.type, data, size))
                throw std::move(Err(rc, 0) << "Reg::setValue[244] Unable to set key '" << def.name << "'");
        } else if (uint32_t rc = platform::regDeleteValue(key, def.name)) {
            throw std::move(Err(rc, 0) << "Reg::setValue[239] Unable to delete key '" << def.name << "'");
        }
        return true;
    } catch (Err& e) {
        e.finish();
        return false;
    }
}

bool Reg::defaultLogPath(char16_t* buffer)
{
    if (!buffer)
        return false;
    // The whole MAX_PATH_UNITS buffer (520 bytes) is offered to the read; any value found, even an
    // empty one, is kept.
    if (getValue(RV_LOG_FILE, nullptr, buffer, MAX_PATH_UNITS * sizeof(char16_t)))
        return true;
    std::u16string path = platform::fromUtf8(platform::tempDir());
    // A temporary folder too long for the buffer is taken as none.
    if (path.size() + std::char_traits<char16_t>::length(kDefaultLogName) >= MAX_PATH_UNITS)
        path.clear();
    path += kDefaultLogName;
    // The path is shorter than MAX_PATH_UNITS by here, so the copy with its NUL fits the buffer.
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    // False means the default was used, even though buffer now holds a usable path.
    return false;
}

} // namespace kss
