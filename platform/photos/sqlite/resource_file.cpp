/*
 * Reads a whole image file into memory under a size bound and names its type from its signature.
 * ReadResourceImage opens the path, checks what was opened, reads to the end and lets
 * ImageMediaType decide whether the bytes are an image. Failures all come back as nullopt without
 * a reason, and FileDescriptor closes the file on every way out.
 */
#include "platform/photos/sqlite/library_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace photos_sqlite {

namespace {

bool StartsWith(const std::string& bytes, std::size_t offset, const char* magic,
                std::size_t length) {
  return bytes.size() >= offset + length && std::memcmp(bytes.data() + offset, magic, length) == 0;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ImageMediaType(const std::string& firstBytes) {
  if (StartsWith(firstBytes, 0, "\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (StartsWith(firstBytes, 0, "\xff\xd8\xff", 3)) return "image/jpeg";
  if (StartsWith(firstBytes, 0, "GIF87a", 6) || StartsWith(firstBytes, 0, "GIF89a", 6))
    return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies from file to file, so they are not compared.
  if (StartsWith(firstBytes, 0, "RIFF", 4) && StartsWith(firstBytes, 8, "WEBP", 4))
    return "image/webp";
  return {};
}

std::optional<ResourceImage> ReadResourceImage(const std::string& path) {
  // c_str() would end at an embedded NUL and so open a different, shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps a FIFO or a device from holding the open (and the reads) forever.
  FileDescriptor file(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  // Asked of the descriptor and not the path, so the answer holds for the very file that is read.
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 ||
      static_cast<unsigned long long>(status.st_size) > kMaxResourceFileBytes) {
    return std::nullopt;
  }
  // Read up to one byte past the bound, so that a file that grew meanwhile is still refused.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t have = 0;
  // For an unchanged file of 100 bytes the buffer has 101, so the end is met while one byte is
  // still free and the buffer never grows.
  while (have < bytes.size()) {
    ssize_t got = read(file.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
    if (have > kMaxResourceFileBytes) return std::nullopt;
    if (have == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxResourceFileBytes + 1));
  }
  bytes.resize(have);
  std::string type = ImageMediaType(bytes);
  if (type.empty()) return std::nullopt;
  return ResourceImage{std::move(bytes), std::move(type)};
}

}  // namespace photos_sqlite
