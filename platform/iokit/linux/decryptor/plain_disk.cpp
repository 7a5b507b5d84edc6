#include "platform/iokit/linux/decryptor/plain_disk.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

// A mapped image that shrinks under a read raises SIGBUS on the pages past its new end; the
// read that touched them then goes back to pread, which fails it. Only faults inside the
// guarded range jump back; any other SIGBUS is fatal as before.
thread_local sigjmp_buf* tGuardJump = nullptr;
thread_local const std::uint8_t* tGuardBegin = nullptr;
thread_local const std::uint8_t* tGuardEnd = nullptr;
// The thread's signal mask, read at its first guarded read: the jump back restores it, so that
// SIGBUS, blocked while its handler ran (by the kernel or by a runtime's own handler), is not
// left blocked. Saving the mask at every read would cost a system call each.
thread_local sigset_t tSignalMask;
thread_local bool tSignalMaskRead = false;

void OnBusError(int signal, siginfo_t* info, void*) {
  const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
  if (tGuardJump != nullptr && address >= tGuardBegin && address < tGuardEnd)
    siglongjmp(*tGuardJump, 1);
  // Not ours: the default action, once the faulting access runs again.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
}

bool InstallBusErrorHandler() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, nullptr) == 0;
}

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

constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;

// The plain bytes of a request go to FUSE from here. The kernel pins every page of a reply
// before it copies it; in one huge page (where the kernel gives them) that is one pin a reply,
// not one for every 4 KiB.
std::uint8_t* MapReplyBuffer() {
  void* map =
      mmap(nullptr, 2 * kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto* begin = static_cast<std::uint8_t*>(map);
  std::size_t head =
      (kHugePageSize - reinterpret_cast<std::uintptr_t>(begin) % kHugePageSize) % kHugePageSize;
  if (head != 0) munmap(begin, head);
  munmap(begin + head + kHugePageSize, kHugePageSize - head);
  std::uint8_t* buffer = begin + head;
  madvise(buffer, kHugePageSize, MADV_HUGEPAGE);
  madvise(buffer, kHugePageSize, MADV_DONTDUMP);
  return buffer;
}

}  // namespace

PlainDisk::PlainDisk(int image, std::uint64_t diskSize, bool writable)
    : image_(image), diskSize_(diskSize), writable_(writable), plain_(MapReplyBuffer()) {
  static_assert(kMaxChunks * kEncryptedChunkSize <= kHugePageSize);
  mapImage();
}

PlainDisk::~PlainDisk() {
  explicit_bzero(plain_, kMaxChunks * kEncryptedChunkSize);
  munmap(plain_, kHugePageSize);
  if (mapped_ != nullptr) munmap(const_cast<std::uint8_t*>(mapped_), mappedSize_);
}

// A regular file is read through a mapping of its chunks, which the cipher decrypts from
// directly: no copy out of the page cache. Block devices, and any image that cannot be mapped,
// are read with pread.
void PlainDisk::mapImage() {
  struct stat st;
  std::uint64_t size = encimg_file_size(diskSize_);
  if (fstat(image_, &st) != 0 || !S_ISREG(st.st_mode) || size > SIZE_MAX) return;
  if (!InstallBusErrorHandler()) return;
  void* map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, image_, 0);
  if (map == MAP_FAILED) return;
  // A process that locks all its memory would lock the image's pages as they are touched: the
  // encrypted bytes need no locking, and the image may be larger than memory.
  if (munlock(map, static_cast<std::size_t>(size)) != 0) {
    munmap(map, static_cast<std::size_t>(size));
    return;
  }
  mapped_ = static_cast<const std::uint8_t*>(map);
  mappedSize_ = static_cast<std::size_t>(size);
}

// Decrypts from the mapping; false when the file is now too short for the chunks or shrank
// during the decryption, and the caller reads them with pread instead.
bool PlainDisk::decryptMapped(std::uint64_t first, std::size_t count, std::uint8_t* plain,
                              bool* decrypted) {
  std::uint64_t begin = encimg_chunk_offset(first);
  std::uint64_t end = begin + count * kEncryptedChunkSize;
  struct stat st;
  if (fstat(image_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < end || end > mappedSize_)
    return false;
  if (!tSignalMaskRead) {
    if (pthread_sigmask(SIG_SETMASK, nullptr, &tSignalMask) != 0) return false;
    tSignalMaskRead = true;
  }
  sigjmp_buf jump;
  tGuardBegin = mapped_ + begin;
  tGuardEnd = mapped_ + end;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (sigsetjmp(jump, 0) != 0) {
    pthread_sigmask(SIG_SETMASK, &tSignalMask, nullptr);
    tGuardJump = nullptr;
    return false;
  }
  tGuardJump = &jump;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  *decrypted = cipher_.decrypt(first, count, mapped_ + begin, plain);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tGuardJump = nullptr;
  // A file cut during the decryption to a size inside a page raises no SIGBUS there: the rest of
  // that page reads as zeros. Such a read is done again with pread, which fails it.
  return fstat(image_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= end;
}

int PlainDisk::readChunks(std::uint64_t first, std::size_t count, std::uint8_t* plain) {
  bool decrypted = false;
  if (mapped_ != nullptr && decryptMapped(first, count, plain, &decrypted))
    return decrypted ? 0 : -EIO;
  // Read into the reply buffer and decrypted there, in place.
  if (int rc = PreadAll(image_, plain, count * kEncryptedChunkSize, encimg_chunk_offset(first));
      rc < 0)
    return rc;
  return cipher_.decrypt(first, count, plain, plain) ? 0 : -EIO;
}

long PlainDisk::read(std::uint64_t offset, std::size_t length, const std::uint8_t** bytes) {
  ChunkSpan span =
      encimg_chunk_span(diskSize_, offset, length < kMaxRequest ? length : kMaxRequest);
  *bytes = plain_;
  if (span.length == 0) return 0;
  if (int rc = readChunks(span.firstChunk, span.chunkCount, plain_); rc < 0) return rc;
  *bytes = plain_ + span.skip;
  return static_cast<long>(span.length);
}

long PlainDisk::write(std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
  if (!writable_) return -EROFS;
  if (length == 0) return 0;
  ChunkSpan span =
      encimg_chunk_span(diskSize_, offset, length < kMaxRequest ? length : kMaxRequest);
  if (span.length == 0) return -ENOSPC;
  std::size_t count = span.chunkCount;
  std::uint64_t end = span.skip + span.length;
  // Chunks the write covers only in part keep their other bytes.
  if (span.skip != 0) {
    if (int rc = readChunks(span.firstChunk, 1, plain_); rc < 0) return rc;
  }
  if (end % kEncryptedChunkSize != 0 && (count > 1 || span.skip == 0)) {
    std::size_t last = count - 1;
    if (int rc = readChunks(span.firstChunk + last, 1, plain_ + last * kEncryptedChunkSize); rc < 0)
      return rc;
  }
  std::memcpy(plain_ + span.skip, bytes, span.length);
  // Bytes of the disk's last chunk past its size stay zero.
  if (span.firstChunk + count == encimg_chunk_count(diskSize_)) {
    std::uint64_t used = diskSize_ - (span.firstChunk + count - 1) * kEncryptedChunkSize;
    std::memset(plain_ + (count - 1) * kEncryptedChunkSize + used, 0, kEncryptedChunkSize - used);
  }
  // Encrypted in place: the buffer's plain bytes are not needed again.
  if (!cipher_.encrypt(span.firstChunk, count, plain_, plain_)) return -EIO;
  if (int rc = PwriteAll(image_, plain_, count * kEncryptedChunkSize,
                         encimg_chunk_offset(span.firstChunk));
      rc < 0) {
    return rc;
  }
  return static_cast<long>(span.length);
}

int PlainDisk::sync() {
  return fsync(image_) == 0 ? 0 : -errno;
}
