// A fake /sys and /dev in a temporary folder, laid out as the kernel lays out its own, with
// the backend's path prefix pointed at it for the life of the object. Loop disks' recorded file
// names come from a table instead of the loop driver, since the fake /dev holds plain files.
#pragma once

#include <map>
#include <string>

#include "tests/platform/iokit/linux/test_support.h"
#include "tests/support/files.h"

class FakeTree {
 public:
  FakeTree();
  ~FakeTree();
  FakeTree(const FakeTree&) = delete;
  FakeTree& operator=(const FakeTree&) = delete;

  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& relative) const { return dir_ / relative; }

  // A whole disk; a loop disk is bound when it has a backing file.
  void AddDisk(const std::string& name, const std::string& devno, bool boundLoop = false);
  void AddPartition(const std::string& disk, int number, const std::string& devno,
                    unsigned long long start, unsigned long long size);
  // What the disk's loop status records as its file name (lo_file_name).
  void SetLoopFileName(const std::string& disk, const std::string& fileName);
  // The disk's /dev node: a plain file holding the image at path (moved there).
  void SetDiskImage(const std::string& disk, const std::string& image);

 private:
  TemporaryFolder dir_;
};

// The table behind FakeTree::SetLoopFileName.
std::map<std::string, std::string>& FakeLoopFileNames();
