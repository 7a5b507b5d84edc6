// The tool's callback for what a driver mounted, kept for the driver to call, and the driver's
// held attaches, kept for the tool.
#include <atomic>

#include "platform/automount.h"

namespace {

std::atomic<AutomountCallback> tool_callback{nullptr};
std::atomic<const AutomountHeldAttaches*> driver_held{nullptr};

}  // namespace

void AutomountSetCallback(AutomountCallback callback) {
  tool_callback.store(callback);
}

void AutomountNotify(const AutomountNotice& notice) {
  if (AutomountCallback callback = tool_callback.load()) callback(notice);
}

void AutomountSetHeldAttaches(const AutomountHeldAttaches* held) {
  driver_held.store(held);
}

bool AutomountHoldsAttaches() {
  const AutomountHeldAttaches* held = driver_held.load();
  return held != nullptr && held->any();
}

int AutomountKeepAttaches() {
  const AutomountHeldAttaches* held = driver_held.load();
  return held != nullptr ? held->keep() : 0;
}

void AutomountDropAttaches() {
  if (const AutomountHeldAttaches* held = driver_held.load()) held->drop();
}
