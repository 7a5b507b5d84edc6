// The file systems of an attach, mounted in /media once the attach is kept, and unmounted again
// before its disk is ejected: vorn-mount's work, through the mount library. Paths under /dev and
// /media go through hostpath(). What was mounted or refused goes out as notices
// (platform/automount.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/iokit/linux/automount_rules.h"

// Mounts every allowed file system of loopN (the whole disk without a partition table, else
// each partition) on a folder made for it in /media, and notifies each outcome. A disk with
// nothing to mount is left without a notice, whatever the plan says.
void automount_mount_disk(int number, const AutomountPlan& plan);

// Before a loop disk is ejected: -EBUSY when a file system of the disk (devno, named disk) or
// its partitions is mounted anywhere but directly in /media, before anything is unmounted;
// otherwise each one in /media is unmounted (neither lazily nor forced) and its folder removed,
// -EBUSY for one that is busy (those unmounted before it stay so). 0 when none is left.
int automount_unmount_disk(const std::string& disk, dev_t devno);
