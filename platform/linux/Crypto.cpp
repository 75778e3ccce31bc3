// Hashes, random bytes and machine-scope data protection on OpenSSL
// libcrypto. A protected record is "KSP1", a 12-byte nonce, the AES-256-GCM
// ciphertext and its 16-byte tag; the key is derived by HKDF-SHA-256 from the
// machine secret file with the caller's entropy as salt, so a record opens
// only on the machine, and for the entropy, it was made with.
#include "platform/Crypto.h"

#include "platform/Paths.h"
#include "platform/WinError.h"
#include "platform/linux/RegistryTesting.h"
#include "platform/linux/Syscalls.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// Each constant here fixes the record layout, so changing one makes existing records unreadable.
constexpr size_t kSecretBytes = 32;
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr uint8_t kMagic[4] = {'K', 'S', 'P', '1'};
// Bytes a record adds to its plaintext: 4 of magic, 12 of nonce and 16 of tag, 32 in all, so a
// 10-byte pass key becomes a 42-byte record.
constexpr size_t kOverhead = sizeof kMagic + kNonceBytes + kTagBytes;
constexpr char kInfo[] = "kssc pass key";
// Far above any pass key; keeps every length inside OpenSSL's int.
constexpr size_t kMaxPlain = 1u << 20;

// Checked first by sha256() and sha1(), which then fail with ERROR_NOT_SUPPORTED without hashing;
// set only through testing::setHashFailures.
std::atomic<bool> gSha256Fails{false};   // test hooks
std::atomic<bool> gSha1Fails{false};

// Key material on the stack, wiped however the scope is left.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// Deleters for unique_ptr, so an OpenSSL context is freed on every return path, including a failed
// step in the middle of an && chain.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

bool failWith(uint32_t code)
{
    setLastError(code);
    return false;
}

// A missing algorithm (null md), a failed digest or a length other than outSize each report
// ERROR_GEN_FAILURE.
bool digest(const EVP_MD* md, std::span<const uint8_t> data, uint8_t* out, size_t outSize)
{
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1 || length != outSize)
        return failWith(ERROR_GEN_FAILURE);
    return true;
}

// False only when a read fails, with errno left from it; end of file returns true early, so the
// caller must compare got with size.
bool readAll(int fd, uint8_t* out, size_t size, size_t& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = retryOnEintr([&] { return sys().read(fd, out + got, size - got); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Loops over short writes until all size bytes are out; false when a write fails, with errno left
// from it.
bool writeAll(int fd, const uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = retryOnEintr([&] { return sys().write(fd, data + done, size - done); });
        if (n < 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Load { Ok, Missing, Failed };

// Reads the secret; a file of any other size is an error, never replaced.
Load readSecret(const std::string& path, uint8_t out[kSecretBytes])
{
    int fd = retryOnEintr([&] { return sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0) {
        if (errno == ENOENT)
            return Load::Missing;
        recordFailure("open", errno);
        return Load::Failed;
    }
    // One byte past the 32 is read to catch a longer file: a 33-byte file gives got 32 and more 1,
    // a 20-byte file gives got 20, and both are rejected with ERROR_INVALID_DATA.
    uint8_t extra = 0;
    size_t got = 0, more = 0;
    bool ok = readAll(fd, out, kSecretBytes, got) && readAll(fd, &extra, 1, more);
    // Saved before close, which may overwrite errno.
    int err = errno;
    sys().close(fd);
    if (!ok) {
        recordFailure("read", err);
        return Load::Failed;
    }
    if (got != kSecretBytes || more != 0) {
        OPENSSL_cleanse(out, kSecretBytes);
        setLastError(ERROR_INVALID_DATA);
        return Load::Failed;
    }
    return Load::Ok;
}

// Writes a new secret to a private temporary file and links it into place:
// the name appears only with all 32 bytes in it, and when another process
// got there first, its secret stays and ours is thrown away.
bool createSecret(const std::string& path)
{
    // Makes the parent directory first; slash > 0 skips a path whose only slash is the leading
    // one, such as "/key".
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash)))
        return false;
    // mkostemp replaces the six X's in place, so temp ends up holding the real temporary name used
    // by link and unlink.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);   // mode 0600
    if (fd < 0) {
        recordFailure("mkostemp", errno);
        return false;
    }
    Secret<kSecretBytes> secret;
    bool ok = RAND_bytes(secret.bytes, kSecretBytes) == 1;
    // RAND_bytes sets no errno, so its failure is recorded as EIO.
    int err = ok ? 0 : EIO;
    if (ok && !writeAll(fd, secret.bytes, kSecretBytes)) {
        ok = false;
        err = errno;
    }
    // Synced before the link so the secret is on disk before any reader can find it under its
    // name.
    if (ok && fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    sys().close(fd);
    // EEXIST means another process linked its secret first: ok stays true, ours is discarded, and
    // the next readSecret loads theirs.
    if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    unlink(temp.c_str());
    if (!ok)
        recordFailure("write machine secret", err);
    return ok;
}

bool machineSecret(uint8_t out[kSecretBytes])
{
    std::string path = machineKeyPath();
    if (path.empty())
        return failWith(ERROR_PATH_NOT_FOUND);
    // At most two reads: a missing file is created, then read again, which also picks up a rival's
    // file when link found the name taken; a file still missing then gives ERROR_FILE_NOT_FOUND.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (readSecret(path, out)) {
        case Load::Ok:
            return true;
        case Load::Failed:
            return false;
        case Load::Missing:
            if (!createSecret(path))
                return false;
            break;
        }
    }
    return failWith(ERROR_FILE_NOT_FOUND);
}

bool deriveKey(std::span<const uint8_t> entropy, uint8_t key[kKeyBytes])
{
    // The machine secret lives only for this call and is wiped on return by Secret's destructor.
    Secret<kSecretBytes> secret;
    if (!machineSecret(secret.bytes))
        return false;
    // HKDF-SHA-256 with the machine secret as key, the entropy as salt and kInfo as info; the
    // INT_MAX check keeps the salt length inside int, and the length check rejects output shorter
    // than 32 bytes.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    size_t length = kKeyBytes;
    // No entropy: HKDF's own default salt (zeros), the same as an empty one.
    bool ok = ctx && entropy.size() <= INT_MAX && EVP_PKEY_derive_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
              (entropy.empty() ||
               EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), entropy.data(), static_cast<int>(entropy.size())) == 1) &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.bytes, kSecretBytes) == 1 &&
              EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                          sizeof kInfo - 1) == 1 &&
              EVP_PKEY_derive(ctx.get(), key, &length) == 1 && length == kKeyBytes;
    if (!ok) {
        OPENSSL_cleanse(key, kKeyBytes);
        return failWith(ERROR_GEN_FAILURE);
    }
    return true;
}

} // namespace

namespace testing {

void setHashFailures(bool sha256Fails, bool sha1Fails)
{
    gSha256Fails.store(sha256Fails);
    gSha1Fails.store(sha1Fails);
}

} // namespace testing

bool sha256(std::span<const uint8_t> data, uint8_t out[SHA256_BYTES])
{
    if (gSha256Fails.load())
        return failWith(ERROR_NOT_SUPPORTED);
    return digest(EVP_sha256(), data, out, SHA256_BYTES);
}

bool sha1(std::span<const uint8_t> data, uint8_t out[SHA1_BYTES])
{
    if (gSha1Fails.load())
        return failWith(ERROR_NOT_SUPPORTED);
    return digest(EVP_sha1(), data, out, SHA1_BYTES);
}

// A null out is allowed only with a zero count; RAND_bytes takes an int length, so larger requests
// are filled in chunks of at most INT_MAX bytes.
bool randomBytes(void* out, size_t count)
{
    if (!out && count)
        return failWith(ERROR_INVALID_PARAMETER);
    auto* p = static_cast<unsigned char*>(out);
    while (count) {
        int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
        if (RAND_bytes(p, chunk) != 1)
            return failWith(ERROR_GEN_FAILURE);
        p += chunk;
        count -= static_cast<size_t>(chunk);
    }
    return true;
}

bool protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy, std::vector<uint8_t>& out)
{
    // out is cleared first, so every failure leaves it empty; the kMaxPlain bound also keeps the
    // int casts below in range.
    out.clear();
    if (plain.size() > kMaxPlain || (!plain.data() && !plain.empty()))
        return failWith(ERROR_INVALID_PARAMETER);
    Secret<kKeyBytes> key;
    if (!deriveKey(entropy, key.bytes))
        return false;

    // Layout for a 10-byte plaintext: magic at 0-3, nonce at 4-15, ciphertext at 16-25 and tag at
    // 26-41.
    std::vector<uint8_t> record(kOverhead + plain.size());
    uint8_t* nonce = record.data() + sizeof kMagic;
    uint8_t* cipher = nonce + kNonceBytes;
    uint8_t* tag = cipher + plain.size();
    std::memcpy(record.data(), kMagic, sizeof kMagic);
    // A fresh random nonce per record: the key is the same for the same entropy, so the nonce is
    // what differs between two records of the same data.
    if (RAND_bytes(nonce, kNonceBytes) != 1)
        return failWith(ERROR_GEN_FAILURE);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The first init picks AES-256-GCM so the nonce length can be set, and the second supplies key
    // and nonce; an Update with a null output feeds the magic as authenticated data only.
    int n = 0, tail = 0;
    // The magic is authenticated too, so a record cannot change format.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, kMagic, sizeof kMagic) == 1 &&
              EVP_EncryptUpdate(ctx.get(), cipher, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) == 1 &&
              static_cast<size_t>(n + tail) == plain.size() &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    if (!ok)
        return failWith(ERROR_GEN_FAILURE);
    out = std::move(record);
    return true;
}

bool unprotectData(std::span<const uint8_t> record, std::span<const uint8_t> entropy, std::vector<uint8_t>& out)
{
    // Size and magic are checked before the key is derived, so a malformed record fails with
    // NTE_BAD_DATA without reading or creating the machine secret.
    out.clear();
    if (record.size() < kOverhead || record.size() - kOverhead > kMaxPlain ||
        std::memcmp(record.data(), kMagic, sizeof kMagic) != 0)
        return failWith(NTE_BAD_DATA);
    Secret<kKeyBytes> key;
    if (!deriveKey(entropy, key.bytes))
        return false;

    size_t length = record.size() - kOverhead;
    const uint8_t* nonce = record.data() + sizeof kMagic;
    const uint8_t* cipher = nonce + kNonceBytes;
    // The tag is copied out because the ctrl call takes a non-const pointer while the record is
    // const.
    uint8_t tag[kTagBytes];
    std::memcpy(tag, cipher + length, kTagBytes);

    // Decrypted into a buffer of our own, handed out only once the tag checks.
    std::vector<uint8_t> plain(length);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int n = 0, tail = 0;
    // The tag is set before DecryptFinal_ex, which checks it; a different entropy, changed magic
    // or altered byte each fail there as NTE_BAD_DATA.
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, kMagic, sizeof kMagic) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, static_cast<int>(length)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) == 1 &&
              static_cast<size_t>(n + tail) == length;
    if (!ok) {
        // Bytes decrypted before the tag check failed are wiped and never returned.
        if (!plain.empty())
            OPENSSL_cleanse(plain.data(), plain.size());
        return failWith(NTE_BAD_DATA);
    }
    out = std::move(plain);
    return true;
}

void secureZero(void* data, size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

} // namespace platform
