// The chunk cipher, on libcrypto's EVP interface.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "platform/encrypted_image.h"

namespace {

// Encrypts and decrypts runs of fixed-size chunks with AES-128-CBC, taking each chunk's IV from an
// HMAC-SHA1 of its number. setKeys must succeed first: it builds a cipher context for each
// direction and one HMAC context, which run reuses from chunk to chunk. Those contexts change
// during use, so one ChunkCipher must not serve two threads at once. No chunk depends on its
// neighbours, so a range can start anywhere.
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kSha1Size = 20;

// One HMAC-SHA1 context keyed with the HMAC key; EVP_MAC_init with no key restarts it.
EVP_MAC_CTX* NewHmac(const std::uint8_t* key, std::size_t keySize) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  if (context == nullptr) return nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context, key, keySize, params) != 1) {
    EVP_MAC_CTX_free(context);
    return nullptr;
  }
  return context;
}

bool Hmac(EVP_MAC_CTX* context, const std::uint8_t* data, std::size_t size, std::uint8_t out[kSha1Size]) {
  std::size_t written = 0;
  return EVP_MAC_init(context, nullptr, 0, nullptr) == 1 && EVP_MAC_update(context, data, size) == 1 &&
         EVP_MAC_final(context, out, &written, kSha1Size) == 1 && written == kSha1Size;
}

// An AES-128-CBC context with the key set and padding off; each run sets its own IV.
EVP_CIPHER_CTX* NewCipher(const std::uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
  // Padding must be off because chunks are whole blocks: with it on, decryption would hold back
  // the last block and run's length check would fail.
  if (EVP_CipherInit_ex2(context, EVP_aes_128_cbc(), key, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

bool encimg_crypto_init() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

ChunkCipher::~ChunkCipher() { release(); }

// Resetting the pointers lets this run repeatedly, from setKeys and again from the destructor,
// without a double free.
void ChunkCipher::release() {
  // Freeing a context cleanses the key schedule and the HMAC pads it held.
  EVP_CIPHER_CTX_free(decryptContext_);
  EVP_CIPHER_CTX_free(encryptContext_);
  EVP_MAC_CTX_free(mac_);
  decryptContext_ = nullptr;
  encryptContext_ = nullptr;
  mac_ = nullptr;
}

// All or nothing: old keys go first, and if one context cannot be made the others are released,
// after which run refuses to work.
bool ChunkCipher::setKeys(const ImageKeys& keys) {
  release();
  if (!encimg_crypto_init()) return false;
  decryptContext_ = NewCipher(keys.encryption, false);
  encryptContext_ = NewCipher(keys.encryption, true);
  mac_ = NewHmac(keys.hmac, kHmacKeySize);
  if (decryptContext_ == nullptr || encryptContext_ == nullptr || mac_ == nullptr) {
    release();
    return false;
  }
  return true;
}

bool ChunkCipher::initializationVector(std::uint64_t chunk, std::uint8_t iv[kBlockSize]) {
  // The number is hashed as four bytes, so a larger one would be cut short and share its IV with
  // an earlier chunk.
  if (chunk > 0xffffffffu) return false;
  // Big-endian on every machine: chunk 258 becomes the bytes 0, 0, 1, 2.
  std::uint8_t number[4] = {static_cast<std::uint8_t>(chunk >> 24), static_cast<std::uint8_t>(chunk >> 16),
                            static_cast<std::uint8_t>(chunk >> 8), static_cast<std::uint8_t>(chunk)};
  std::uint8_t digest[kSha1Size];
  if (!Hmac(mac_, number, sizeof number, digest)) return false;
  // The digest has 20 bytes and the IV takes the first 16.
  std::memcpy(iv, digest, kBlockSize);
  return true;
}

// Both buffers must hold count times kEncryptedChunkSize bytes. On failure, chunks before the
// failing one have already been written to out.
bool ChunkCipher::run(EVP_CIPHER_CTX* context, std::uint64_t first, std::size_t count, const std::uint8_t* in,
                      std::uint8_t* out) {
  if (context == nullptr || mac_ == nullptr) return false;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t iv[kBlockSize];
    // The first test catches wraparound: with first at the largest 64-bit value and i at 1, the
    // sum is 0.
    if (first + i < first || !initializationVector(first + i, iv)) return false;
    // Without padding, whole blocks come out in full from the update, so no final call is needed
    // and a shorter count is an error.
    int written = 0;
    // A context given no cipher and no key keeps its key schedule and takes the new IV.
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, iv, -1, nullptr) != 1 ||
        EVP_CipherUpdate(context, out + i * kEncryptedChunkSize, &written, in + i * kEncryptedChunkSize,
                         static_cast<int>(kEncryptedChunkSize)) != 1 ||
        written != static_cast<int>(kEncryptedChunkSize)) {
      return false;
    }
  }
  return true;
}

bool ChunkCipher::decrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in, std::uint8_t* out) {
  return run(decryptContext_, first, count, in, out);
}

bool ChunkCipher::encrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in, std::uint8_t* out) {
  return run(encryptContext_, first, count, in, out);
}
