#include "plain_disk.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Whole reads and writes at an offset; a file that ends early is an I/O error.
int PreadAll(int fd, std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int PwriteAll(int fd, const std::uint8_t* buffer, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    buffer += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

PlainDisk::PlainDisk(int image, std::uint64_t diskSize, bool writable)
    : image_(image), diskSize_(diskSize), writable_(writable),
      encrypted_(kMaxChunks * kEncryptedChunkSize), plain_(kMaxChunks * kEncryptedChunkSize) {}

PlainDisk::~PlainDisk() {
  stopHelpers();
  explicit_bzero(plain_.data(), plain_.size());
}

bool PlainDisk::setKeys(const ImageKeys& keys) {
  stopHelpers();
  if (!cipher_.setKeys(keys)) return false;
  unsigned cores = std::thread::hardware_concurrency();
  unsigned threads = cores < kMaxThreads ? cores : kMaxThreads;
  for (unsigned i = 1; i < threads; ++i) {
    auto cipher = std::make_unique<ChunkCipher>();
    if (!cipher->setKeys(keys)) break;
    helperCiphers_.push_back(std::move(cipher));
  }
  parts_.resize(helperCiphers_.size() + 1);
  // Each helper starts from the present generation, however late it first runs.
  for (std::size_t i = 0; i < helperCiphers_.size(); ++i) {
    helpers_.emplace_back(&PlainDisk::helperLoop, this, i, generation_);
  }
  return true;
}

void PlainDisk::stopHelpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
  helperCiphers_.clear();
  stopping_ = false;
}

void PlainDisk::helperLoop(std::size_t index, std::uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    Part part = parts_[index + 1];
    lock.unlock();
    int rc = readPart(&part, helperCiphers_[index].get());
    lock.lock();
    parts_[index + 1].rc = rc;
    if (--pending_ == 0) done_.notify_one();
  }
}

int PlainDisk::readPart(Part* part, ChunkCipher* cipher) {
  if (part->count == 0) return 0;
  if (int rc = PreadAll(image_, part->encrypted, part->count * kEncryptedChunkSize, encimg_chunk_offset(part->first));
      rc < 0) {
    return rc;
  }
  return cipher->decrypt(part->first, part->count, part->encrypted, part->plain) ? 0 : -EIO;
}

int PlainDisk::readChunks(std::uint64_t first, std::size_t count, std::uint8_t* plain) {
  Part whole{first, count, encrypted_.data(), plain, 0};
  if (helpers_.empty() || count < kParallelChunks) return readPart(&whole, &cipher_);
  std::size_t parts = parts_.size();
  std::size_t each = count / parts;
  Part mine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    for (std::size_t i = 0; i < parts; ++i) {
      std::size_t n = i + 1 == parts ? count - done : each;
      parts_[i] = Part{first + done, n, encrypted_.data() + done * kEncryptedChunkSize,
                       plain + done * kEncryptedChunkSize, 0};
      done += n;
    }
    mine = parts_[0];
    pending_ = parts - 1;
    ++generation_;
  }
  work_.notify_all();
  int rc = readPart(&mine, &cipher_);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  for (std::size_t i = 1; i < parts && rc == 0; ++i) rc = parts_[i].rc;
  return rc;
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
