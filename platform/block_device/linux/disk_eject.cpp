#include "platform/block_device/linux/disk_eject.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/mount_helper.h"
#include "platform/iokit/linux/sysfs.h"

namespace {

constexpr unsigned kLoopMajor = 7;
// Any process may open a disk for a moment (every attach reads the tag of every loop disk), so
// a disk found held is asked again a few times before it counts as in use.
constexpr int kDetachAttempts = 5;
constexpr auto kDetachPause = std::chrono::milliseconds(20);

std::string DevBlock(dev_t devno) {
  return hostpath("/sys/dev/block/" + std::to_string(major(devno)) + ":" +
                  std::to_string(minor(devno)));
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

// An exclusive open of the whole disk fails with EBUSY while the disk or one of its partitions
// is mounted or held by another exclusive user. It is closed again at once: the requests that
// follow want this process to be the disk's only opener.
int CheckNotInUse(const std::string& name, dev_t disk) {
  int fd =
      open(hostpath("/dev/" + name).c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -errno;
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = -errno;
  } else if (!S_ISBLK(st.st_mode) || st.st_rdev != disk) {
    rc = -ENODEV;
  }
  close(fd);
  return rc;
}

// LOOP_CLR_FD only marks the disk to be detached at its last close, and starts the rundown at
// once when this descriptor is its only opener; a status read afterwards tells the two apart.
int TryDetachLoopDisk(int fd) {
  struct loop_info64 before;
  std::memset(&before, 0, sizeof before);
  if (ioctl(fd, LOOP_GET_STATUS64, &before) != 0) return -errno;
  if (ioctl(fd, LOOP_CLR_FD) != 0) return -errno;
  struct loop_info64 after;
  std::memset(&after, 0, sizeof after);
  if (ioctl(fd, LOOP_GET_STATUS64, &after) != 0) {
    // ENXIO: the rundown has started, and the disk goes when this descriptor is closed.
    return errno == ENXIO ? 0 : -errno;
  }
  // Another process holds the disk or a partition open: it stays as it was, on this same
  // descriptor (a device closed and opened again could be another attach by then). A disk
  // that was to go at its last close anyway (an attach not yet reported) keeps that.
  if ((before.lo_flags & LO_FLAGS_AUTOCLEAR) == 0) loopdev_keep_attached(fd);
  return -EBUSY;
}

int DetachLoopDisk(int fd) {
  int rc = TryDetachLoopDisk(fd);
  for (int attempt = 1; attempt < kDetachAttempts && rc == -EBUSY; ++attempt) {
    std::this_thread::sleep_for(kDetachPause);
    rc = TryDetachLoopDisk(fd);
  }
  return rc;
}

}  // namespace

int blockdev_eject(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (S_ISBLK(st.st_mode)) {
    std::string name;
    dev_t disk = 0;
    // A block device that cannot be told apart from its disk is not ejected blind.
    if (!WholeDisk(st.st_rdev, &name, &disk)) return -ENODEV;
    // While a partition is mounted the kernel holds the disk claimed: the file systems vorn
    // mounted in /media go first, so that the exclusive open can tell a disk still in use.
    if (major(disk) == kLoopMajor) {
      if (int rc = mounthelper_unmount_disk(name, disk); rc < 0) return rc;
    }
    if (int rc = CheckNotInUse(name, disk); rc < 0) return rc;
    if (major(disk) == kLoopMajor) return DetachLoopDisk(fd);
  }
  return ioctl(fd, CDROMEJECT, 0) == 0 ? 0 : -errno;
}
