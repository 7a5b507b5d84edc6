// The bundle bootstrap, built into every bundle together with that bundle's column of names.
#pragma once

#include "platform/accessibility.h"

// The names that differ between bundles. Each bundle defines kBundleColumn once.
struct BundleColumn {
  // The glue class, whose name is also the validation target and the override process name.
  const char* glueClass;
  // The safe category's class name, handed to the installation.
  const char* safeCategoryClass;
};

extern const BundleColumn kBundleColumn;

// The two exports, under exactly these symbol names; everything else in a bundle stays local.
extern "C" {
// The marker that the bundle is initialized: an owning reference to the one glue instance,
// written once, after the validation pass, and never released.
extern __attribute__((visibility("default"))) id* Failover __asm__("_Failover");
}

// The key's text in the bundle's "Accessibility" table; null when the bundle's resources cannot
// be located.
__attribute__((visibility("default"))) Ref<NSString> accessibilityLocalizedString(
    Ref<NSString> key) __asm__("accessibilityLocalizedString");
