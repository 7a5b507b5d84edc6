// Must not compile: the handle itself passed to %@ in place of its pointer (.get()). The
// platform test "FormatTest.RefPassedToFormatDoesNotCompile" builds it and expects the
// compiler's refusal.
#include "platform/foundation.h"

Ref<NSString> Forgotten() {
  Ref<NSString> name = NSString::string("A2");
  return NSString::stringWithFormat("id: %@", name);
}
