// Selvane and Tonvale loaded into the test process the way menu-service loads them: the
// service's classes first, then both bundles. A bundle stays loaded and initialized for the
// life of the process, so every test that needs the real bundles takes them from here.
#pragma once

#include <string>

#include "platform/accessibility.h"

struct LoadedBundles {
  Ref<AXBundle> selvane;
  Ref<AXBundle> tonvale;
  std::string problems;  // the loader's reasons when one failed
};

const LoadedBundles& RealBundles();
