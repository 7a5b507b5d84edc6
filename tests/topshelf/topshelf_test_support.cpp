/*
 * Puts test doubles behind the process-wide hooks of the platform layer and builds the data they
 * answer with. SetUp makes new service doubles and a new log for each test and installs them, and
 * TearDown replaces or clears the hooks. The helpers of the fixture count on SetUp having run:
 * memory() ties its assets to library_, and useFeed() decides what the factory hook hands out
 * through feedFactory_.
 */
#include "tests/topshelf/topshelf_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation_locale.h"

using ::testing::_;
using ::testing::Return;

void WriteDefaults(const std::string& path, const std::map<std::string, bool>& settings) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : settings) {
    text += "\t<key>" + key + "</key>\n\t" + (value ? "<true/>" : "<false/>") + "\n";
  }
  text += "</dict>\n</plist>\n";
  std::string temporary = path + ".new";
  {
    // The inner scope closes the stream, so the whole text is written before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The rename swaps the file in one step: a reader finds the old settings or the new ones, never
  // half a file.
  std::filesystem::rename(temporary, path);
}


std::string LevelName(LogLevel level) {
  return LogLevelName(level);
}

std::vector<std::string> LogLines(const MemoryLogSink& sink) {
  std::vector<std::string> lines;
  for (const MemoryLogSink::Line& line : sink.lines()) lines.push_back(LevelName(line.level) + ": " + line.message);
  return lines;
}

// Null stays null, so memory() can build a memory that lacks a title or a date.
Ref<NSString> S(const char* text) {
  return text ? NSString::string(text) : nullptr;
}

void TopShelfTest::SetUp() {
  defaultsPath_ = (temp_ / "defaults.plist");
  NSUserDefaults::setStandardUserDefaultsPath(defaultsPath_);
  log_ = std::make_shared<MemoryLogSink>();
  LogSetSink(log_);
  library_ = std::make_shared<::testing::NiceMock<MockPhotoLibrary>>();
  PHPhotoLibrary::setAppPhotoLibraryProvider([library = library_] { return Ref<PHPhotoLibrary>(library); });
  // This hook captures the fixture itself, unlike the library provider above, which holds its own
  // reference to the double. It must therefore be gone before the fixture is destroyed.
  PXMemoriesFeedWidgetDataSourceManager::setFactory(
      [this](const Ref<PHPhotoLibrary>& library) { return feedFactory_.create(library); });
  demoMode_ = std::make_shared<::testing::NiceMock<MockStoreDemoMode>>();
  UIApplication::setStoreDemoModeService(demoMode_);
  alerts_ = std::make_shared<::testing::NiceMock<MockUserNotificationService>>();
  CFUserNotificationSetService(alerts_);
}

// The hooks are global and outlast the fixture, so whatever SetUp installed has to be taken out
// here or it would reach into the next test.
void TopShelfTest::TearDown() {
  CFUserNotificationSetService(nullptr);
  UIApplication::setStoreDemoModeService(nullptr);
  PXMemoriesFeedWidgetDataSourceManager::setFactory(nullptr);
  PHPhotoLibrary::setAppPhotoLibraryProvider(nullptr);
  LogSetSink(std::make_shared<StderrLogSink>(false));
  NSUserDefaults::setStandardUserDefaultsPath("");
}

// Each inner list becomes one feed entry: {{a, b}, {c}} makes two entries, with two memories and
// one. Every feed created afterwards is this same object, and since ON_CALL sets only defaults, a
// test can still add expectations to it.
std::shared_ptr<::testing::NiceMock<MockMemoriesFeed>> TopShelfTest::useFeed(
    std::vector<std::vector<Ref<PXMemoriesFeedMemory>>> entries) {
  std::vector<Ref<PXMemoriesFeedEntry>> made;
  for (auto& memories : entries) made.push_back(std::make_shared<PXMemoriesFeedEntry>(std::move(memories)));
  auto feed = std::make_shared<::testing::NiceMock<MockMemoriesFeed>>();
  ON_CALL(*feed, dataSource()).WillByDefault(Return(std::make_shared<PXMemoriesFeedDataSource>(std::move(made))));
  ON_CALL(feedFactory_, create(_)).WillByDefault(Return(feed));
  return feed;
}

Ref<PXMemoriesFeedMemory> TopShelfTest::memory(const char* collection, const char* keyAsset, const char* title,
                                               const char* dateText) {
  // A null keyAsset makes a memory without a key photo, not an asset with an empty identifier.
  Ref<PHAsset> asset = keyAsset ? std::make_shared<PHAsset>(S(keyAsset), library_) : nullptr;
  return std::make_shared<PXMemoriesFeedMemory>(std::make_shared<PHAssetCollection>(S(collection)), asset, S(title),
                                                S(dateText));
}

void TopShelfTest::allKeyPhotosLocal() {
  ON_CALL(*library_, isDownloadingRequired(_, _, _))
      .WillByDefault([](const PHResourceDownloadRequest&, const PHResourceDownloadRequestOptions&, id* info) {
        *info = std::make_shared<NSDictionary>();
        // The answer comes with an empty dictionary written through info, so the caller has to
        // pass a valid pointer.
        return false;
      });
}
