// Any text: the parser answers without a fault, and what it accepts holds together: its
// components can be read, and resolving it against a base gives a URL that parses again.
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
  (void)url->path();

  static const Ref<NSURL> base = NSURL::URLWithString("http://a/b/c/d;p?q");
  Ref<NSURL> resolved = NSURL::URLWithString(*NSString::string(text), base);
  if (!resolved) std::abort();
  if (!NSURL::URLWithString(resolved->absoluteString()->UTF8String())) std::abort();
  return 0;
}
