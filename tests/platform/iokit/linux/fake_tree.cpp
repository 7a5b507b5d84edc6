/*
 * Fills a temporary folder with plain files and relative links, and redirects the backend to it
 * through a path prefix and a file name reader. Both hooks and the name table are shared by the
 * whole process, so only one FakeTree can be alive at a time. A disk is added before its image is
 * moved in.
 */
#include "tests/platform/iokit/linux/fake_tree.h"

#include <cerrno>
#include <filesystem>

#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/loop_device.h"

namespace {

// Returns 0 with the name filled in, or -ENXIO with fileName left as it was when the disk has no
// entry.
int FakeReader(const std::string& disk, std::string* fileName) {
  auto found = FakeLoopFileNames().find(disk);
  if (found == FakeLoopFileNames().end()) return -ENXIO;
  *fileName = found->second;
  return 0;
}

}  // namespace

std::map<std::string, std::string>& FakeLoopFileNames() {
  static std::map<std::string, std::string> names;
  return names;
}

FakeTree::FakeTree() {
  MakeDirs(dir_ / "sys/class/block");
  MakeDirs(dir_ / "sys/dev/block");
  MakeDirs(dir_ / "sys/devices/virtual/block");
  MakeDirs(dir_ / "dev");
  WriteFile(dir_ / "dev/null", "");
  FakeLoopFileNames().clear();
  hostpath_set_prefix(dir_.path());
  blockmedia_set_file_name_reader(FakeReader);
}

FakeTree::~FakeTree() {
  // The hooks are reset here because dir_ is destroyed only after this body, so the prefix never
  // points at a removed folder.
  hostpath_set_prefix("");
  blockmedia_set_file_name_reader(nullptr);
  FakeLoopFileNames().clear();
}

void FakeTree::AddDisk(const std::string& name, const std::string& devno, bool boundLoop) {
  std::string device = "devices/virtual/block/" + name;
  MakeDirs(dir_ / ("sys/" + device));
  WriteFile(dir_ / ("sys/" + device + "/dev"), devno + "\n");
  // Sizes in sysfs count 512-byte sectors, so 81920 is a disk of 40 MiB.
  WriteFile(dir_ / ("sys/" + device + "/size"), "81920\n");
  if (boundLoop) {
    MakeDirs(dir_ / ("sys/" + device + "/loop"));
    WriteFile(dir_ / ("sys/" + device + "/loop/backing_file"), "/images/" + name + ".img\n");
  }
  // The target is resolved from the link's own folder: two levels up from sys/class/block is sys,
  // and sys/dev/block has the same depth.
  MakeSymlink("../../" + device, dir_ / ("sys/class/block/" + name));
  MakeSymlink("../../" + device, dir_ / ("sys/dev/block/" + devno));
  WriteFile(dir_ / ("dev/" + name), "");
}

void FakeTree::AddPartition(const std::string& disk, int number, const std::string& devno,
                            unsigned long long start, unsigned long long size) {
  std::string name = loopdev_partition_name(disk, number);
  // The partition's folder lies inside its disk's folder, so the parent disk can be found from the
  // resolved link.
  std::string device = "devices/virtual/block/" + disk + "/" + name;
  MakeDirs(dir_ / ("sys/" + device));
  WriteFile(dir_ / ("sys/" + device + "/dev"), devno + "\n");
  WriteFile(dir_ / ("sys/" + device + "/partition"), std::to_string(number) + "\n");
  WriteFile(dir_ / ("sys/" + device + "/start"), std::to_string(start) + "\n");
  WriteFile(dir_ / ("sys/" + device + "/size"), std::to_string(size) + "\n");
  MakeSymlink("../../" + device, dir_ / ("sys/class/block/" + name));
  MakeSymlink("../../" + device, dir_ / ("sys/dev/block/" + devno));
  WriteFile(dir_ / ("dev/" + name), "");
}

void FakeTree::SetLoopFileName(const std::string& disk, const std::string& fileName) {
  FakeLoopFileNames()[disk] = fileName;
}

void FakeTree::SetDiskImage(const std::string& disk, const std::string& image) {
  // The rename replaces the empty node made by AddDisk, and throws if it fails, for example across
  // file systems.
  std::filesystem::rename(image, dir_ / ("dev/" + disk));
}
