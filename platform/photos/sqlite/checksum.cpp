/*
 * Hashes bytes in one call to libcrypto and writes the digest as text, two hex digits to a byte.
 */
#include "platform/photos/sqlite/checksum.h"

#include <openssl/evp.h>

namespace photos_sqlite {

std::string HexDigits(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return HexDigits(digest, size);
}

}  // namespace photos_sqlite
