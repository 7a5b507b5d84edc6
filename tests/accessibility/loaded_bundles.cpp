/*
 * Loads both bundles on the first call, classes and validation checks first, and keeps that one
 * result for all later callers.
 */
#include "tests/accessibility/loaded_bundles.h"

#include "hosts/menu-service/service_classes.h"

const LoadedBundles& RealBundles() {
  static const LoadedBundles loaded = [] {
    LoadedBundles result;
    RegisterServiceClasses();
    AXSetPerformValidationChecks(true);
    std::string reason;
    result.selvane = AXLoadBundle(std::string(AXBUNDLES_DIR) + "/Selvane.axbundle", &reason);
    // A failure is recorded, not thrown, so Tonvale is still tried.
    if (!result.selvane) result.problems += "Selvane: " + reason + "\n";
    result.tonvale = AXLoadBundle(std::string(AXBUNDLES_DIR) + "/Tonvale.axbundle", &reason);
    if (!result.tonvale) result.problems += "Tonvale: " + reason + "\n";
    return result;
  }();
  return loaded;
}
