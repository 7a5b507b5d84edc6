// The header and the chunk arithmetic of encrypted images, and the keys as text.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "lib/encrypted_image.h"

namespace {

// An array of eight characters with no ending NUL, so sizeof kMagic is exactly the 8 bytes
// compared and written.
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'E', 'N', 'C', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kKeyCheckOffset = 32;
// The fields fill bytes 0 to 51: magic at 0, version at 8, chunk size at 12, disk size at 16,
// header size at 24, key check at 32. From 52 on the header must be zero.
constexpr std::size_t kPaddingOffset = kKeyCheckOffset + kKeyCheckSize;

std::uint32_t ReadBE32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain byte would become a signed int, which a shift
  // by 24 could overflow.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

std::uint64_t ReadBE64(const std::uint8_t* p) {
  return (std::uint64_t{ReadBE32(p)} << 32) | ReadBE32(p + 4);
}

void WriteBE32(std::uint32_t value, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void WriteBE64(std::uint64_t value, std::uint8_t* p) {
  WriteBE32(static_cast<std::uint32_t>(value >> 32), p);
  WriteBE32(static_cast<std::uint32_t>(value), p + 4);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only bytes without the magic are Plain; once it matches, every later failure is Malformed, so a
// damaged image is not taken for a plain disk. The caller's header stays untouched unless all
// checks pass, and may be null.
ImageKind encimg_parse_header(const std::uint8_t* bytes, std::size_t size, std::uint64_t fileSize,
                              EncryptedImageHeader* header) {
  if (bytes == nullptr || size < sizeof kMagic || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    return ImageKind::Plain;
  }
  if (size < kEncryptedHeaderSize) return ImageKind::Malformed;
  std::uint64_t diskSize = ReadBE64(bytes + 16);
  if (ReadBE32(bytes + 8) != kVersion || ReadBE32(bytes + 12) != kEncryptedChunkSize ||
      ReadBE64(bytes + 24) != kEncryptedHeaderSize || !encimg_valid_disk_size(diskSize)) {
    return ImageKind::Malformed;
  }
  for (std::size_t i = kPaddingOffset; i < kEncryptedHeaderSize; ++i) {
    if (bytes[i] != 0) return ImageKind::Malformed;
  }
  // The disk size was validated above, so this sum cannot wrap. A longer file is accepted.
  if (fileSize < encimg_file_size(diskSize)) return ImageKind::Malformed;
  if (header != nullptr) {
    header->diskSize = diskSize;
    std::memcpy(header->keyCheck, bytes + kKeyCheckOffset, kKeyCheckSize);
  }
  return ImageKind::Encrypted;
}

void encimg_write_header(std::uint64_t diskSize, const std::uint8_t keyCheck[kKeyCheckSize],
                         std::uint8_t out[kEncryptedHeaderSize]) {
  // Zeroing first also fills the padding, which encimg_parse_header requires to be zero.
  std::memset(out, 0, kEncryptedHeaderSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  WriteBE32(kVersion, out + 8);
  WriteBE32(kEncryptedChunkSize, out + 12);
  WriteBE64(diskSize, out + 16);
  WriteBE64(kEncryptedHeaderSize, out + 24);
  std::memcpy(out + kKeyCheckOffset, keyCheck, kKeyCheckSize);
}

bool encimg_valid_disk_size(std::uint64_t diskSize) {
  return diskSize > 0 && diskSize <= kEncryptedDiskSizeMax && diskSize % kEncryptedSectorSize == 0;
}

// Every size below is at most 2^44, so these sums and products stay far below 2^64.
std::uint64_t encimg_chunk_count(std::uint64_t diskSize) {
  // A partly filled last chunk counts whole: 4608 bytes give 1 + 1 = 2 chunks, and so a file of
  // 4096 + 2 * 4096 = 12288 bytes.
  return diskSize / kEncryptedChunkSize + (diskSize % kEncryptedChunkSize != 0 ? 1 : 0);
}

std::uint64_t encimg_file_size(std::uint64_t diskSize) {
  return kEncryptedHeaderSize + kEncryptedChunkSize * encimg_chunk_count(diskSize);
}

std::uint64_t encimg_chunk_offset(std::uint64_t chunk) {
  return kEncryptedHeaderSize + kEncryptedChunkSize * chunk;
}

// For a disk of 10240 bytes, offset 5000 and length 8000: 5240 bytes are left, so length becomes
// 5240, firstChunk 1, skip 904, last 10239 / 4096 = 2 and chunkCount 2.
ChunkSpan encimg_chunk_span(std::uint64_t diskSize, std::uint64_t offset, std::uint64_t length) {
  ChunkSpan span;
  span.offset = offset;
  if (offset >= diskSize || length == 0) return span;
  // Subtracting first keeps offset + length from wrapping.
  std::uint64_t left = diskSize - offset;
  span.length = length < left ? length : left;
  span.firstChunk = offset / kEncryptedChunkSize;
  span.skip = offset % kEncryptedChunkSize;
  // The last byte's chunk, not the end's: a request that stops on a chunk boundary must not take
  // in the next chunk. The length is at least 1 here, so the subtraction cannot wrap.
  std::uint64_t last = (offset + span.length - 1) / kEncryptedChunkSize;
  span.chunkCount = last - span.firstChunk + 1;
  return span;
}

bool encimg_parse_keys_hex(const char* text, std::size_t size, ImageKeys* keys) {
  if (text == nullptr || keys == nullptr) return false;
  if (size == kImageKeysHexLength + 1 && text[kImageKeysHexLength] == '\n')
    size = kImageKeysHexLength;
  if (size != kImageKeysHexLength) return false;
  std::uint8_t bytes[kEncryptionKeySize + kHmacKeySize];
  bool ok = true;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    int high = HexDigit(text[2 * i]);
    int low = HexDigit(text[2 * i + 1]);
    // A bad digit does not end the loop; the result is only refused after it, and the caller's
    // keys are then left as they were.
    if (high < 0 || low < 0) ok = false;
    // The mask turns HexDigit's -1 into 15, so no negative number is shifted.
    bytes[i] = static_cast<std::uint8_t>((high & 0xf) << 4 | (low & 0xf));
  }
  if (ok) {
    std::memcpy(keys->encryption, bytes, kEncryptionKeySize);
    std::memcpy(keys->hmac, bytes + kEncryptionKeySize, kHmacKeySize);
  }
  // A plain memset of a buffer about to go out of scope could be optimized away.
  explicit_bzero(bytes, sizeof bytes);
  return ok;
}

void encimg_format_keys_hex(const ImageKeys& keys, char out[kImageKeysHexLength + 2]) {
  static const char kDigits[] = "0123456789abcdef";
  char* p = out;
  auto put = [&p](const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      *p++ = kDigits[bytes[i] >> 4];
      *p++ = kDigits[bytes[i] & 0xf];
    }
  };
  put(keys.encryption, kEncryptionKeySize);
  put(keys.hmac, kHmacKeySize);
  *p++ = '\n';
  *p = '\0';
}

// getrandom may return fewer bytes than asked, so the loop continues where it stopped. On false
// the keys may be partly overwritten.
bool encimg_random_keys(ImageKeys* keys) {
  auto* p = reinterpret_cast<std::uint8_t*>(keys);
  std::size_t left = sizeof *keys;
  while (left > 0) {
    ssize_t n = getrandom(p, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
