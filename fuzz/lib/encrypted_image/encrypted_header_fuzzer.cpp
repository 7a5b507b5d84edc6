// Any bytes as an image's first bytes, its file size taken from the input's tail: the parser
// answers without a fault, and what it accepts holds together. Then spans of any offset and
// length over the parsed (or any) disk size: always inside the disk and its chunks. The same
// bytes as a key file's text, too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/encrypted_image.h"

namespace {

std::uint64_t Take64(const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) value = value << 8 | *data;
  return value;
}

void CheckSpan(std::uint64_t diskSize, std::uint64_t offset, std::uint64_t length) {
  ChunkSpan span = encimg_chunk_span(diskSize, offset, length);
  if (span.offset != offset || span.length > length) std::abort();
  if (span.length == 0) {
    if (span.chunkCount != 0) std::abort();
    return;
  }
  // Inside the disk: offset < size and offset + length <= size, tested without a sum that wraps.
  if (offset >= diskSize || span.length > diskSize - offset) std::abort();
  if (span.firstChunk * kEncryptedChunkSize + span.skip != offset ||
      span.skip >= kEncryptedChunkSize)
    std::abort();
  std::uint64_t end = offset + span.length;
  // The last chunk holds the last byte (by division: a product could wrap for sizes past 2^44).
  if (span.chunkCount == 0 ||
      span.firstChunk + span.chunkCount - 1 != (end - 1) / kEncryptedChunkSize)
    std::abort();
  if (encimg_valid_disk_size(diskSize) &&
      span.firstChunk + span.chunkCount > encimg_chunk_count(diskSize))
    std::abort();
}

}  // namespace

// A key file's text: what is accepted formats back to the same keys.
void CheckKeysText(const std::uint8_t* data, std::size_t size) {
  ImageKeys keys;
  if (!encimg_parse_keys_hex(reinterpret_cast<const char*>(data), size, &keys)) return;
  char text[kImageKeysHexLength + 2];
  encimg_format_keys_hex(keys, text);
  ImageKeys again;
  if (!encimg_parse_keys_hex(text, kImageKeysHexLength, &again) ||
      std::memcmp(&keys, &again, sizeof keys) != 0) {
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckKeysText(data, size);
  // The first 24 bytes: the file size, then an offset and a length for the spans.
  std::uint64_t fileSize = Take64(data, size);
  std::uint64_t offset = Take64(data, size);
  std::uint64_t length = Take64(data, size);

  EncryptedImageHeader header;
  ImageKind kind = encimg_parse_header(data, size, fileSize, &header);
  if (kind == ImageKind::Encrypted) {
    if (!encimg_valid_disk_size(header.diskSize) || encimg_file_size(header.diskSize) > fileSize ||
        size < kEncryptedHeaderSize) {
      std::abort();
    }
    // The same header written again reads the same.
    std::uint8_t again[kEncryptedHeaderSize];
    encimg_write_header(header.diskSize, header.keyCheck, again);
    if (std::memcmp(again, data, kEncryptedHeaderSize) != 0) std::abort();
    CheckSpan(header.diskSize, offset, length);
  }
  if (kind == ImageKind::Plain && size >= 8 && std::memcmp(data, "VORNENC1", 8) == 0) std::abort();
  // Sizes a header could never carry must not upset the arithmetic either.
  CheckSpan(fileSize, offset, length);
  return 0;
}
