// The joiner the now-playing value is made with.
#include <cstdarg>

#include "platform/accessibility.h"

namespace {

constexpr std::string_view kSentinel = "__AXStringForVariablesSentinel";

bool IsSentinel(const NSString* text) {
  return text != nullptr && text->UTF8String() == kSentinel;
}

void Append(std::string& joined, bool& any, const NSString* text) {
  if (text == nullptr || text->length() == 0) return;
  if (any) joined += ", ";
  joined += text->UTF8String();
  any = true;
}

}  // namespace

Ref<NSString> UIAXStringForVariables(NSString* first, ...) {
  if (IsSentinel(first)) return nullptr;
  std::string joined;
  bool any = false;
  Append(joined, any, first);
  va_list arguments;
  va_start(arguments, first);
  for (NSString* next = va_arg(arguments, NSString*); !IsSentinel(next);
       next = va_arg(arguments, NSString*)) {
    Append(joined, any, next);
  }
  va_end(arguments);
  // The parts are strings already, so the text is valid UTF-8.
  return any ? NSString::string(joined) : nullptr;
}
