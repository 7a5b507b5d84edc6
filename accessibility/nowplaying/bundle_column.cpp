// Tonvale's column of the bootstrap.
#include "accessibility/common/bootstrap.h"

extern const BundleColumn kBundleColumn = {
    "AXNowPlayingModuleGlue",
    "QorlNowPlayingModuleAccessibility",
};
