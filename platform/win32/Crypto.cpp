// Hashes and random numbers from CryptoAPI; pass keys protected with DPAPI
// in machine scope (CryptProtectData), the entropy binding a record to its
// station as the Linux format's derivation context does.
#include "platform/Crypto.h"

#include "platform/WinError.h"
#include "platform/win32/Win32.h"

#include <wincrypt.h>

#include <algorithm>

namespace platform {

namespace {

// One verify-only context for the process: hashes and random numbers need
// no key container.
HCRYPTPROV provider()
{
    // The lambda runs once, on the first call, and C++ makes that start thread-safe. A failed
    // acquire is kept as 0, so every later call sees the same failure and none tries again.
    static HCRYPTPROV prov = [] {
        HCRYPTPROV p = 0;
        if (!CryptAcquireContextW(&p, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            p = 0;
        return p;
    }();
    return prov;
}

// Writes exactly length bytes to out, and a digest of any other size counts as failure. Empty data
// never enters the loop, so out gets the hash of no input.
bool digest(ALG_ID algorithm, std::span<const uint8_t> data, uint8_t* out, DWORD length)
{
    HCRYPTPROV prov = provider();
    if (!prov) {
        win32::recordFailure("CryptAcquireContext");
        return false;
    }
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, algorithm, 0, 0, &hash)) {
        win32::recordFailure("CryptCreateHash");
        return false;
    }
    bool ok = true;
    // CryptHashData takes at most 4 GiB - 1 at a time.
    for (size_t done = 0; ok && done < data.size();) {
        // Data is fed in pieces of at most 1 GiB, so each count fits a DWORD. For example, 2.5 GiB
        // goes in as 1 GiB, 1 GiB and 0.5 GiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 0x40000000));
        ok = CryptHashData(hash, data.data() + done, chunk, 0) != FALSE;
        done += chunk;
    }
    DWORD size = length;
    if (ok)
        ok = CryptGetHashParam(hash, HP_HASHVAL, out, &size, 0) && size == length;
    // The error is read before CryptDestroyHash, which could overwrite it. A size mismatch sets no
    // error, so a zero here is reported as ERROR_GEN_FAILURE.
    const uint32_t error = ok ? 0 : GetLastError();
    CryptDestroyHash(hash);
    if (!ok)
        win32::recordFailure("CryptHashData", error ? error : ERROR_GEN_FAILURE);
    return ok;
}

// Wraps the span without copying, so the blob must not outlive bytes. The const_cast is there only
// because DATA_BLOB's pointer is not const.
DATA_BLOB blob(std::span<const uint8_t> bytes)
{
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

} // namespace

bool sha256(std::span<const uint8_t> data, uint8_t out[SHA256_BYTES])
{
    return digest(CALG_SHA_256, data, out, SHA256_BYTES);
}

bool sha1(std::span<const uint8_t> data, uint8_t out[SHA1_BYTES]) { return digest(CALG_SHA1, data, out, SHA1_BYTES); }

// A null out with a zero count succeeds and writes nothing.
bool randomBytes(void* out, size_t count)
{
    if (!out && count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HCRYPTPROV prov = provider();
    if (!prov) {
        win32::recordFailure("CryptAcquireContext");
        return false;
    }
    auto* bytes = static_cast<BYTE*>(out);
    for (size_t done = 0; done < count;) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 0x40000000));
        if (!CryptGenRandom(prov, chunk, bytes + done)) {
            win32::recordFailure("CryptGenRandom");
            return false;
        }
        done += chunk;
    }
    return true;
}

// out is cleared first, so a failure leaves it empty. Empty entropy is passed as a null pointer,
// not as a zero-length blob.
bool protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy, std::vector<uint8_t>& out)
{
    out.clear();
    DATA_BLOB in = blob(plain);
    DATA_BLOB extra = blob(entropy);
    DATA_BLOB result{};
    // In machine scope any account on this machine can unprotect the record, so only the entropy
    // narrows who can read it.
    if (!CryptProtectData(&in, L"KSS pass key", entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &result)) {
        win32::recordFailure("CryptProtectData");
        return false;
    }
    out.assign(result.pbData, result.pbData + result.cbData);
    LocalFree(result.pbData);
    return true;
}

bool unprotectData(std::span<const uint8_t> record, std::span<const uint8_t> entropy, std::vector<uint8_t>& out)
{
    out.clear();
    DATA_BLOB in = blob(record);
    DATA_BLOB extra = blob(entropy);
    DATA_BLOB result{};
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &result)) {
        // A record made elsewhere, with other entropy, or damaged: one
        // answer for all, as the Linux format gives.
        const uint32_t error = GetLastError();
        // Running out of memory is kept distinct from a bad record, so a caller can tell a
        // resource shortage from a record it will never read.
        win32::recordFailure("CryptUnprotectData",
                             error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ? error : NTE_BAD_DATA);
        return false;
    }
    out.assign(result.pbData, result.pbData + result.cbData);
    // The buffer holds the plain key and is wiped before LocalFree hands it back to the heap.
    // protectData's buffer holds only the protected record and is freed unwiped.
    SecureZeroMemory(result.pbData, result.cbData);
    LocalFree(result.pbData);
    return true;
}

// A null pointer or a zero size does nothing.
void secureZero(void* data, size_t size)
{
    if (data && size)
        SecureZeroMemory(data, size);
}

} // namespace platform
