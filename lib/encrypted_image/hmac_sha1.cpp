#include "lib/encrypted_image/hmac_sha1.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

constexpr std::size_t kSha1BlockSize = 64;
// A message this long or shorter, its 0x80 and its 8-byte length fit the one block after the key's.
constexpr std::size_t kOneBlockMessage = kSha1BlockSize - 9;

// The last block of a message that follows one block of key: the bytes, 0x80, zeros and the
// length in bits of key block and message, big-endian.
void PadBlock(const std::uint8_t* data, std::size_t size, std::uint8_t block[kSha1BlockSize]) {
  std::memset(block, 0, kSha1BlockSize);
  std::memcpy(block, data, size);
  block[size] = 0x80;
  std::uint64_t bits = (kSha1BlockSize + size) * 8;
  for (int i = 0; i < 8; ++i)
    block[kSha1BlockSize - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void StateDigest(const SHA_CTX& state, std::uint8_t out[SHA_DIGEST_LENGTH]) {
  const SHA_LONG words[5] = {state.h0, state.h1, state.h2, state.h3, state.h4};
  for (int i = 0; i < 5; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(words[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(words[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(words[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(words[i]);
  }
}

// Everything a short message's HMAC holds that stands for the key, wiped at once at the end.
struct Scratch {
  SHA_CTX state;
  std::uint8_t block[kSha1BlockSize];
};

}  // namespace

void hmac_sha1_prepare(const std::uint8_t* key, std::size_t keySize, HmacSha1Key* prepared) {
  std::uint8_t inner[kSha1BlockSize] = {};
  std::uint8_t outer[kSha1BlockSize] = {};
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
  if (size <= kOneBlockMessage) {
    // The prepared states have taken exactly one block each, so the message's padded block, and
    // then the inner digest's, are each one compression.
    Scratch scratch;
    scratch.state = prepared.inner;
    PadBlock(data, size, scratch.block);
    SHA1_Transform(&scratch.state, scratch.block);
    StateDigest(scratch.state, innerDigest);
    scratch.state = prepared.outer;
    PadBlock(innerDigest, sizeof innerDigest, scratch.block);
    SHA1_Transform(&scratch.state, scratch.block);
    StateDigest(scratch.state, out);
    OPENSSL_cleanse(&scratch, sizeof scratch);
    OPENSSL_cleanse(innerDigest, sizeof innerDigest);
    return;
  }
  SHA_CTX context = prepared.inner;
  SHA1_Update(&context, data, size);
  SHA1_Final(innerDigest, &context);
  context = prepared.outer;
  SHA1_Update(&context, innerDigest, sizeof innerDigest);
  SHA1_Final(out, &context);
  OPENSSL_cleanse(innerDigest, sizeof innerDigest);
  OPENSSL_cleanse(&context, sizeof context);
}

void hmac_sha1_wipe(HmacSha1Key* prepared) {
  OPENSSL_cleanse(prepared, sizeof *prepared);
}
