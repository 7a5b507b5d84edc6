#include "platform/iokit/linux/decryptor/plain_disk.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Whole reads and writes at an offset; a file that ends early is an I/O error.
template <typename Buffer, typename Transfer>
int TransferAll(int fd, Buffer* buffer, std::size_t size, std::uint64_t offset, Transfer transfer) {
  while (size > 0) {
    ssize_t n = transfer(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int PreadAll(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  return TransferAll(fd, buffer, size, offset, pread);
}

int PwriteAll(int fd, const std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  return TransferAll(fd, buffer, size, offset, pwrite);
}

}  // namespace

PlainDisk::PlainDisk(int image, std::uint64_t diskSize, bool writable)
    : image_(image), diskSize_(diskSize), writable_(writable),
      encrypted_(kMaxChunks * kEncryptedChunkSize), plain_(kMaxChunks * kEncryptedChunkSize) {}

PlainDisk::~PlainDisk() { explicit_bzero(plain_.data(), plain_.size()); }

int PlainDisk::readChunks(std::uint64_t first, std::size_t count, std::uint8_t* plain) {
  if (int rc = PreadAll(image_, encrypted_.data(), count * kEncryptedChunkSize, encimg_chunk_offset(first)); rc < 0) {
    return rc;
  }
  return cipher_.decrypt(first, count, encrypted_.data(), plain) ? 0 : -EIO;
}

long PlainDisk::read(std::uint64_t offset, std::size_t length, const std::uint8_t** bytes) {
  ChunkSpan span = encimg_chunk_span(diskSize_, offset, length < kMaxRequest ? length : kMaxRequest);
  *bytes = plain_.data();
  if (span.length == 0) return 0;
  if (int rc = readChunks(span.firstChunk, span.chunkCount, plain_.data()); rc < 0) return rc;
  *bytes = plain_.data() + span.skip;
  return static_cast<long>(span.length);
}

long PlainDisk::write(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
  if (!writable_) return -EROFS;
  if (length == 0) return 0;
  ChunkSpan span = encimg_chunk_span(diskSize_, offset, length < kMaxRequest ? length : kMaxRequest);
  if (span.length == 0) return -ENOSPC;
  std::size_t count = span.chunkCount;
  std::uint64_t end = span.skip + span.length;
  // Chunks the write covers only in part keep their other bytes.
  if (span.skip != 0) {
    if (int rc = readChunks(span.firstChunk, 1, plain_.data()); rc < 0) return rc;
  }
  if (end % kEncryptedChunkSize != 0 && (count > 1 || span.skip == 0)) {
    std::size_t last = count - 1;
    if (int rc = readChunks(span.firstChunk + last, 1, plain_.data() + last * kEncryptedChunkSize); rc < 0) return rc;
  }
  std::memcpy(plain_.data() + span.skip, bytes, span.length);
  // Bytes of the disk's last chunk past its size stay zero.
  if (span.firstChunk + count == encimg_chunk_count(diskSize_)) {
    std::uint64_t used = diskSize_ - (span.firstChunk + count - 1) * kEncryptedChunkSize;
    std::memset(plain_.data() + (count - 1) * kEncryptedChunkSize + used, 0, kEncryptedChunkSize - used);
  }
  if (!cipher_.encrypt(span.firstChunk, count, plain_.data(), encrypted_.data())) return -EIO;
  if (int rc = PwriteAll(image_, encrypted_.data(), count * kEncryptedChunkSize, encimg_chunk_offset(span.firstChunk));
      rc < 0) {
    return rc;
  }
  return static_cast<long>(span.length);
}

int PlainDisk::sync() { return fsync(image_) == 0 ? 0 : -errno; }
