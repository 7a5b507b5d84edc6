#include "hosts/encrypt-image/encrypt_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/atomic_file.h"
#include "lib/encrypted_image.h"
#include "lib/file_descriptors.h"

namespace {

// Plain bytes are read and encrypted this many at a time.
constexpr std::size_t kBlockSize = 1024 * 1024;
static_assert(kBlockSize % kEncryptedChunkSize == 0);

std::string SystemError(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

// The folder a path's file lies in, where the output is made.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ReadKeyFile(int fd, const std::string& path, ImageKeys* keys, std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = SystemError(path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // One byte more than a valid file holds tells a longer one apart.
  char text[kImageKeysHexLength + 2];
  std::size_t size = 0;
  while (size < sizeof text) {
    ssize_t n = read(fd, text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      explicit_bzero(text, sizeof text);
      *error = SystemError(path);
      return false;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bool ok = encimg_parse_keys_hex(text, size, keys);
  explicit_bzero(text, sizeof text);
  if (!ok) *error = path + ": not 72 hexadecimal digits";
  return ok;
}

// Makes new keys and writes them to a new file; on failure no file is left.
bool WriteNewKeyFile(const std::string& path, ImageKeys* keys, std::string* error) {
  if (!encimg_random_keys(keys)) {
    *error = "no random keys: " + std::string(std::strerror(errno));
    return false;
  }
  int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    *error = SystemError(path);
    return false;
  }
  char text[kImageKeysHexLength + 2];
  encimg_format_keys_hex(*keys, text);
  bool ok = WriteAll(fd, std::string_view(text, kImageKeysHexLength + 1)) && fsync(fd) == 0;
  explicit_bzero(text, sizeof text);
  if (!ok) *error = SystemError(path);
  if (close(fd) != 0 && ok) {
    ok = false;
    *error = SystemError(path);
  }
  if (!ok) unlink(path.c_str());
  return ok;
}

// The output file appears only once it is complete, and only when its name is still free:
// otherwise it vanishes.
bool CreateOutput(AtomicFile* out, const std::string& path, std::string* error) {
  int rc = out->create(path, 0644);
  if (rc != 0) *error = FolderOf(path) + ": " + std::strerror(-rc);
  return rc == 0;
}

bool PublishOutput(AtomicFile* out, const std::string& path, std::string* error) {
  int rc = out->commit(false);
  if (rc != 0) *error = path + ": " + std::strerror(-rc);
  return rc == 0;
}

// Reads up to `size` bytes, fewer only at the end of the input.
ssize_t ReadFull(int fd, std::uint8_t* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool OpenPlain(const std::string& path, int* fd, std::string* error) {
  // Not blocking, so that a FIFO named as the image cannot hang the open; refused below.
  int opened = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (opened < 0) {
    *error = SystemError(path);
    return false;
  }
  struct stat st;
  if (fstat(opened, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    *error = path + ": not a regular file or block device";
    close(opened);
    return false;
  }
  int flags = fcntl(opened, F_GETFL);
  if (flags >= 0) fcntl(opened, F_SETFL, flags & ~O_NONBLOCK);
  *fd = opened;
  return true;
}

// Chunks go out from offset 4096 on as they are made; the header, which needs the size, last.
bool Encrypt(const ImageKeys& keys, int in, const std::string& plainPath, int out,
             const std::string& outPath, std::string* error) {
  ChunkCipher cipher;
  std::uint8_t keyCheck[kKeyCheckSize];
  if (!cipher.setKeys(keys) || !encimg_key_check(keys, keyCheck)) {
    *error = "libcrypto cannot set up AES-128-CBC and HMAC-SHA1";
    return false;
  }
  if (lseek(out, kEncryptedHeaderSize, SEEK_SET) < 0) {
    *error = SystemError(outPath);
    return false;
  }
  std::vector<std::uint8_t> plain(kBlockSize);
  std::vector<std::uint8_t> encrypted(kBlockSize);
  std::uint64_t size = 0;
  std::uint64_t chunk = 0;
  for (;;) {
    ssize_t got = ReadFull(in, plain.data(), kBlockSize);
    if (got < 0) {
      *error = SystemError(plainPath);
      return false;
    }
    if (got == 0) break;
    std::size_t bytes = static_cast<std::size_t>(got);
    size += bytes;
    if (size > kEncryptedDiskSizeMax) {
      *error = plainPath + ": larger than 2^44 bytes";
      return false;
    }
    // The last chunk's bytes past the plain image are zero.
    std::size_t chunks = (bytes + kEncryptedChunkSize - 1) / kEncryptedChunkSize;
    std::memset(plain.data() + bytes, 0, chunks * kEncryptedChunkSize - bytes);
    if (!cipher.encrypt(chunk, chunks, plain.data(), encrypted.data())) {
      *error = "encryption failed";
      return false;
    }
    if (!WriteAll(out, std::string_view(reinterpret_cast<const char*>(encrypted.data()),
                                        chunks * kEncryptedChunkSize))) {
      *error = SystemError(outPath);
      return false;
    }
    chunk += chunks;
    if (bytes < kBlockSize) break;
  }
  explicit_bzero(plain.data(), plain.size());
  if (size == 0) {
    *error = plainPath + ": empty image";
    return false;
  }
  size = (size + kEncryptedSectorSize - 1) / kEncryptedSectorSize * kEncryptedSectorSize;
  std::uint8_t header[kEncryptedHeaderSize];
  encimg_write_header(size, keyCheck, header);
  if (lseek(out, 0, SEEK_SET) < 0 ||
      !WriteAll(out, std::string_view(reinterpret_cast<const char*>(header), sizeof header))) {
    *error = SystemError(outPath);
    return false;
  }
  return true;
}

}  // namespace

bool EncryptImage(const std::string& keyFile, const std::string& plain,
                  const std::string& encrypted, std::string* error) {
  if (!encimg_crypto_init()) {
    *error = "libcrypto cannot be initialized";
    return false;
  }
  LockedKeys keys;
  if (!keys.valid()) {
    *error = "no locked memory for the keys: " + std::string(std::strerror(errno));
    return false;
  }
  struct stat st;
  if (lstat(encrypted.c_str(), &st) == 0 || errno != ENOENT) {
    *error = lstat(encrypted.c_str(), &st) == 0 ? encrypted + ": already exists"
                                                : SystemError(encrypted);
    return false;
  }
  int in = -1;
  if (!OpenPlain(plain, &in, error)) return false;

  bool newKeys = false;
  int keyFd = open(keyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (keyFd >= 0) {
    bool ok = ReadKeyFile(keyFd, keyFile, &keys.keys(), error);
    close(keyFd);
    if (!ok) {
      close(in);
      return false;
    }
  } else if (errno == ENOENT) {
    if (!WriteNewKeyFile(keyFile, &keys.keys(), error)) {
      close(in);
      return false;
    }
    newKeys = true;
  } else {
    *error = SystemError(keyFile);
    close(in);
    return false;
  }

  AtomicFile out;
  bool ok = CreateOutput(&out, encrypted, error) &&
            Encrypt(keys.keys(), in, plain, out.fd(), encrypted, error) &&
            PublishOutput(&out, encrypted, error);
  close(in);
  // Keys made for an image that was not written would only mislead.
  if (!ok && newKeys) unlink(keyFile.c_str());
  return ok;
}
