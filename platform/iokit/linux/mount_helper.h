// vorn's side of its mount helper, vorn-mount: a program of this backend that links the mount
// library, which Debian ships only as a shared library, so that vorn itself stays a static
// executable. It is started once an attach is kept, to mount the disk's file systems, and at
// the eject of a loop disk, to unmount them first; its lines become the tool's notices
// (platform/automount.h). The helper takes everything from the arguments made here, and the
// root prefix too when a test binary set one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/iokit/linux/automount_rules.h"

// Mounts what the plan asks of loopN's file systems (see vorn-mount) and hands each outcome to
// the tool. A helper that cannot be started, does not end in time or dies is one Failed notice
// for the disk; what it said before that still counts.
void mounthelper_mount_disk(int number, const AutomountPlan& plan);

// Before the loop disk (named disk, number devno) is ejected: 0 when none of its file systems
// is mounted any more, -EBUSY when one is mounted elsewhere than directly in /media or is busy,
// -errno for another failure; a helper that cannot be started gives its errno, one that does not
// end in time -ETIMEDOUT, one that dies -EIO.
int mounthelper_unmount_disk(const std::string& disk, dev_t devno);

// How long the helper may take; only a test binary changes it.
void mounthelper_set_time_limit(std::chrono::milliseconds limit);
