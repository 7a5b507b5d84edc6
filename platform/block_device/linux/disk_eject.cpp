#include "platform/block_device/linux/disk_eject.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/sysfs.h"

namespace {

constexpr unsigned kLoopMajor = 7;

std::string DevBlock(dev_t devno) {
  return hostpath("/sys/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno)));
}

// The whole disk that holds devno: itself, or the disk of a partition. Its name and number.
bool WholeDisk(dev_t devno, std::string* name, dev_t* disk) {
  std::string entry = DevBlock(devno);
  char target[4096];
  ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string link(target, static_cast<std::size_t>(n));
  if (!sysfs_exists(entry + "/partition")) {
    *name = link.substr(link.rfind('/') + 1);
    *disk = devno;
    return true;
  }
  // A partition's entry lives inside its disk's: .../block/loop0/loop0p1.
  std::string parent = entry + "/..";
  std::string parentLink = link.substr(0, link.rfind('/'));
  *name = parentLink.substr(parentLink.rfind('/') + 1);
  return sysfs_read_devno(parent + "/dev", disk) == 0;
}

int EjectLoopDisk(const std::string& name, dev_t disk) {
  // An exclusive open fails with EBUSY while the disk or one of its partitions is mounted or
  // held by another exclusive user, and, kept open, stops one from starting before the detach.
  int fd = open(hostpath("/dev/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -errno;
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (!S_ISBLK(st.st_mode) || st.st_rdev != disk) {
    rc = -ENODEV;
  } else if (ioctl(fd, LOOP_CLR_FD) != 0) {
    rc = -errno;
  }
  close(fd);
  return rc;
}

}  // namespace

int blockdev_eject(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (S_ISBLK(st.st_mode)) {
    std::string name;
    dev_t disk = 0;
    if (WholeDisk(st.st_rdev, &name, &disk) && major(disk) == kLoopMajor) return EjectLoopDisk(name, disk);
  }
  return ioctl(fd, CDROMEJECT, 0) == 0 ? 0 : -errno;
}
