/*
 * Runs the padded key through SHA-1 once for HMAC's inner and once for its outer hash, and resumes
 * each message from copies of those two states, so one prepared key serves message after message
 * until it is wiped.
 */
#include "platform/encrypted_image/hmac_sha1.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr std::size_t kSha1BlockSize = 64;

}  // namespace

void hmac_sha1_prepare(const std::uint8_t* key, std::size_t keySize, HmacSha1Key* prepared) {
  std::uint8_t inner[kSha1BlockSize] = {};
  std::uint8_t outer[kSha1BlockSize] = {};
  // The caller keeps keySize within 64, the room of both arrays; after a shorter key the zeros
  // stay as HMAC's padding.
  std::memcpy(inner, key, keySize);
  std::memcpy(outer, key, keySize);
  for (std::size_t i = 0; i < kSha1BlockSize; ++i) {
    inner[i] ^= 0x36;
    outer[i] ^= 0x5c;
  }
  SHA1_Init(&prepared->inner);
  SHA1_Update(&prepared->inner, inner, sizeof inner);
  SHA1_Init(&prepared->outer);
  SHA1_Update(&prepared->outer, outer, sizeof outer);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
}

void hmac_sha1(const HmacSha1Key& prepared, const std::uint8_t* data, std::size_t size,
               std::uint8_t out[SHA_DIGEST_LENGTH]) {
  std::uint8_t innerDigest[SHA_DIGEST_LENGTH];
  SHA_CTX context = prepared.inner;
  SHA1_Update(&context, data, size);
  SHA1_Final(innerDigest, &context);
  context = prepared.outer;
  SHA1_Update(&context, innerDigest, sizeof innerDigest);
  SHA1_Final(out, &context);
  OPENSSL_cleanse(innerDigest, sizeof innerDigest);
  OPENSSL_cleanse(&context, sizeof context);
}

void hmac_sha1_wipe(HmacSha1Key* prepared) { OPENSSL_cleanse(prepared, sizeof *prepared); }
