/*
 * Lists block devices from sysfs, and opens device nodes for a loop device's file name, partition
 * tables and file system signatures. blockmedia_list fills the records, and blockmedia_content
 * relies on their partition and disk fields to choose the node to open. The attach identifier is
 * read through a replaceable reader, the only state kept between calls. Failures come back as
 * negative errno values.
 */
#include "platform/iokit/linux/block_media.h"

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/sysfs.h"

namespace {

constexpr unsigned kLoopMajor = 7;
constexpr std::string_view kTagPrefix = "vorn:";

LoopFileNameReader& Reader() {
  static LoopFileNameReader reader = blockmedia_read_loop_file_name;
  return reader;
}

std::string ClassBlock(const std::string& name) {
  return hostpath("/sys/class/block/" + name);
}

// The sysfs entry of a partition lives inside its disk's: .../block/loop0/loop0p1.
std::string DiskOfPartition(const std::string& name) {
  char target[4096];
  ssize_t n = readlink(ClassBlock(name).c_str(), target, sizeof target - 1);
  if (n <= 0) return std::string();
  std::string_view link(target, static_cast<std::size_t>(n));
  // For a link ending in "block/loop0/loop0p1", the last part is dropped and "loop0" is what
  // follows the slash before it.
  std::size_t last = link.rfind('/');
  if (last == std::string_view::npos) return std::string();
  std::string_view parent = link.substr(0, last);
  std::size_t before = parent.rfind('/');
  return std::string(before == std::string_view::npos ? parent : parent.substr(before + 1));
}

bool IsLoopDisk(const std::string& name, dev_t devno) {
  // The loop folder in sysfs is there only while the device is bound to a file, so an idle loop
  // device fails this test.
  return major(devno) == kLoopMajor && sysfs_exists(ClassBlock(name) + "/loop");
}

int OpenNode(const std::string& name) {
  // O_NONBLOCK: a drive without a medium answers at once instead of waiting for one.
  int fd = open(hostpath("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return fd < 0 ? -errno : fd;
}

int FileSystemType(int fd, std::string* type) {
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) return -ENOMEM;
  // Stays the answer when the probe fails, finds nothing or finds conflicting signatures.
  int rc = -ENOENT;
  if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_partitions(probe, 0);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_TYPE);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 &&
        blkid_probe_lookup_value(probe, "TYPE", &value, nullptr) == 0 && value != nullptr) {
      *type = value;
      rc = 0;
    }
  }
  // value points into the probe's memory, so the copy to type has to come before this.
  blkid_free_probe(probe);
  return rc;
}

}  // namespace

int blockmedia_list(std::vector<BlockMedia>* out) {
  out->clear();
  DIR* dir = opendir(hostpath("/sys/class/block").c_str());
  if (dir == nullptr) return -errno;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    BlockMedia media;
    media.name = name;
    if (sysfs_read_devno(ClassBlock(name) + "/dev", &media.devno) < 0) media.devno = 0;
    std::uint64_t number = 0;
    if (sysfs_read_u64(ClassBlock(name) + "/partition", &number) == 0) {
      media.partition = static_cast<int>(number);
      media.disk = DiskOfPartition(name);
      // A partition whose disk cannot be named is still media, only without a parent.
    } else {
      media.loopDisk = media.devno != 0 && IsLoopDisk(name, media.devno);
    }
    out->push_back(std::move(media));
  }
  closedir(dir);
  // readdir promises no order. Names compare byte by byte, so "loop10" comes before "loop2".
  std::sort(out->begin(), out->end(),
            [](const BlockMedia& a, const BlockMedia& b) { return a.name < b.name; });
  return 0;
}

int blockmedia_read_loop_file_name(const std::string& disk, std::string* fileName) {
  int fd = OpenNode(disk);
  if (fd < 0) return fd;
  struct loop_info64 info;
  std::memset(&info, 0, sizeof info);
  // errno is saved before close, which may change it.
  int rc = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 ? 0 : -errno;
  close(fd);
  if (rc < 0) return rc;
  const char* name = reinterpret_cast<const char*>(info.lo_file_name);
  *fileName = std::string(name, strnlen(name, sizeof info.lo_file_name));
  return 0;
}

void blockmedia_set_file_name_reader(LoopFileNameReader reader) {
  Reader() = reader != nullptr ? reader : blockmedia_read_loop_file_name;
}

int blockmedia_attach_identifier(const std::string& disk, std::string* identifier) {
  std::string fileName;
  // ENXIO is the kernel's answer for a loop device bound to no file.
  if (int rc = Reader()(disk, &fileName); rc < 0) return rc == -ENXIO ? -ENOENT : rc;
  // "vorn:" with nothing after it counts as no tag, so an identifier given back is never empty.
  if (fileName.size() <= kTagPrefix.size() ||
      fileName.compare(0, kTagPrefix.size(), kTagPrefix) != 0) {
    return -ENOENT;
  }
  *identifier = fileName.substr(kTagPrefix.size());
  return 0;
}

int blockmedia_content(const BlockMedia& media, std::string* hint) {
  bool partition = media.partition > 0;
  if (partition && media.disk.empty()) return -ENOENT;
  // A partition's type is recorded in its disk's table, so the disk's node is opened instead of
  // the partition's.
  int fd = OpenNode(partition ? media.disk : media.name);
  if (fd < 0) return fd;
  std::string table;
  std::vector<PartitionEntry> entries;
  int rc = loopdev_read_partitions(fd, &table, &entries);
  if (partition) {
    // The result of reading the table is dropped for a partition: without a matching entry that
    // has a type, the answer is -ENOENT.
    rc = -ENOENT;
    for (const PartitionEntry& entry : entries) {
      if (entry.number == media.partition && !entry.type.empty()) {
        *hint = entry.type;
        rc = 0;
        break;
      }
    }
  } else if (rc == 0) {
    *hint = table;
  } else {
    // A whole disk comes here whenever reading a table did not succeed, whatever the error was.
    rc = FileSystemType(fd, hint);
  }
  close(fd);
  return rc;
}
