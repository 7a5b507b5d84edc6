// The key check, on libcrypto's one-block AES and its SHA-1, with HMAC written out. vorn checks
// the keys before it starts anything; these few functions are all of libcrypto it then links,
// so that its start is not slowed by relocating and faulting in the rest (EVP and its providers
// bring some hundred pages of pointer tables).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/encrypted_image.h"

namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kSha1BlockSize = 64;

// HMAC-SHA1 (RFC 2104) of `data` under a key shorter than SHA-1's block.
void HmacSha1(const std::uint8_t* key, std::size_t keySize, const std::uint8_t* data, std::size_t size,
              std::uint8_t out[SHA_DIGEST_LENGTH]) {
  std::uint8_t inner[kSha1BlockSize] = {};
  std::uint8_t outer[kSha1BlockSize] = {};
  std::memcpy(inner, key, keySize);
  std::memcpy(outer, key, keySize);
  for (std::size_t i = 0; i < kSha1BlockSize; ++i) {
    inner[i] ^= 0x36;
    outer[i] ^= 0x5c;
  }
  std::uint8_t innerDigest[SHA_DIGEST_LENGTH];
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, inner, sizeof inner);
  SHA1_Update(&context, data, size);
  SHA1_Final(innerDigest, &context);
  SHA1_Init(&context);
  SHA1_Update(&context, outer, sizeof outer);
  SHA1_Update(&context, innerDigest, sizeof innerDigest);
  SHA1_Final(out, &context);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(outer, sizeof outer);
  OPENSSL_cleanse(innerDigest, sizeof innerDigest);
  OPENSSL_cleanse(&context, sizeof context);
}

}  // namespace

bool encimg_key_check(const ImageKeys& keys, std::uint8_t out[kKeyCheckSize]) {
  static_assert(kKeyCheckSize == SHA_DIGEST_LENGTH && kHmacKeySize <= kSha1BlockSize);
  AES_KEY schedule;
  if (AES_set_encrypt_key(keys.encryption, 8 * kEncryptionKeySize, &schedule) != 0) return false;
  std::uint8_t zeros[kBlockSize] = {};
  std::uint8_t block[kBlockSize];
  AES_encrypt(zeros, block, &schedule);
  HmacSha1(keys.hmac, kHmacKeySize, block, sizeof block, out);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

bool encimg_keys_match(const EncryptedImageHeader& header, const ImageKeys& keys) {
  std::uint8_t check[kKeyCheckSize];
  bool ok = encimg_key_check(keys, check) && CRYPTO_memcmp(check, header.keyCheck, kKeyCheckSize) == 0;
  OPENSSL_cleanse(check, sizeof check);
  return ok;
}
