/*
 * Fills closed standard descriptors in ascending order, and repeats write until all bytes are
 * taken or an error ends it.
 */
#include "lib/file_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool OpenNullOnClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the closed one, since all below it are open.
    int opened = open("/dev/null", O_RDONLY | O_NOCTTY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Retrying a write that takes nothing could loop forever, so it becomes an error.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}
