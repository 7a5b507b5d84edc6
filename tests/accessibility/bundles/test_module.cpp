// A module that passes for a bundle in all but one respect, chosen when it is built:
//   EXPORT_LOCALIZED_STRING  export accessibilityLocalizedString beside _Failover
//   GLUE_CLASS               register a glue class of that name
//   WITH_ENTRY               give the glue class its accessibilityInitializeBundle
#include "platform/runtime.h"

extern "C" {
__attribute__((visibility("default"))) id* Failover __asm__("_Failover") = nullptr;
}

#ifdef EXPORT_LOCALIZED_STRING
__attribute__((visibility("default"))) Ref<NSString> accessibilityLocalizedString(Ref<NSString> key)
    __asm__("accessibilityLocalizedString");
Ref<NSString> accessibilityLocalizedString(Ref<NSString> key) {
  return key;
}
#endif

#ifdef GLUE_CLASS
namespace {

const char kDefinedHere = 0;

#ifdef WITH_ENTRY
RTValue InitializeBundle(const Class& self, RTArguments) {
  if (Failover == nullptr) Failover = new id(RTCreateInstance(self));
  return {};
}
#endif

bool DefineGlueClass() {
  Class cls = RTDefineClass(GLUE_CLASS, RTRootClass(), &kDefinedHere);
#ifdef WITH_ENTRY
  if (cls) cls->addClassMethod("accessibilityInitializeBundle", InitializeBundle);
#endif
  return static_cast<bool>(cls);
}

[[maybe_unused]] const bool kDefined = DefineGlueClass();

}  // namespace
#endif
