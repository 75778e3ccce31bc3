// A station's identity in the configuration store: the device key (hex hash
// of the 16-byte device id) naming its sub-key under SyncStations, and its
// pass key, stored only in protected form, or held plain while temporary.
#include "config/Reg.h"

#include "config/Err.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/WinError.h"

#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace kss {

namespace {

constexpr const char16_t* kPassKeyName = u"PassKey";
constexpr size_t TEMP_PASS_KEY_CHARS = 6;

// A plain copy of a pass key, wiped however the scope is left.
struct PlainCopy {
    std::vector<uint8_t> bytes;
    ~PlainCopy()
    {
        if (!bytes.empty())
            platform::secureZero(bytes.data(), bytes.size());
    }
};

} // namespace

Reg::Reg(int32_t stationId) : stationId_(stationId)
{
    // SHA-256 is the hash of choice; SHA-1 is what is left when it is not
    // there, which gives the station another (40-digit) sub-key.
    uint8_t probe[platform::SHA256_BYTES];
    if (platform::sha256({}, probe)) {
        bAesProvider = true;
    } else if (!platform::sha1({}, probe)) {
        WinErr e(stationId_);
        e << "Reg::Reg[92] CryptAcquireContext() failed";
        e.finish();
    }
}

Reg::~Reg()
{
    platform::secureZero(cPassKey, sizeof cPassKey);
}

bool Reg::selectSS(const uint8_t* deviceId)
{
    std::lock_guard g(lock_);
    if (!deviceId) {
        cbHashInput = 0;
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    std::memcpy(cHashInput, deviceId, DEVICE_ID_BYTES);
    cbHashInput = DEVICE_ID_BYTES;

    platform::RegKey stations, station;
    try {
        uint8_t hash[platform::SHA256_BYTES];
        size_t hashBytes = bAesProvider ? platform::SHA256_BYTES : platform::SHA1_BYTES;
        std::span<const uint8_t> input(cHashInput, cbHashInput);
        bool hashed = bAesProvider ? platform::sha256(input, hash) : platform::sha1(input, hash);
        if (!hashed)
            throw std::move(WinErr(stationId_) << "Reg::selectSS[329] CryptCreateHash() failed");

        static constexpr char16_t kHex[] = u"0123456789abcdef";
        for (size_t i = 0; i < hashBytes; ++i) {
            cDevKey[2 * i] = kHex[hash[i] >> 4];
            cDevKey[2 * i + 1] = kHex[hash[i] & 0x0F];
        }
        cDevKey[2 * hashBytes] = 0;

        if (uint32_t rc = platform::regCreateKey(platform::Hive::LocalMachine, nullptr, kStationsKeyPath, stations))
            throw std::move(Err(rc, stationId_) << "Unable to open controller registry");
        if (uint32_t rc = platform::regCreateKey(platform::Hive::LocalMachine, &stations, cDevKey, station))
            throw std::move(Err(rc, stationId_) << "Unable to open '" << cDevKey << "' in controller registry");

        uint32_t cb = sizeof cPassKey;
        if (platform::regQueryValue(station, kPassKeyName, nullptr, cPassKey, &cb) == 0)
            cbPassKey = cb;
        else
            cbPassKey = 0;
        return true;
    } catch (Err& e) {
        platform::setLastError(e.code());
        e.finish();
        return false;
    }
}

bool Reg::setPassKey(const char* passKey, uint32_t& error)
{
    std::lock_guard g(lock_);
    error = 0;
    platform::RegKey stations, station;
    try {
        std::span<const uint8_t> entropy(cHashInput, cbHashInput);
        if (!passKey) {
            platform::setLastError(platform::ERROR_INVALID_PARAMETER);
            throw std::move(WinErr(stationId_) << "Reg::setPassKey[406] Unable to encrypt pass key");
        }
        std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(passKey), std::strlen(passKey) + 1);
        std::vector<uint8_t> record;
        if (!platform::protectData(plain, entropy, record))
            throw std::move(WinErr(stationId_) << "Reg::setPassKey[406] Unable to encrypt pass key");

        // Protection uses a fresh nonce each time, so the new record never
        // equals the stored one: compare what the stored one holds instead.
        bool unchanged = false;
        if (!bPlain && cbPassKey > 0) {
            PlainCopy stored;
            unchanged = platform::unprotectData({cPassKey, cbPassKey}, entropy, stored.bytes) &&
                        stored.bytes.size() == plain.size() &&
                        std::memcmp(stored.bytes.data(), plain.data(), plain.size()) == 0;
        }
        if (!unchanged) {
            if (record.size() > sizeof cPassKey)
                throw std::move(Err(0u, stationId_)
                                << "Reg::setPassKey[411] Encrypted pass key buffer cEncPassKey must be greater than "
                                << static_cast<uint32_t>(record.size()));
            if (uint32_t rc = platform::regOpenKey(platform::Hive::LocalMachine, nullptr, kStationsKeyPath, true, stations))
                throw std::move(Err(rc, stationId_) << "Reg::setPassKey[416] Unable to open controller registry for write");
            if (uint32_t rc = platform::regCreateKey(platform::Hive::LocalMachine, &stations, cDevKey, station))
                throw std::move(Err(rc, stationId_) << "Reg::setPassKey[419] Unable to open device registry key for write");
            if (uint32_t rc = platform::regSetValue(station, kPassKeyName, platform::REG_BINARY, record.data(),
                                                    static_cast<uint32_t>(record.size())))
                throw std::move(Err(rc, stationId_) << "Reg::setPassKey[422] Unable to set device pass key");
            // Taken over only once stored: a failed store leaves the key held
            // (perhaps a plain temporary one) as it was.
            std::memcpy(cPassKey, record.data(), record.size());
            cbPassKey = static_cast<uint32_t>(record.size());
        }
        bPlain = false;
        return true;
    } catch (Err& e) {
        error = e.code();
        e.finish();
        return false;
    }
}

bool Reg::getPassKey(char* buffer, uint32_t capacity, uint32_t& error)
{
    std::lock_guard g(lock_);
    error = 0;
    if (!buffer) {
        error = platform::ERROR_INVALID_PARAMETER;
        return false;
    }
    if (capacity > 0)
        buffer[0] = 0;
    if (cbPassKey == 0)
        return false;

    if (!bPlain) {
        PlainCopy plain;
        if (!platform::unprotectData({cPassKey, cbPassKey}, {cHashInput, cbHashInput}, plain.bytes)) {
            // Failing every post with it would lock the station out for
            // good; without it the station registers again.
            Err(platform::getLastError(), stationId_)
                << "Reg::getPassKey: the stored pass key cannot be opened with the machine secret '"
                << platform::machineKeyPath()
                << "' (replaced, deleted or damaged since the key was stored, or the stored key was); "
                   "it is taken as absent and the station registers again";
            platform::secureZero(cPassKey, sizeof cPassKey);
            cbPassKey = 0;
            return false;
        }
        if (capacity == 0 || plain.bytes.size() > capacity - 1) {
            error = platform::ERROR_INSUFFICIENT_BUFFER;
            return false;
        }
        std::memcpy(buffer, plain.bytes.data(), plain.bytes.size());
        buffer[plain.bytes.size()] = 0;
        return true;
    }

    if (capacity > TEMP_PASS_KEY_CHARS && capacity >= cbPassKey + 1) {
        std::memcpy(buffer, cPassKey, cbPassKey);
        buffer[cbPassKey] = 0;
        return true;
    }
    error = platform::ERROR_INSUFFICIENT_BUFFER;
    return false;
}

void Reg::makeTemporaryPassKey()
{
    std::lock_guard g(lock_);
    if (bPlain)
        return;
    uint8_t random[TEMP_PASS_KEY_CHARS];
    // Without random bytes there is no key to show: nothing changes.
    if (!platform::randomBytes(random, sizeof random))
        return;
    for (size_t i = 0; i < TEMP_PASS_KEY_CHARS; ++i) {
        int c = random[i] % 36;
        char ch = static_cast<char>(c < 10 ? '0' + c : 'A' + c - 10);
        // No 0, 1 or vowels: nothing to misread on the display, no words.
        if (ch == '0' || ch == '1' || ch == 'A' || ch == 'E' || ch == 'I' || ch == 'O' || ch == 'U')
            ch = static_cast<char>(ch + 2);
        cPassKey[i] = static_cast<uint8_t>(ch);
    }
    platform::secureZero(random, sizeof random);
    cbPassKey = TEMP_PASS_KEY_CHARS;
    bPlain = true;
}

bool Reg::setTemporaryPassKey(const char* key, uint32_t length)
{
    std::lock_guard g(lock_);
    if (!key || length == 0 || length >= sizeof cPassKey)
        return false;
    platform::secureZero(cPassKey, sizeof cPassKey);
    std::memcpy(cPassKey, key, length);
    cbPassKey = length;
    bPlain = true;
    return true;
}

} // namespace kss
