/*
 * Finds, describes and detaches loop devices for the tests that use the real driver, reading
 * /sys/block and calling the driver's ioctls, so it sees what the kernel holds and not what the
 * backend believes. Each test gets a temporary folder inside the suite's folder in SetUp(), and
 * that folder tells the test's devices from those of other users. TearDown() uses it to report
 * devices left behind and detach them before the folder is deleted. Tags are added to a file that
 * outlives a test, under a lock shared between processes.
 */
#include "tests/platform/iokit/linux/loop_suite.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/iokit/linux/backend_programs.h"
#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/sysfs.h"

#ifndef LOOP_SUITE_DIR
#error "LOOP_SUITE_DIR names the suite's folder"
#endif

const std::string& SuiteDir() {
  static const std::string dir = [] {
    MakeDirs(LOOP_SUITE_DIR);
    return std::string(LOOP_SUITE_DIR);
  }();
  return dir;
}

void RecordTag(const std::string& identifier) {
  std::string path = SuiteDir() + "/tags";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = identifier + "\n";
  // The lock and O_APPEND keep lines whole when several processes write at the same time; closing
  // the descriptor releases the lock.
  flock(fd, LOCK_EX);
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

std::vector<std::string> RecordedTags() {
  std::vector<std::string> tags;
  std::ifstream file(SuiteDir() + "/tags");
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) tags.push_back(line);
  }
  return tags;
}

std::vector<BoundLoop> BoundLoops() {
  std::vector<BoundLoop> bound;
  DIR* dir = opendir("/sys/block");
  if (dir == nullptr) return bound;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The bare name loop has no digits for std::stoi; loop12 gives 12.
    if (name.rfind("loop", 0) != 0 || name.size() == 4) continue;
    std::string backing;
    if (sysfs_read_string("/sys/block/" + name + "/loop/backing_file", &backing) < 0) continue;
    BoundLoop loop;
    loop.number = std::stoi(name.substr(4));
    loop.backingFile = backing;
    blockmedia_read_loop_file_name(name, &loop.fileName);
    bound.push_back(loop);
  }
  closedir(dir);
  return bound;
}

int DetachLoop(int number) {
  int fd = open(("/dev/loop" + std::to_string(number)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // While another descriptor is open the driver puts the detach off until the last close, so 0
  // does not mean that the device is free already.
  int rc = ioctl(fd, LOOP_CLR_FD) == 0 ? 0 : -errno;
  close(fd);
  return rc;
}

std::vector<std::string> SysfsPartitions(int number) {
  std::vector<std::string> partitions;
  std::string disk = "loop" + std::to_string(number);
  DIR* dir = opendir(("/sys/block/" + disk).c_str());
  if (dir == nullptr) return partitions;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind(disk + "p", 0) == 0) partitions.push_back(name);
  }
  closedir(dir);
  // Sorted as text, so loop1p10 comes before loop1p2.
  std::sort(partitions.begin(), partitions.end());
  return partitions;
}

bool IsBound(int number) {
  return sysfs_exists("/sys/block/loop" + std::to_string(number) + "/loop");
}

namespace {

// Bound to an image of the folder, or to a device node (an attach whose image is a disk).
bool BoundUnder(int number, const std::string& folder) {
  std::string backing;
  if (sysfs_read_string("/sys/block/loop" + std::to_string(number) + "/loop/backing_file",
                        &backing) < 0) {
    return false;
  }
  // The added slash keeps a folder such as /t/ab from matching /t/a.
  return backing.rfind(folder + "/", 0) == 0 || backing.rfind("/dev/", 0) == 0;
}

}  // namespace

bool LoopTest::GoneSoon(int number) const {
  // Waits up to 300 * 10 ms, three seconds. A number that is bound again to an image elsewhere
  // counts as gone, since another process may take it at once.
  for (int wait = 0; wait < 300 && BoundUnder(number, dir_->path()); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !BoundUnder(number, dir_->path());
}

bool LoopTest::BoundHere(int number) const {
  return BoundUnder(number, dir_->path());
}

bool LoopTest::PartitionsGone(int number) const {
  return SysfsPartitions(number).empty() || (IsBound(number) && !BoundUnder(number, dir_->path()));
}

void LoopTest::SetUp() {
  std::string reason = LoopSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  dir_ = std::make_unique<TemporaryFolder>(SuiteDir());
  // An eject or a mount in this process runs the backend's helper, which lies beside vorn.
  backend_programs_set_folder(VORN_MOUNT_FOLDER);
}

void LoopTest::TearDown() {
  // dir_ is empty when SetUp() skipped, and GoogleTest runs TearDown() all the same.
  if (!dir_) return;
  std::string prefix = dir_->path() + "/";
  for (const BoundLoop& loop : BoundLoops()) {
    // A detach deferred by another process's brief open completes at its close.
    if (loop.backingFile.rfind(prefix, 0) == 0 && !GoneSoon(loop.number)) {
      ADD_FAILURE() << "loop" << loop.number << " was left attached to " << loop.backingFile;
      DetachLoop(loop.number);
    }
  }
  dir_.reset();
}
