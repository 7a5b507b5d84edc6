/*
 * Builds the whole image in memory, header first and encrypted chunks after it, and writes the
 * file last, so a false return leaves the path untouched.
 */
#include "tests/platform/iokit/linux/encrypted_images.h"

#include <cstring>
#include <vector>

#include "lib/encrypted_image.h"
#include "tests/support/files.h"

bool WriteEncryptedImage(const std::string& path, const std::string& plain,
                         const std::string& keysHex) {
  ImageKeys keys;
  if (!encimg_parse_keys_hex(keysHex.data(), keysHex.size(), &keys)) return false;
  // One byte gives 512, 512 stays 512 and 513 gives 1024.
  std::uint64_t size = (plain.size() + 511) / 512 * 512;
  std::uint8_t check[kKeyCheckSize];
  if (!encimg_valid_disk_size(size) || !encimg_key_check(keys, check)) return false;
  std::string padded = plain;
  // The cipher is given whole chunks, so the zeros run to the end of the last chunk, while the
  // header records the size rounded to 512.
  padded.resize(encimg_chunk_count(size) * kEncryptedChunkSize, '\0');
  std::string image(encimg_file_size(size), '\0');
  encimg_write_header(size, check, reinterpret_cast<std::uint8_t*>(image.data()));
  ChunkCipher cipher;
  if (!cipher.setKeys(keys) ||
      !cipher.encrypt(0, encimg_chunk_count(size),
                      reinterpret_cast<const std::uint8_t*>(padded.data()),
                      reinterpret_cast<std::uint8_t*>(image.data() + kEncryptedHeaderSize))) {
    return false;
  }
  WriteFile(path, image);
  return true;
}
