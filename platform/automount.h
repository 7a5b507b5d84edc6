// Mounting of what an attach produced. A driver that mounts an attach's file systems does so
// once the attach is kept, at the very end of the process, after the tool's report went out;
// it tells the tool what it did through the callback below, and the tool says it on stderr.
// Drivers never print.
#pragma once

#include <string>

enum class AutomountOutcome {
  Mounted,          // node mounted on path
  Failed,           // node could not be mounted; reason is the mount library's
  ImageNotTrusted,  // nothing mounted: path (the image or a folder above it) may be changed by others
  FolderNotTrusted, // nothing mounted: path (the mount folder or a folder above it) is not safe
};

struct AutomountNotice {
  AutomountOutcome outcome = AutomountOutcome::Mounted;
  std::string node;    // the medium ("/dev/loop0p1"), or the disk for the two "nothing" outcomes
  std::string path;
  std::string reason;
};

using AutomountCallback = void (*)(const AutomountNotice& notice);

// The tool's callback; null (the default) drops the notices.
void AutomountSetCallback(AutomountCallback callback);
// For drivers: hands one notice to the tool's callback.
void AutomountNotify(const AutomountNotice& notice);
