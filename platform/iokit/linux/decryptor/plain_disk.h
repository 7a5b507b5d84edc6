// The plain disk of an encrypted image: reads and writes of any span, done as whole chunks of
// the image (a write that covers part of a chunk reads, decrypts and merges it first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/encrypted_image.h"

class PlainDisk {
 public:
  // image stays the caller's; the keys are copied into the cipher's contexts. Throws
  // std::bad_alloc when its buffers cannot be had.
  PlainDisk(int image, std::uint64_t diskSize, bool writable);
  ~PlainDisk();
  PlainDisk(const PlainDisk&) = delete;
  PlainDisk& operator=(const PlainDisk&) = delete;

  bool setKeys(const ImageKeys& keys) { return cipher_.setKeys(keys); }
  std::uint64_t size() const { return diskSize_; }
  bool writable() const { return writable_; }

  // At most maxRequest bytes at offset, cut to the disk. The bytes read (valid until the next
  // call) and their count, or -errno.
  long read(std::uint64_t offset, std::size_t length, const std::uint8_t** bytes);
  // The count written (cut to the disk), or -errno: -EROFS on a read-only image, -ENOSPC at or
  // past the end.
  long write(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);
  int sync();

  // The largest request FUSE sends. The kernel cuts a larger read into requests of this size and
  // sends them at once, so that a 1 MiB read of the disk is decrypted by several threads.
  static constexpr std::size_t kMaxRequest = 256 * 1024;

 private:
  int readChunks(std::uint64_t first, std::size_t count, std::uint8_t* plain);
  void mapImage();
  bool decryptMapped(std::uint64_t first, std::size_t count, std::uint8_t* plain, bool* decrypted);

  int image_;
  std::uint64_t diskSize_;
  bool writable_;
  ChunkCipher cipher_;
  // One request spans at most this many chunks: kMaxRequest bytes at an unaligned offset.
  static constexpr std::size_t kMaxChunks = kMaxRequest / kEncryptedChunkSize + 1;
  // kMaxChunks chunks at the start of a huge page of its own: the reply buffer, which a read
  // decrypts into and a write encrypts in.
  std::uint8_t* plain_;
  // The image's header and chunks mapped read-only, or null (see mapImage).
  const std::uint8_t* mapped_ = nullptr;
  std::size_t mappedSize_ = 0;
};
