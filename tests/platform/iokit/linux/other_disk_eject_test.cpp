// The eject of a block device that is no loop disk: a disk in use (mounted, or held exclusively)
// is never sent the CD-ROM eject request. A RAM disk (zram) stands for such a disk: no request
// can harm it, while a USB disk or a CD-ROM drive would be ejected.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/process.h"

namespace {

ProcessResult Vorn(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VORN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// A RAM disk node that this process now holds exclusively, as a mount would, or -1.
int HoldFreeRamDisk(std::string* node) {
  DIR* block = opendir("/sys/block");
  if (block == nullptr) return -1;
  int held = -1;
  while (dirent* entry = readdir(block)) {
    if (std::strncmp(entry->d_name, "zram", 4) != 0) continue;
    std::string path = std::string("/dev/") + entry->d_name;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) continue;
    held = open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (held >= 0) {
      *node = path;
      break;
    }
  }
  closedir(block);
  return held;
}

TEST(OtherDiskEject, ADiskInUseThatIsNoLoopDiskIsNeverSentTheEjectRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to open a disk";
  std::string node;
  int holder = HoldFreeRamDisk(&node);
  if (holder < 0)
    GTEST_SKIP() << "no RAM disk (zram) free to stand for a disk that is no loop disk";

  ProcessResult busy = Vorn({"-e", node});
  close(holder);
  EXPECT_EQ(busy.status, 5);
  EXPECT_EQ(busy.out, "");
  EXPECT_EQ(busy.err, "vorn: could not eject " + node + ": " + std::strerror(EBUSY) +
                          "\nvorn: eject failed: error 0x5 = 5\n");

  // Free again, the disk gets the request, which a RAM disk does not know.
  ProcessResult free = Vorn({"-e", node});
  EXPECT_EQ(free.status, 5);
  EXPECT_EQ(free.err, "vorn: could not eject " + node + ": " + std::strerror(ENOTTY) +
                          "\nvorn: eject failed: error 0x5 = 5\n");
}

}  // namespace
