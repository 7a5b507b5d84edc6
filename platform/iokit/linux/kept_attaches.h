// An attach is kept only once its report has reached stdout. Until then its loop device carries
// LO_FLAGS_AUTOCLEAR and this process holds it open, so that a process that is killed, or whose
// report cannot be written, leaves no device bound: the kernel detaches it at its last close.
//
// The attach call hands each new device here, and the first one offers the held devices to the
// tool (platform/automount.h). Once its report is out, the tool keeps them: LO_FLAGS_AUTOCLEAR
// is cleared on each and their file systems are mounted as their attaches asked (through
// vorn-mount, mount_helper.h), so that only a device that was kept is ever mounted. A tool whose
// report did not go out lets them go; so does a process that ends without keeping them.
#pragma once

#include "platform/iokit/linux/automount_rules.h"

// Takes over fd, open on loopN, configured with LO_FLAGS_AUTOCLEAR; plan says what to mount
// once it is kept.
void keptattaches_hold(int fd, int number, AutomountPlan plan);
// Keeps every held device attached now and closes it. 0, or the first -errno (the devices
// that could not be kept go when their descriptor closes). For a caller that has no report
// to write, such as a test that attaches in-process. Nothing is mounted.
int keptattaches_keep();
// Closes every held device without keeping it.
void keptattaches_drop();
