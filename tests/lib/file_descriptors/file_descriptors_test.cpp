/*
 * Checks that WriteAll delivers a whole text or fails with errno set, and that closed standard
 * descriptors are filled read-only.
 */
#include "lib/file_descriptors.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(WriteAll, WritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fits the default 65536-byte pipe buffer on Linux, so the write ends without a reader running
  // beside it.
  std::string text(20000, 'x');
  ASSERT_TRUE(WriteAll(fds[1], text));
  // While a write end is open, the loop below would block instead of reading the 0 that ends it.
  close(fds[1]);
  std::string read;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    read.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(read, text);
}

TEST(WriteAll, FailsOnAFullDeviceAndAClosedDescriptor) {
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(WriteAll(full, "x"));
  EXPECT_EQ(errno, ENOSPC);
  close(full);
  EXPECT_FALSE(WriteAll(full, "x"));
  EXPECT_EQ(errno, EBADF);
}

// In a child, since it closes this process's own standard descriptors.
TEST(OpenNullOnClosedStandardDescriptors, FillsClosedOnesReadOnly) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(1);
    close(2);
    if (!OpenNullOnClosedStandardDescriptors()) _exit(10);
    if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(11);
    if ((fcntl(2, F_GETFL) & O_ACCMODE) != O_RDONLY) _exit(12);
    if (write(1, "x", 1) != -1) _exit(13);
    // With 1 and 2 filled, the lowest free descriptor is above 2.
    int next = open("/dev/null", O_WRONLY);
    _exit(next > 2 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
