// HMAC-SHA1 (RFC 2104) for keys shorter than SHA-1's block, on libcrypto's SHA-1. The key's
// inner and outer states are made once; a message of up to 55 bytes then costs just the two
// SHA-1 compressions, on blocks padded here, with no allocation: the chunk cipher makes one
// initialization vector per chunk this way.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

struct HmacSha1Key {
  SHA_CTX inner;
  SHA_CTX outer;
};

// keySize is at most 64. The states stand for the key: wipe them with hmac_sha1_wipe.
void hmac_sha1_prepare(const std::uint8_t* key, std::size_t keySize, HmacSha1Key* prepared);
void hmac_sha1(const HmacSha1Key& prepared, const std::uint8_t* data, std::size_t size,
               std::uint8_t out[SHA_DIGEST_LENGTH]);
void hmac_sha1_wipe(HmacSha1Key* prepared);
