// The glue class and its entry accessibilityInitializeBundle, which hands the bundle's handlers
// to the validation manager once per process, and the bundle's string lookup.
#include "accessibility/common/bootstrap.h"

#include <atomic>

#include "platform/foundation_locale.h"

id* Failover = nullptr;

namespace {

// Any address inside this module: the glue class is found in its bundle through it.
const char kDefinedHere = 0;

// Claimed by the first call, so that a second call, even one that overlaps the first, returns
// at once. Failover alone could not do it: it is written only after the validation pass.
std::atomic_flag gInitializationClaimed;

// Handler 1: declares nothing. The category's own class-level _accessibilityPerformValidations:
// names the members it reads, and the runtime calls it.
bool ValidationsHandler(const Ref<AXValidationManager>&) {
  return true;
}

// Handler 2: names the run after the glue class and runs the platform's checks.
bool PreValidationHandler(const Ref<AXValidationManager>& manager) {
  Ref<NSString> name = NSString::string(kBundleColumn.glueClass);
  setValidationTargetName(manager, name);
  setOverrideProcessName(manager, name);
  setDebugBuild(manager, false);
  return AXPerformValidationChecks();
}

// Handler 4: installs the safe category by its class name.
void InstallationHandler(const Ref<AXValidationManager>& manager) {
  installSafeCategory(manager, NSString::string(kBundleColumn.safeCategoryClass), true);
}

Class DefineGlueClass();

// Registered while the module loads, before the loader looks for it.
const Class gGlueClass = DefineGlueClass();

RTValue AccessibilityBundles(const Class&, RTArguments) {
  return {};
}

RTValue AccessibilityInitializeBundle(const Class&, RTArguments) {
  if (gInitializationClaimed.test_and_set(std::memory_order_acq_rel)) return {};
  {
    Ref<AXValidationManager> manager = AXValidationManager::sharedInstance();
    performValidations(manager, ValidationsHandler, PreValidationHandler, nullptr,
                       InstallationHandler);
  }
  // Whatever the pass did, the bundle is initialized from here on.
  Failover = new id(RTCreateInstance(gGlueClass));
  return {};
}

Class DefineGlueClass() {
  Class cls = RTDefineClass(kBundleColumn.glueClass, RTRootClass(), &kDefinedHere);
  // A name another module took first: the loader reports it, the class stays the other's.
  if (!cls) return nullptr;
  cls->addClassMethod("accessibilityBundles", AccessibilityBundles);
  cls->addClassMethod("accessibilityInitializeBundle", AccessibilityInitializeBundle);
  return cls;
}

}  // namespace

Ref<NSString> accessibilityLocalizedString(Ref<NSString> key) {
  static const Ref<NSString> kNoDefault = NSString::string("");
  static const Ref<NSString> kTable = NSString::string("Accessibility");
  Ref<NSBundle> bundle = bundleForClass(gGlueClass);
  if (!bundle) return nullptr;
  return localizedStringForKey(bundle, key, kNoDefault, kTable);
}
