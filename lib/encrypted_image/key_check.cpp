// The key check, on libcrypto's one-block AES and its SHA-1 (HMAC in hmac_sha1.cpp). vorn checks
// the keys before it starts anything; these few functions are all of libcrypto it then links,
// so that its start is not slowed by relocating and faulting in the rest (EVP and its providers
// bring some hundred pages of pointer tables).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "lib/encrypted_image.h"
#include "lib/encrypted_image/hmac_sha1.h"

namespace {

constexpr std::size_t kBlockSize = 16;

}  // namespace

bool encimg_key_check(const ImageKeys& keys, std::uint8_t out[kKeyCheckSize]) {
  static_assert(kKeyCheckSize == SHA_DIGEST_LENGTH && kHmacKeySize <= 64);
  AES_KEY schedule;
  if (AES_set_encrypt_key(keys.encryption, 8 * kEncryptionKeySize, &schedule) != 0) return false;
  std::uint8_t zeros[kBlockSize] = {};
  std::uint8_t block[kBlockSize];
  AES_encrypt(zeros, block, &schedule);
  HmacSha1Key hmac;
  hmac_sha1_prepare(keys.hmac, kHmacKeySize, &hmac);
  hmac_sha1(hmac, block, sizeof block, out);
  hmac_sha1_wipe(&hmac);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(block, sizeof block);
  return true;
}

bool encimg_keys_match(const EncryptedImageHeader& header, const ImageKeys& keys) {
  std::uint8_t check[kKeyCheckSize];
  bool ok =
      encimg_key_check(keys, check) && CRYPTO_memcmp(check, header.keyCheck, kKeyCheckSize) == 0;
  OPENSSL_cleanse(check, sizeof check);
  return ok;
}
