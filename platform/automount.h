// Mounting of what an attach produced. A driver that holds its attaches until the tool's
// report went out offers them below; the tool keeps them once the report is out, at the very
// end of the process, and the driver then mounts their file systems. It tells the tool what it
// did through the callback below, and the tool says it on stderr. Drivers never print.
#pragma once

#include <string>

enum class AutomountOutcome {
  Mounted,           // node mounted on path
  Failed,            // node could not be mounted; reason is the mount library's
  ImageNotTrusted,   // nothing mounted: path (the image or a folder above it) may be changed by
                     // others
  FolderNotTrusted,  // nothing mounted: path (the mount folder or a folder above it) is not safe
};

struct AutomountNotice {
  AutomountOutcome outcome = AutomountOutcome::Mounted;
  std::string node;  // the medium ("/dev/loop0p1"), or the disk for the two "nothing" outcomes
  std::string path;
  std::string reason;
};

using AutomountCallback = void (*)(const AutomountNotice& notice);

// The tool's callback; null (the default) drops the notices.
void AutomountSetCallback(AutomountCallback callback);
// For drivers: hands one notice to the tool's callback.
void AutomountNotify(const AutomountNotice& notice);

// What a driver that holds its attaches offers the tool.
struct AutomountHeldAttaches {
  bool (*any)();   // whether this process holds an attach
  int (*keep)();   // keeps each and mounts what its attach asked; 0, or the first -errno
  void (*drop)();  // lets each go
};

// For drivers: offers the held attaches (the table outlives the process's run).
void AutomountSetHeldAttaches(const AutomountHeldAttaches* held);
// For the tool: whether there is anything to keep; keeping it once the report is out (0, or
// -errno: the devices that could not be kept go); letting it go when the report is not out.
bool AutomountHoldsAttaches();
int AutomountKeepAttaches();
void AutomountDropAttaches();
