// Configuration store: the fixed table of twelve values, each with its key
// ("context"), type, default and minimum, read and written by number; and a
// station's identity (device key) and protected pass key.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/Registry.h"

namespace kss {

enum RegContext : uint32_t {
    REG_CONTEXT_MAIN = 0,       // HKLM SOFTWARE\Kavex\KSSController
    REG_CONTEXT_STATIONS = 1,   // ...\SyncStations\<device key>
    REG_CONTEXT_SERVERS = 2,    // ...\Servers\<"%02i">
    REG_CONTEXT_UI = 3,         // HKCU SOFTWARE\Kavex\KSSController\GUI
};

enum RegValueId : uint32_t {
    RV_LOG_FILE = 0,
    RV_LOG_LEVEL = 1,
    RV_COMPRESSION = 2,
    RV_LANGUAGE = 3,
    RV_REG_RETRY_PERIOD = 4,
    RV_REG_CHECK_PERIOD = 5,
    RV_USB_CHECK_PERIOD = 6,
    RV_PASS_KEY = 7,
    RV_LOCATION = 8,
    RV_URL = 9,
    RV_PRIORITY = 10,
    RV_LIST_ONLY = 11,
    RV_COUNT = 12,
};

struct RegValueDef {
    uint32_t id;               // equal to its row number
    RegContext context;
    const char16_t* name;
    uint32_t type;             // platform::REG_SZ, REG_BINARY or REG_DWORD
    uint32_t defaultValue;     // REG_DWORD rows only
    uint32_t minimum;          // REG_DWORD rows only
};

extern const RegValueDef kRegValues[RV_COUNT];

inline constexpr const char16_t* kProductKeyPath = u"SOFTWARE\\Kavex\\KSSController";
inline constexpr const char16_t* kStationsKeyPath = u"SOFTWARE\\Kavex\\KSSController\\SyncStations";
inline constexpr size_t MAX_PATH_UNITS = 260;
inline constexpr size_t PASS_KEY_BUFFER_BYTES = 512;
inline constexpr size_t DEVICE_ID_BYTES = 16;

class Reg {
public:
    // Opens the keys of a value: `root` the context key, `sub` the named
    // sub-key for the stations and servers contexts. Both start closed.
    // Throws Err (numbers 115 to 136).
    static void openContext(platform::RegKey& root, platform::RegKey& sub, uint32_t valueId, const char16_t* subKey);
    // Never throw: errors are logged and answer false.
    static bool getValue(uint32_t valueId, const char16_t* subKey, void* data, uint32_t size);
    static bool setValue(uint32_t valueId, const char16_t* subKey, const void* data, uint32_t size);
    // Fills `buffer` (MAX_PATH_UNITS units) with the configured log path, or
    // with the default "<temp>KSSController.log"; answers whether the
    // configured one was found (an empty one counts as found).
    static bool defaultLogPath(char16_t* buffer);

    // The URL value of server `server` ("01"), read strictly: a value that
    // is there but cannot be used must not send anything (a pass key least
    // of all) to some other server. Absent: no value, take the default.
    // Unusable: `problem` says why (unreadable store, wrong type, too long,
    // broken UTF-16, a NUL inside, a scheme other than https:// or http://).
    enum class UrlRead { Absent, Usable, Unusable };
    static constexpr uint32_t MAX_URL_BYTES = 512;   // the terminating NUL included
    static UrlRead readServerUrl(const char16_t* server, std::u16string& url, std::string& problem);

    // Per-station identity, owned by one controller and used under its lock.
    explicit Reg(int32_t stationId = 0);
    ~Reg();
    Reg(const Reg&) = delete;
    Reg& operator=(const Reg&) = delete;

    bool selectSS(const uint8_t* deviceId);
    bool setPassKey(const char* passKey, uint32_t& error);
    // A stored key that the machine secret no longer opens (the secret was
    // replaced, deleted or damaged since, or the record was) is logged once,
    // naming the secret file, and forgotten: the station then has no pass
    // key and registers again with a pass code. That is false with error 0.
    bool getPassKey(char* buffer, uint32_t capacity, uint32_t& error);
    void makeTemporaryPassKey();
    // Hold a temporary pass key the station handed back (plain, never stored).
    bool setTemporaryPassKey(const char* key, uint32_t length);

    const char16_t* deviceKey() const { return cDevKey; }   // stable once selected
    uint32_t hashInputLength() const { std::lock_guard g(lock_); return cbHashInput; }
    uint32_t passKeyLength() const { std::lock_guard g(lock_); return cbPassKey; }
    bool isPlainPassKey() const { std::lock_guard g(lock_); return bPlain; }
    bool hasAesProvider() const { return bAesProvider; }
    void setStationId(int32_t stationId) { stationId_ = stationId; }

private:
    // The controller's threads change the identity while the server link's
    // thread reads the pass key for a post, so the identity has a lock of its
    // own (taken inside the controller's lock, never around a call out).
    mutable std::recursive_mutex lock_;
    int32_t stationId_;                          // for log lines
    uint8_t cHashInput[64] = {};                 // device id in the first 16 bytes
    uint32_t cbHashInput = 0;                    // 16 after a successful selectSS
    char16_t cDevKey[65] = {};                   // lower-case hex hash, NUL-terminated
    uint8_t cPassKey[PASS_KEY_BUFFER_BYTES] = {};  // protected as stored, or plain temporary
    uint32_t cbPassKey = 0;                      // bytes used in cPassKey
    bool bPlain = false;                         // cPassKey holds a plain temporary key
    bool bAesProvider = false;                   // SHA-256 available (else SHA-1)
};

} // namespace kss
