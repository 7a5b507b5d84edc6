// The name of a mount's folder in /media, made from a file system's label and UUID, which come
// from the image: whatever their bytes, the name is one safe path component of at most 64 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/iokit/linux/automount_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // label NUL uuid: either may be empty, and the label may hold anything but the NUL.
  std::size_t split = input.find('\0');
  std::string label = input.substr(0, split);
  std::string uuid = split == std::string::npos ? std::string() : input.substr(split + 1);
  std::string name = automount_folder_name(label, uuid, "loop7p3");
  if (name.empty() || name.size() > 64 || name[0] == '.') std::abort();
  for (char c : name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (!safe) std::abort();
  }
  if (label.empty() && uuid.empty() && name != "loop7p3") std::abort();
  return 0;
}
