// What may be mounted and where: the trust an image and a mount folder must earn, and the name
// a medium's folder in /media takes. Plain file checks, without the mount library, so that both
// vorn's process (at attach) and its mount helper use them.
#pragma once

#include <string>

// What an attach asks of the mounting.
struct AutomountPlan {
  bool wanted = false;    // the request's "autodiskmount"
  bool readOnly = false;  // the loop device is read-only
  std::string
      untrusted;  // the image, or a folder above it, that others may change; empty when none
};

// The first of the image (open on imageFd, found at path) and the folders above it that someone
// other than root owns or may write, or empty when there is none. A root-owned sticky folder is
// allowed: no one can take root's entry out of it. A path that no longer leads to the opened
// file is itself named.
std::string automount_untrusted_part(int imageFd, const std::string& path);

// The first folder from `folder` (a resolved path) up to / that is not root's alone, or empty;
// with stickyAllowed a root-owned sticky folder counts as root's.
std::string automount_untrusted_folder(std::string folder, bool stickyAllowed);

// The path with every link resolved, or empty.
std::string automount_resolved(const std::string& path);

// The name a medium's folder takes: label, else UUID, else node name; bytes outside
// A-Z a-z 0-9 . _ - and a leading dot become '_', cut to 64 bytes.
std::string automount_folder_name(const std::string& label, const std::string& uuid,
                                  const std::string& node);
