// Tonvale's column of the bootstrap.
#include "common/bootstrap.h"

extern const BundleColumn kBundleColumn = {
    "AXNowPlayingModuleGlue",
    "QorlNowPlayingModuleAccessibility",
};
