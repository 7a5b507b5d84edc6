/*
 * Puts mock services behind the platform's process-wide hooks before each test and takes them away
 * afterwards. Code under test then reaches the library, feed, demo mode, alerts, log and settings
 * through its usual static calls, while the fixture keeps the same doubles for a test to program.
 * The helpers set default behaviour through ON_CALL, so a test can still add expectations of its
 * own.
 */
#include "tests/topshelf/topshelf_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation_locale.h"

using ::testing::_;
using ::testing::Return;

void TopShelfTest::SetUp() {
  defaultsPath_ = (temp_ / "defaults.plist");
  NSUserDefaults::setStandardUserDefaultsPath(defaultsPath_);
  log_ = std::make_shared<MemoryLogSink>();
  LogSetSink(log_);
  library_ = std::make_shared<::testing::NiceMock<MockPhotoLibrary>>();
  PHPhotoLibrary::setAppPhotoLibraryProvider(
      [library = library_] { return Ref<PHPhotoLibrary>(library); });
  // The lambda captures this, so the factory has to be cleared before the fixture is gone.
  PXMemoriesFeedWidgetDataSourceManager::setFactory(
      [this](const Ref<PHPhotoLibrary>& library) { return feedFactory_.create(library); });
  demoMode_ = std::make_shared<::testing::NiceMock<MockStoreDemoMode>>();
  UIApplication::setStoreDemoModeService(demoMode_);
  alerts_ = std::make_shared<::testing::NiceMock<MockUserNotificationService>>();
  CFUserNotificationSetService(alerts_);
}

// Clearing the library provider drops its reference to the mock; gmock verifies expectations when
// a mock is destroyed.
void TopShelfTest::TearDown() {
  CFUserNotificationSetService(nullptr);
  UIApplication::setStoreDemoModeService(nullptr);
  PXMemoriesFeedWidgetDataSourceManager::setFactory(nullptr);
  PHPhotoLibrary::setAppPhotoLibraryProvider(nullptr);
  LogSetSink(std::make_shared<StderrLogSink>(false));
  NSUserDefaults::setStandardUserDefaultsPath("");
}

std::shared_ptr<::testing::NiceMock<MockMemoriesFeed>> TopShelfTest::useFeed(
    std::vector<std::vector<Ref<PXMemoriesFeedMemory>>> entries) {
  std::vector<Ref<PXMemoriesFeedEntry>> made;
  // One entry per inner list: {{a, b}, {c}} gives two entries with three memories in all.
  for (auto& memories : entries)
    made.push_back(std::make_shared<PXMemoriesFeedEntry>(std::move(memories)));
  auto feed = std::make_shared<::testing::NiceMock<MockMemoriesFeed>>();
  ON_CALL(*feed, dataSource())
      .WillByDefault(Return(std::make_shared<PXMemoriesFeedDataSource>(std::move(made))));
  ON_CALL(feedFactory_, create(_)).WillByDefault(Return(feed));
  return feed;
}

Ref<PXMemoriesFeedMemory> TopShelfTest::memory(const char* collection, const char* keyAsset,
                                               const char* title, const char* dateText) {
  // A null keyAsset makes a memory without a key photo, the kind fetchMemoryItems skips.
  Ref<PHAsset> asset = keyAsset ? std::make_shared<PHAsset>(S(keyAsset), library_) : nullptr;
  return std::make_shared<PXMemoriesFeedMemory>(std::make_shared<PHAssetCollection>(S(collection)),
                                                asset, S(title), S(dateText));
}

void TopShelfTest::allKeyPhotosLocal() {
  // The dictionary matters as much as the false: fetchMemoryItems takes null resource information
  // as a needed download.
  ON_CALL(*library_, isDownloadingRequired(_, _, _))
      .WillByDefault(
          [](const PHResourceDownloadRequest&, const PHResourceDownloadRequestOptions&, id* info) {
            *info = std::make_shared<NSDictionary>();
            return false;
          });
}
