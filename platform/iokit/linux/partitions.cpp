// Partitions of an attached disk. The kernels here have no partition-table parser built in, so
// the table is read with libblkid and each partition is added by hand; on a kernel that did add
// them, the additions meet EBUSY and sysfs must agree with the table.
#include <blkid.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/sysfs.h"

namespace {

// devtmpfs makes a node before the ioctl returns; a /dev kept by a device manager may take a
// moment longer. Past this the node is missing.
constexpr auto kNodeTimeout = std::chrono::seconds(2);

std::string TypeOf(blkid_partition partition) {
  if (const char* text = blkid_partition_get_type_string(partition); text != nullptr && *text) {
    std::string type(text);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
  }
  if (int code = blkid_partition_get_type(partition); code > 0 && code <= 0xff) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    return hex;
  }
  return std::string();
}

std::string ClassBlock(const std::string& name) {
  return hostpath("/sys/class/block/" + name);
}

// The kernel adds an extended DOS partition as a stub of two sectors (one logical sector when
// that is larger), so that the logical partitions inside it do not overlap it.
std::uint64_t StubSectors(const PartitionEntry& entry, int logicalBlockSize) {
  std::uint64_t sector =
      logicalBlockSize > 512 ? static_cast<std::uint64_t>(logicalBlockSize) / 512 : 1;
  return std::min<std::uint64_t>(entry.size, std::max<std::uint64_t>(sector, 2));
}

bool SysfsShows(const std::string& partition, std::uint64_t start, std::uint64_t size) {
  std::uint64_t shownStart = 0;
  std::uint64_t shownSize = 0;
  return sysfs_read_u64(ClassBlock(partition) + "/start", &shownStart) == 0 &&
         sysfs_read_u64(ClassBlock(partition) + "/size", &shownSize) == 0 && shownStart == start &&
         shownSize == size;
}

int AddPartition(int fd, const std::string& disk, const PartitionEntry& entry, std::uint64_t size) {
  struct blkpg_partition partition;
  std::memset(&partition, 0, sizeof partition);
  partition.start = static_cast<long long>(entry.start * 512);
  partition.length = static_cast<long long>(size * 512);
  partition.pno = entry.number;
  struct blkpg_ioctl_arg arg;
  std::memset(&arg, 0, sizeof arg);
  arg.op = BLKPG_ADD_PARTITION;
  arg.datalen = sizeof partition;
  arg.data = &partition;
  if (ioctl(fd, BLKPG, &arg) == 0) return 0;
  // Already there: good only when it is the partition the table describes.
  if (errno == EBUSY && SysfsShows(loopdev_partition_name(disk, entry.number), entry.start, size)) {
    return 0;
  }
  return -EIO;
}

// The node in /dev must be the block device that sysfs names for the partition.
bool NodeMatches(const std::string& partition) {
  dev_t expected = 0;
  if (sysfs_read_devno(ClassBlock(partition) + "/dev", &expected) < 0) return false;
  struct stat st;
  return stat(hostpath("/dev/" + partition).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
         st.st_rdev == expected;
}

int WaitForNode(const std::string& partition) {
  auto deadline = std::chrono::steady_clock::now() + kNodeTimeout;
  while (!NodeMatches(partition)) {
    if (std::chrono::steady_clock::now() >= deadline) return -EIO;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

}  // namespace

int loopdev_read_partitions(int fd, std::string* tableType, std::vector<PartitionEntry>* entries) {
  entries->clear();
  tableType->clear();
  blkid_probe probe = blkid_new_probe();
  if (probe == nullptr) return -ENOMEM;
  if (blkid_probe_set_device(probe, fd, 0, 0) != 0) {
    blkid_free_probe(probe);
    return -EIO;
  }
  blkid_probe_enable_superblocks(probe, 0);
  blkid_probe_enable_partitions(probe, 1);
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  int rc = -ENOENT;
  const char* type = nullptr;
  if (blkid_do_safeprobe(probe) == 0 &&
      blkid_probe_lookup_value(probe, "PTTYPE", &type, nullptr) == 0 && type != nullptr) {
    *tableType = type;
    rc = 0;
    if (blkid_partlist list = blkid_probe_get_partitions(probe); list != nullptr) {
      int count = blkid_partlist_numof_partitions(list);
      for (int i = 0; i < count; ++i) {
        blkid_partition partition = blkid_partlist_get_partition(list, i);
        PartitionEntry entry;
        entry.number = blkid_partition_get_partno(partition);
        entry.start = static_cast<std::uint64_t>(blkid_partition_get_start(partition));
        entry.size = static_cast<std::uint64_t>(blkid_partition_get_size(partition));
        entry.extended = blkid_partition_is_extended(partition) != 0;
        entry.type = TypeOf(partition);
        if (entry.number > 0) entries->push_back(std::move(entry));
      }
    }
  }
  blkid_free_probe(probe);
  return rc;
}

int loopdev_add_partitions(LoopContext* cxt) {
  if (cxt->deviceFd < 0) return -EBADF;
  std::string table;
  std::vector<PartitionEntry> entries;
  int rc = loopdev_read_partitions(cxt->deviceFd, &table, &entries);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return -EIO;

  int logicalBlockSize = 512;
  if (ioctl(cxt->deviceFd, BLKSSZGET, &logicalBlockSize) != 0) logicalBlockSize = 512;
  std::string disk = "loop" + std::to_string(cxt->number);
  for (const PartitionEntry& entry : entries) {
    std::uint64_t size = entry.extended ? StubSectors(entry, logicalBlockSize) : entry.size;
    if (size == 0) continue;
    if (int added = AddPartition(cxt->deviceFd, disk, entry, size); added < 0) return added;
  }
  for (const PartitionEntry& entry : entries) {
    if (entry.size == 0) continue;
    if (int found = WaitForNode(loopdev_partition_name(disk, entry.number)); found < 0)
      return found;
  }
  return 0;
}
