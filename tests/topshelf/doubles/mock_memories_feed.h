// A memories feed the test fills, and the factory that hands it to whoever creates a feed.
#pragma once

#include <gmock/gmock.h>

#include "platform/memories_feed.h"

class MockMemoriesFeed : public PXMemoriesFeedWidgetDataSourceManager {
 public:
  MOCK_METHOD(void, setMaxCount, (NSUInteger), (override));
  MOCK_METHOD(void, setOnlyFavorites, (bool), (override));
  MOCK_METHOD(void, startGeneratingMemories, (), (override));
  MOCK_METHOD(void, generateAdditionalEntriesIfPossible, (), (override));
  MOCK_METHOD(Ref<PXMemoriesFeedDataSource>, dataSource, (), (const, override));
};

class MockMemoriesFeedFactory {
 public:
  MOCK_METHOD(Ref<PXMemoriesFeedWidgetDataSourceManager>, create, (const Ref<PHPhotoLibrary>&));
};
