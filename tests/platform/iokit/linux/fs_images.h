// Images with file systems on them, made with sfdisk, mkfs.ext4 and mkfs.vfat, and the mounts
// of a device as /proc/self/mountinfo shows them. Tests look only at their own devices' mounts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One partition of 8 MiB: its file system ("ext4", "vfat", or empty for none), label, UUID (a
// vfat volume id is eight hex digits) and a folder whose files it starts with.
struct FsPartition {
  std::string type;
  std::string label = {};
  std::string uuid = {};
  std::string filesFrom = {};
};

// A GPT image of the partitions, in order. False (with a line on stderr) when a tool fails.
bool MakeFsImage(const std::string& path, const std::vector<FsPartition>& partitions);
// A whole disk of 16 MiB holding one file system, without a partition table.
bool MakeWholeDiskFs(const std::string& path, const FsPartition& fs);
// The byte offset of partition `index` (0 for the first) of MakeFsImage's images.
std::uint64_t PartitionOffset(int index);
constexpr std::uint64_t kPartitionBytes = 8u << 20;
// Copies partition `index` of the image into a file of its own.
bool CopyPartition(const std::string& image, int index, const std::string& out);
// The text of a file in an ext4 image (debugfs), or empty.
std::string Ext4FileText(const std::string& fsImage, const std::string& path);

// The path with every link resolved, or the path itself when it cannot be.
std::string ResolvedPath(const std::string& path);

// Why images in the folder would not be mounted (it, or a folder above it, is not root's
// alone), or empty: the mount tests skip with it.
std::string MountSkipReason(const std::string& folder);

// A label unique to this run: six random hex digits after `stem`.
std::string UniqueName(const std::string& stem);

struct MountEntry {
  std::string target;
  std::string fsType;
  std::string options;  // the mount's options, then the file system's
};
// The mounts whose source is the node (a path such as "/dev/loop3p1").
std::vector<MountEntry> MountsOf(const std::string& node);
bool HasOption(const MountEntry& mount, const std::string& option);
