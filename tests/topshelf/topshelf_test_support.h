// What the top-shelf tests share: a fixture that hands the doubles to the platform services.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/platform_test_support.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/scoped_locale.h"
#include "tests/topshelf/doubles/mock_memories_feed.h"
#include "tests/topshelf/doubles/mock_photo_library.h"
#include "tests/topshelf/doubles/mock_store_demo_mode.h"
#include "tests/topshelf/doubles/mock_user_notification.h"

// The doubles, installed as the platform's services for each test and taken away after it.
class TopShelfTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Settings of the extension's standard user defaults.
  void setDefaults(const std::map<std::string, bool>& settings) {
    WriteDefaults(defaultsPath_, settings);
  }
  // Makes every new feed the given double; returns it.
  std::shared_ptr<::testing::NiceMock<MockMemoriesFeed>> useFeed(
      std::vector<std::vector<Ref<PXMemoriesFeedMemory>>> entries);
  Ref<PXMemoriesFeedMemory> memory(const char* collection, const char* keyAsset,
                                   const char* title = "title", const char* dateText = "date");
  std::vector<std::string> logLines() const { return LogLines(*log_); }
  // Answers every download check with "on the device".
  void allKeyPhotosLocal();

  TemporaryFolder temp_;
  std::string defaultsPath_;
  std::shared_ptr<MemoryLogSink> log_;
  std::shared_ptr<::testing::NiceMock<MockPhotoLibrary>> library_;
  ::testing::NiceMock<MockMemoriesFeedFactory> feedFactory_;
  std::shared_ptr<::testing::NiceMock<MockStoreDemoMode>> demoMode_;
  std::shared_ptr<::testing::NiceMock<MockUserNotificationService>> alerts_;
};
