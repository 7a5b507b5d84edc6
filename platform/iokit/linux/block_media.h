// The block devices of /sys/class/block, as the registry shows them: whole disks and
// partitions, a partition's disk, and the attach a loop disk came from.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct BlockMedia {
  std::string name;       // the kernel's name: "loop0p1"
  std::string disk;       // a partition's disk: "loop0"; empty for a whole disk
  int partition = 0;      // the partition's number; 0 for a whole disk
  bool loopDisk = false;  // a whole loop disk bound to a file: it has an attach entry
  dev_t devno = 0;        // from sysfs; 0 when it cannot be read
};

// Every block device, in name order. 0, or -errno when /sys/class/block cannot be read.
int blockmedia_list(std::vector<BlockMedia>* out);

// The identifier of the attach that made a loop disk: its lo_file_name after "vorn:". Read
// afresh at every call, so a device detached and reused carries its new attach's or none.
// -ENOENT when the device is not bound or was not attached by vorn.
int blockmedia_attach_identifier(const std::string& disk, std::string* identifier);

// The content hint: for a whole disk its partition-table type ("gpt", "dos"), else its file
// system type ("ext4"); for a partition its type in the disk's table. -ENOENT when there is
// none. Probes the device, so the registry asks only when a caller wants it.
int blockmedia_content(const BlockMedia& media, std::string* hint);

// Reads lo_file_name of /dev/<disk>. A test binary on a fake tree, whose /dev holds plain files,
// sets its own reader; nullptr restores the real one.
using LoopFileNameReader = int (*)(const std::string& disk, std::string* fileName);
void blockmedia_set_file_name_reader(LoopFileNameReader reader);
int blockmedia_read_loop_file_name(const std::string& disk, std::string* fileName);
