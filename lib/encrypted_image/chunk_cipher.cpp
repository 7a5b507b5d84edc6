// The chunk cipher, on libcrypto's EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "lib/encrypted_image.h"
#include "lib/encrypted_image/hmac_sha1.h"

namespace {

constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kSha1Size = 20;
// One call of libcrypto decrypts at most this many chunks (its lengths are ints).
constexpr std::size_t kChunksPerRun = 256;

// An AES-128-CBC context with the key set and padding off; each run sets its own IV.
EVP_CIPHER_CTX* NewCipher(const std::uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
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

ChunkCipher::~ChunkCipher() {
  release();
}

void ChunkCipher::release() {
  // Freeing a context cleanses the key schedule it held.
  EVP_CIPHER_CTX_free(decryptContext_);
  EVP_CIPHER_CTX_free(encryptContext_);
  if (hmac_ != nullptr) hmac_sha1_wipe(hmac_);
  delete hmac_;
  decryptContext_ = nullptr;
  encryptContext_ = nullptr;
  hmac_ = nullptr;
}

bool ChunkCipher::setKeys(const ImageKeys& keys) {
  release();
  if (!encimg_crypto_init()) return false;
  decryptContext_ = NewCipher(keys.encryption, false);
  encryptContext_ = NewCipher(keys.encryption, true);
  hmac_ = new (std::nothrow) HmacSha1Key;
  if (decryptContext_ == nullptr || encryptContext_ == nullptr || hmac_ == nullptr) {
    release();
    return false;
  }
  hmac_sha1_prepare(keys.hmac, kHmacKeySize, hmac_);
  return true;
}

bool ChunkCipher::initializationVector(std::uint64_t chunk, std::uint8_t iv[kBlockSize]) {
  if (hmac_ == nullptr || chunk > 0xffffffffu) return false;
  std::uint8_t number[4] = {
      static_cast<std::uint8_t>(chunk >> 24), static_cast<std::uint8_t>(chunk >> 16),
      static_cast<std::uint8_t>(chunk >> 8), static_cast<std::uint8_t>(chunk)};
  std::uint8_t digest[kSha1Size];
  hmac_sha1(*hmac_, number, sizeof number, digest);
  std::memcpy(iv, digest, kBlockSize);
  return true;
}

bool ChunkCipher::run(EVP_CIPHER_CTX* context, const std::uint8_t iv[kBlockSize], std::size_t size,
                      const std::uint8_t* in, std::uint8_t* out) {
  int written = 0;
  // A context given no cipher and no key keeps its key schedule and takes the new IV.
  return context != nullptr &&
         EVP_CipherInit_ex2(context, nullptr, nullptr, iv, -1, nullptr) == 1 &&
         EVP_CipherUpdate(context, out, &written, in, static_cast<int>(size)) == 1 &&
         written == static_cast<int>(size);
}

bool ChunkCipher::decrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in,
                          std::uint8_t* out) {
  // Consecutive chunks are decrypted as one CBC run under the first chunk's IV. In CBC a block's
  // plain text is its decryption XOR the block before it, so each later chunk's first block then
  // only needs the previous chunk's last cipher block swapped for its own IV. Those blocks are
  // kept aside first: decrypting in place overwrites them.
  std::uint8_t previous[kChunksPerRun][kBlockSize];
  for (std::size_t done = 0; done < count;) {
    std::size_t batch = count - done < kChunksPerRun ? count - done : kChunksPerRun;
    std::uint64_t chunk = first + done;
    if (chunk < first) return false;
    const std::uint8_t* from = in + done * kEncryptedChunkSize;
    std::uint8_t* to = out + done * kEncryptedChunkSize;
    for (std::size_t i = 1; i < batch; ++i) {
      std::memcpy(previous[i], from + i * kEncryptedChunkSize - kBlockSize, kBlockSize);
    }
    std::uint8_t iv[kBlockSize];
    if (!initializationVector(chunk, iv) ||
        !run(decryptContext_, iv, batch * kEncryptedChunkSize, from, to))
      return false;
    for (std::size_t i = 1; i < batch; ++i) {
      if (!initializationVector(chunk + i, iv)) return false;
      std::uint8_t* block = to + i * kEncryptedChunkSize;
      for (std::size_t j = 0; j < kBlockSize; ++j) block[j] ^= previous[i][j] ^ iv[j];
    }
    done += batch;
  }
  return true;
}

bool ChunkCipher::encrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in,
                          std::uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t iv[kBlockSize];
    if (first + i < first || !initializationVector(first + i, iv) ||
        !run(encryptContext_, iv, kEncryptedChunkSize, in + i * kEncryptedChunkSize,
             out + i * kEncryptedChunkSize)) {
      return false;
    }
  }
  return true;
}
