// What the root tests share: the suite's folder (every image they attach lies in it), the tags
// of the attaches they made, and a fixture that detaches whatever a test left behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/platform/iokit/linux/test_support.h"
#include "tests/support/files.h"

// The folder of the suite's images; made when missing.
const std::string& SuiteDir();
// Notes an attach's identifier (lo_file_name after "vorn:") as one the suite made.
void RecordTag(const std::string& identifier);
std::vector<std::string> RecordedTags();

// A bound loop device: its number, backing file and recorded file name.
struct BoundLoop {
  int number = -1;
  std::string backingFile;
  std::string fileName;
};
std::vector<BoundLoop> BoundLoops();

// Detaches loopN. 0, or -errno.
int DetachLoop(int number);
// The partitions sysfs shows for loopN, by name.
std::vector<std::string> SysfsPartitions(int number);
bool IsBound(int number);

// Skips without root or loop devices; gives each test a folder in the suite's and, at the end,
// detaches every device whose backing file lies in it.
class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string Path(const std::string& name) const { return *dir_ / name; }
  // Whether loopN, once the test let it go, is soon unbound (a disk goes at its last close, and
  // any process may have it open for a moment), or bound anew by someone else (to a file
  // outside the test's folder): other suites may take the number at once.
  bool GoneSoon(int number) const;
  // Whether loopN is bound to an image of the test's folder (or to a device node).
  bool BoundHere(int number) const;
  // Whether loopN shows none of the test's partitions: none at all, or the number is someone
  // else's again.
  bool PartitionsGone(int number) const;

  std::unique_ptr<TemporaryFolder> dir_;
};
