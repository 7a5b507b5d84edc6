#include "platform/iokit/linux/kept_attaches.h"

#include <err.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/mount_helper.h"

namespace {

// EIO: the status of a report that could not be written.
constexpr int kReportNotWritten = 5;

struct Device {
  int fd = -1;
  int number = -1;
  AutomountPlan plan;
};

struct Held {
  std::mutex lock;
  std::vector<Device> devices;
  bool hookRegistered = false;
};

Held& Kept() {
  static Held held;
  return held;
}

bool HoldsAny() {
  std::lock_guard<std::mutex> guard(Kept().lock);
  return !Kept().devices.empty();
}

std::vector<Device> TakeAll() {
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::vector<Device> taken;
  taken.swap(Kept().devices);
  return taken;
}

// Keeps each device; with mount, then mounts what its attach asked. 0, or the first -errno.
int KeepAll(bool mount) {
  std::vector<Device> devices = TakeAll();
  int first = 0;
  for (const Device& device : devices) {
    int rc = loopdev_keep_attached(device.fd);
    if (rc < 0 && first == 0) first = rc;
    close(device.fd);
    if (rc == 0 && mount) mounthelper_mount_disk(device.number, device.plan);
  }
  return first;
}

void AtExit(int status, void*) {
  if (!HoldsAny()) return;
  if (status != 0) {
    keptattaches_drop();
    return;
  }
  // From here to the clear, no catchable signal may end the process: a report that was written
  // out names a device that must stay.
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, nullptr);
  errno = 0;
  bool failedBefore = std::ferror(stdout) != 0;
  bool written = std::fflush(stdout) == 0 && !failedBefore;
  if (!written) {
    if (errno == 0) errno = EIO;
    warn("could not write the report");
    keptattaches_drop();
    _exit(kReportNotWritten);
  }
  if (int rc = KeepAll(true); rc < 0) {
    errno = -rc;
    warn("could not keep the attached device");
    _exit(kReportNotWritten);
  }
}

}  // namespace

void keptattaches_hold(int fd, int number, AutomountPlan plan) {
  Held& held = Kept();
  std::lock_guard<std::mutex> guard(held.lock);
  if (!held.hookRegistered) held.hookRegistered = on_exit(AtExit, nullptr) == 0;
  held.devices.push_back(Device{fd, number, std::move(plan)});
}

int keptattaches_keep() { return KeepAll(false); }

void keptattaches_drop() {
  for (const Device& device : TakeAll()) close(device.fd);
}
