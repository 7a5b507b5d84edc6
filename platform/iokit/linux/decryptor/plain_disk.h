// The plain disk of an encrypted image: reads and writes of any span, done as whole chunks of
// the image (a write that covers part of a chunk reads, decrypts and merges it first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/encrypted_image.h"

class PlainDisk {
 public:
  // image stays the caller's; the keys are copied into the cipher's contexts.
  PlainDisk(int image, std::uint64_t diskSize, bool writable);
  ~PlainDisk();
  PlainDisk(const PlainDisk&) = delete;
  PlainDisk& operator=(const PlainDisk&) = delete;

  // Sets up the cipher, and the helpers that decrypt parts of large reads on other cores, each
  // with its own contexts. False when libcrypto cannot set up a context.
  bool setKeys(const ImageKeys& keys);
  std::uint64_t size() const { return diskSize_; }
  bool writable() const { return writable_; }

  // At most maxRequest bytes at offset, cut to the disk. The bytes read (valid until the next
  // call) and their count, or -errno.
  long read(std::uint64_t offset, std::size_t length, const std::uint8_t** bytes);
  // The count written (cut to the disk), or -errno: -EROFS on a read-only image, -ENOSPC at or
  // past the end.
  long write(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length);
  int sync();

  static constexpr std::size_t kMaxRequest = 1024 * 1024;

 private:
  // A run of chunks to read from the image and decrypt; rc is 0 or -errno.
  struct Part {
    std::uint64_t first = 0;
    std::size_t count = 0;
    std::uint8_t* encrypted = nullptr;
    std::uint8_t* plain = nullptr;
    int rc = 0;
  };
  int readChunks(std::uint64_t first, std::size_t count, std::uint8_t* plain);
  int readPart(Part* part, ChunkCipher* cipher);
  void helperLoop(std::size_t index, std::uint64_t seen);
  void stopHelpers();

  int image_;
  std::uint64_t diskSize_;
  bool writable_;
  ChunkCipher cipher_;
  // One request spans at most this many chunks: kMaxRequest bytes at an unaligned offset.
  static constexpr std::size_t kMaxChunks = kMaxRequest / kEncryptedChunkSize + 1;
  std::vector<std::uint8_t> encrypted_;
  std::vector<std::uint8_t> plain_;

  // Reads of at least kParallelChunks are split between this thread and the helpers: copying
  // from the image and decrypting cost more than the rest of a request together.
  static constexpr std::size_t kParallelChunks = 64;
  static constexpr unsigned kMaxThreads = 4;
  std::vector<std::unique_ptr<ChunkCipher>> helperCiphers_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Part> parts_;  // part i + 1 is helper i's
  std::uint64_t generation_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};
