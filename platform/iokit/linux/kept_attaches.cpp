/*
 * Holds the open loop devices of new attaches in one mutex-guarded list until they are kept or
 * dropped. Keeping and dropping both empty the list first, so each descriptor is closed once and a
 * repeated call finds nothing.
 */
#include "platform/iokit/linux/kept_attaches.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "platform/automount.h"
#include "platform/iokit/linux/loop_device.h"
#include "platform/iokit/linux/mount_helper.h"

namespace {

struct Device {
  int fd = -1;
  int number = -1;
  AutomountPlan plan;
};

struct Held {
  std::mutex lock;
  std::vector<Device> devices;
  bool offered = false;
};

Held& Kept() {
  static Held held;
  return held;
}

bool HoldsAny() {
  std::lock_guard<std::mutex> guard(Kept().lock);
  return !Kept().devices.empty();
}

// The swap hands each device to one caller and lets the keeping, mounting and closing run without
// the lock.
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
    // Later devices are still tried: results 0, -5, -16 return -5, and only the first device is
    // mounted.
    if (rc < 0 && first == 0) first = rc;
    close(device.fd);
    if (rc == 0 && mount) mounthelper_mount_disk(device.number, device.plan);
  }
  return first;
}

int KeepAndMount() {
  return KeepAll(true);
}

const AutomountHeldAttaches kOffered = {HoldsAny, KeepAndMount, keptattaches_drop};

}  // namespace

void keptattaches_hold(int fd, int number, AutomountPlan plan) {
  Held& held = Kept();
  std::lock_guard<std::mutex> guard(held.lock);
  // Offered once, under the lock; kOffered is static, so the pointer stays valid.
  if (!held.offered) AutomountSetHeldAttaches(&kOffered);
  held.offered = true;
  held.devices.push_back(Device{fd, number, std::move(plan)});
}

int keptattaches_keep() {
  return KeepAll(false);
}

void keptattaches_drop() {
  for (const Device& device : TakeAll()) close(device.fd);
}
