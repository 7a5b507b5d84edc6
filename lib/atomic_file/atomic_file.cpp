#include "lib/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace {

// How many names are tried before the folder is taken to be full of others' files.
constexpr int kNameAttempts = 100;

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ".NAME.XXXXXX" beside NAME, so that a listing of the folder does not show it; empty when no
// random bytes were to be had.
std::string TemporaryName(const std::string& path) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
  std::string suffix;
  for (unsigned char byte : random) suffix += kLetters[byte % (sizeof kLetters - 1)];
  std::size_t slash = path.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return head + "." + name + "." + suffix;
}

int SyncFolder(const std::string& path) {
  int folder = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -errno;
  int rc = fsync(folder) == 0 ? 0 : -errno;
  close(folder);
  return rc;
}

int WriteAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return -EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

AtomicFile::~AtomicFile() {
  discard();
}

int AtomicFile::create(const std::string& path, mode_t mode) {
  discard();
  if (path.empty() || path.back() == '/') return -EINVAL;
  // Unnamed until the commit, so that even a writer that is killed leaves nothing behind.
  int unnamed = open(FolderOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (unnamed >= 0) {
    path_ = path;
    fd_ = unnamed;
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -errno;
  // A file system without unnamed files gets a named one. The name is made here rather than by
  // mkstemp, so that open applies the umask to the mode.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = TemporaryName(path);
    if (temporary.empty()) return errno != 0 ? -errno : -EIO;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = open(temporary.c_str(), flags, mode);
    if (fd >= 0) {
      path_ = path;
      temporary_ = std::move(temporary);
      fd_ = fd;
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int AtomicFile::nameUnnamed(bool replace) {
  std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (!replace) {
    int rc = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    return rc == 0 ? 0 : -errno;
  }
  // A link cannot replace a file: the file gets a name of its own first, which rename moves.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = TemporaryName(path_);
    if (temporary.empty()) return errno != 0 ? -errno : -EIO;
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(temporary);
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int AtomicFile::commit(bool replace) {
  if (fd_ < 0) return -EBADF;
  int rc = fsync(fd_) == 0 ? 0 : -errno;
  bool unnamed = temporary_.empty();
  if (rc == 0 && unnamed) rc = nameUnnamed(replace);
  bool linked = rc == 0 && unnamed && !replace;
  // A failed close may be a write that never reached the disk.
  if (close(fd_) != 0 && rc == 0) rc = -errno;
  fd_ = -1;
  if (rc != 0 && linked) unlink(path_.c_str());
  if (rc == 0 && !linked && replace && rename(temporary_.c_str(), path_.c_str()) != 0) rc = -errno;
  // link, unlike rename, never replaces a file that appeared meanwhile.
  if (rc == 0 && !linked && !replace && link(temporary_.c_str(), path_.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    discard();
    return rc;
  }
  if (!temporary_.empty() && !replace) unlink(temporary_.c_str());
  temporary_.clear();
  return SyncFolder(path_);
}

void AtomicFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

int atomic_write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  AtomicFile file;
  if (int rc = file.create(path, mode); rc != 0) return rc;
  if (int rc = WriteAllBytes(file.fd(), bytes); rc != 0) return rc;
  return file.commit();
}
