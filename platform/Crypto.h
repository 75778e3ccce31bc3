// Hashes, random bytes and machine-scope data protection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

constexpr size_t SHA256_BYTES = 32;
constexpr size_t SHA1_BYTES = 20;

// Answer false with the last error set on failure.
bool sha256(std::span<const uint8_t> data, uint8_t out[SHA256_BYTES]);
bool sha1(std::span<const uint8_t> data, uint8_t out[SHA1_BYTES]);
bool randomBytes(void* out, size_t count);

// Protect data for this machine ("KSP1", nonce, AES-256-GCM ciphertext, tag)
// with a key derived from the machine secret file (made 0600 on first use)
// and `entropy` as context. Unprotecting a record made with another secret
// or other entropy fails with NTE_BAD_DATA, never with garbage.
bool protectData(std::span<const uint8_t> plain, std::span<const uint8_t> entropy, std::vector<uint8_t>& out);
bool unprotectData(std::span<const uint8_t> record, std::span<const uint8_t> entropy, std::vector<uint8_t>& out);

// Overwrite memory in a way the compiler keeps.
void secureZero(void* data, size_t size);

} // namespace platform
