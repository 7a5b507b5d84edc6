#include "platform/iokit/linux/kept_attaches.h"

#include <err.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/iokit/linux/loop_device.h"

namespace {

// EIO: the status of a report that could not be written.
constexpr int kReportNotWritten = 5;

struct Held {
  std::mutex lock;
  std::vector<int> descriptors;
  bool hookRegistered = false;
};

Held& Kept() {
  static Held held;
  return held;
}

bool HoldsAny() {
  std::lock_guard<std::mutex> guard(Kept().lock);
  return !Kept().descriptors.empty();
}

std::vector<int> TakeAll() {
  std::lock_guard<std::mutex> guard(Kept().lock);
  std::vector<int> taken;
  taken.swap(Kept().descriptors);
  return taken;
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
  if (int rc = keptattaches_keep(); rc < 0) {
    errno = -rc;
    warn("could not keep the attached device");
    _exit(kReportNotWritten);
  }
}

}  // namespace

void keptattaches_hold(int fd) {
  Held& held = Kept();
  std::lock_guard<std::mutex> guard(held.lock);
  if (!held.hookRegistered) held.hookRegistered = on_exit(AtExit, nullptr) == 0;
  held.descriptors.push_back(fd);
}

int keptattaches_keep() {
  int first = 0;
  for (int fd : TakeAll()) {
    int rc = loopdev_keep_attached(fd);
    if (rc < 0 && first == 0) first = rc;
    close(fd);
  }
  return first;
}

void keptattaches_drop() {
  for (int fd : TakeAll()) close(fd);
}
