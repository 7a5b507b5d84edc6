// Runs after every root test: no loop device may still be attached by the suite. A device is
// the suite's when its recorded name carries one of the suite's tags or its backing file lies
// in the suite's folder; devices of anyone else are not counted and not touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/platform/iokit/linux/loop_suite.h"

TEST(Leftovers, SuiteLeftNoLoopDeviceAttached) {
  if (!LoopSkipReason().empty()) GTEST_SKIP() << LoopSkipReason();
  std::vector<std::string> tags = RecordedTags();
  std::string folder = SuiteDir() + "/";
  int left = 0;
  for (const BoundLoop& loop : BoundLoops()) {
    bool tagged = loop.fileName.rfind("vorn:", 0) == 0 &&
                  std::find(tags.begin(), tags.end(), loop.fileName.substr(5)) != tags.end();
    bool ours = tagged || loop.backingFile.rfind(folder, 0) == 0;
    if (!ours) continue;
    ++left;
    ADD_FAILURE() << "loop" << loop.number << " (" << loop.fileName << ", " << loop.backingFile
                  << ") is still attached";
    DetachLoop(loop.number);
  }
  EXPECT_EQ(left, 0);
  // The next run starts with no tags.
  std::remove((SuiteDir() + "/tags").c_str());
}
