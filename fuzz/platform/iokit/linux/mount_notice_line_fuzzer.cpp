// The lines vorn-mount writes back to vorn: whatever the bytes, a line is a whole notice or
// nothing, and a notice written out reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/iokit/linux/mounter_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AutomountNotice notice;
  if (mounter_parse_line(input, &notice)) {
    std::string again = mounter_line(notice);
    AutomountNotice back;
    if (!mounter_parse_line(std::string_view(again).substr(0, again.size() - 1), &back))
      std::abort();
    if (back.outcome != notice.outcome || back.node != notice.node || back.path != notice.path ||
        back.reason != notice.reason) {
      std::abort();
    }
  }
  // Any bytes as fields: written, they read back whole.
  AutomountNotice made;
  made.outcome = AutomountOutcome::Failed;
  made.node = std::string(input.substr(0, size / 2));
  made.reason = std::string(input.substr(size / 2));
  std::string line = mounter_line(made);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  AutomountNotice read;
  if (line.size() <= kMounterLineMax + 1) {
    if (!mounter_parse_line(std::string_view(line).substr(0, line.size() - 1), &read)) std::abort();
    if (read.node != made.node || read.reason != made.reason || !read.path.empty()) std::abort();
  }
  return 0;
}
