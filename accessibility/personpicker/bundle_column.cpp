// Selvane's column of the bootstrap.
#include "common/bootstrap.h"

extern const BundleColumn kBundleColumn = {
    "AXPeoplePickerGlue",
    "QorlPeoplePickerPersonModuleAccessibility",
};
