// The file systems of an attach, mounted in /media once the attach is kept, and unmounted again
// before its disk is ejected. Paths under /dev and /media go through hostpath(). Nothing here
// prints: what was mounted or refused goes to the tool as notices (platform/automount.h).
#pragma once

#include <sys/types.h>

#include <string>

// What an attach asks of the mounting.
struct AutomountPlan {
  bool wanted = false;     // the request's "autodiskmount"
  bool readOnly = false;   // the loop device is read-only
  std::string untrusted;   // the image, or a folder above it, that others may change; empty when none
};

// The first of the image (open on imageFd, found at path) and the folders above it that someone
// other than root owns or may write, or empty when there is none. A root-owned sticky folder is
// allowed: no one can take root's entry out of it. A path that no longer leads to the opened
// file is itself named.
std::string automount_untrusted_part(int imageFd, const std::string& path);

// Mounts every allowed file system of loopN (the whole disk without a partition table, else
// each partition) on a folder made for it in /media, and notifies the tool of each outcome.
// A disk with nothing to mount is left without a notice, whatever the plan says.
void automount_mount_disk(int number, const AutomountPlan& plan);

// Before a loop disk is ejected: -EBUSY when a file system of the disk (devno, named disk) or
// its partitions is mounted anywhere but directly in /media, before anything is unmounted;
// otherwise each one in /media is unmounted (neither lazily nor forced) and its folder removed,
// -EBUSY for one that is busy (those unmounted before it stay so). 0 when none is left.
int automount_unmount_disk(const std::string& disk, dev_t devno);

// The name a medium's folder takes: label, else UUID, else node name; bytes outside
// A-Z a-z 0-9 . _ - and a leading dot become '_', cut to 64 bytes.
std::string automount_folder_name(const std::string& label, const std::string& uuid, const std::string& node);
