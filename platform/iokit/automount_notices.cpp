// The tool's callback for what a driver mounted, kept for the driver to call.
#include <atomic>

#include "platform/automount.h"

namespace {

std::atomic<AutomountCallback> tool_callback{nullptr};

}  // namespace

void AutomountSetCallback(AutomountCallback callback) { tool_callback.store(callback); }

void AutomountNotify(const AutomountNotice& notice) {
  if (AutomountCallback callback = tool_callback.load()) callback(notice);
}
