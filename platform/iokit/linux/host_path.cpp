/*
 * Joins absolute paths onto one process-wide prefix, unlocked and empty until set.
 */
#include "platform/iokit/linux/host_path.h"

#include <utility>

namespace {

std::string& Prefix() {
  static std::string prefix;
  return prefix;
}

}  // namespace

// Trailing slashes go because the path brings its own: "/tmp/t/" and "/dev" give "/tmp/t/dev".
void hostpath_set_prefix(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  Prefix() = std::move(prefix);
}

std::string hostpath(std::string_view absolute) {
  std::string path = Prefix();
  path.append(absolute);
  return path;
}
