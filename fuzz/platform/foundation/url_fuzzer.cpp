// Any text: the parser answers without a fault, and what it accepts holds together: its text
// is kept as given, its components can be read, and a URL made of its path parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/foundation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Ref<NSURL> url = NSURL::URLWithString(text);
  if (!url) return 0;
  if (url->absoluteString()->UTF8String() != text) std::abort();
  (void)url->scheme();
  (void)url->host();
  Ref<NSString> path = url->path();
  if (path && path->UTF8String()[0] == '/' && !NSURL::fileURLWithPath(path->UTF8String()))
    std::abort();
  if (!url->isEqual(*NSURL::URLWithString(text)) ||
      url->hash() != NSURL::URLWithString(text)->hash())
    std::abort();
  return 0;
}
