/*
 * Reads small attribute files and turns their text into numbers or device numbers. The typed
 * readers go through sysfs_read_string, whose trimming lets ParseU64 insist that nothing follows
 * the digits. Failures come back negative: the system's errno for the file, -EINVAL for text that
 * does not parse.
 */
#include "platform/iokit/linux/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace {

// The end check refuses trailing text: "12x" fails, though *out is then already 12.
bool ParseU64(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int sysfs_read_string(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  // Attribute files are a page at most.
  char buffer[4096];
  std::string text;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int error = errno;
      close(fd);
      return -error;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  *out = std::move(text);
  return 0;
}

int sysfs_read_u64(const std::string& path, std::uint64_t* out) {
  std::string text;
  if (int rc = sysfs_read_string(path, &text); rc < 0) return rc;
  return ParseU64(text, out) ? 0 : -EINVAL;
}

int sysfs_read_devno(const std::string& path, dev_t* out) {
  std::string text;
  if (int rc = sysfs_read_string(path, &text); rc < 0) return rc;
  std::string_view view(text);
  std::size_t colon = view.find(':');
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  // "7:3" gives major 7 and minor 3; a missing colon, an empty half or a half above 20 bits is
  // refused.
  if (colon == std::string_view::npos || !ParseU64(view.substr(0, colon), &major) ||
      !ParseU64(view.substr(colon + 1), &minor) || major > 0xfffff || minor > 0xfffff) {
    return -EINVAL;
  }
  *out = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  return 0;
}

bool sysfs_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}
