/*
 * Checks how the memory manager turns the memories feed into a list of shelf items. A fetch
 * configures a new feed, walks its entries in order, skips memories without a key photo, and asks
 * the library whether each remaining key photo must be downloaded. That answer, the info slot and
 * the force setting decide whether the memory is listed and whether a download starts. A download
 * reports through a completion handler that just logs, so a photo that has arrived appears with
 * the next fetch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/topshelf/topshelf_test_support.h"
#include "topshelf/memory_manager.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::InSequence;
using ::testing::IsEmpty;
using ::testing::Return;

// The key photo's identifier is appended to this text, not the memory's.
constexpr const char* kDownloadLine =
    "info: [VantrellTopShelfExtension] Downloading is required for top shelf asset with "
    "identifier: ";

class MemoryManagerTest : public TopShelfTest {
 protected:
  std::vector<std::string> identifiers(const Ref<NSArray>& items) {
    std::vector<std::string> out;
    for (const id& object : items->objects()) {
      auto item = As<VantrellTopShelfMemoryItem>(object);
      out.push_back(item && item->memoryIdentifier() ? item->memoryIdentifier()->UTF8String()
                                                     : "<none>");
    }
    return out;
  }
};

TEST_F(MemoryManagerTest, TakesTheAppLibraryOnceAndAsksItAboutTheCloudLibrary) {
  int provided = 0;
  // Counts how often the app library is requested. The manager takes it at creation and keeps it,
  // so the calls below leave the count at 1.
  PHPhotoLibrary::setAppPhotoLibraryProvider([&] {
    ++provided;
    return Ref<PHPhotoLibrary>(library_);
  });
  auto manager = VantrellTopShelfMemoryManager::init();
  // Two different answers in a row show that the manager asks the library each time and does not
  // remember the first answer.
  EXPECT_CALL(*library_, isCloudPhotoLibraryEnabled())
      .WillOnce(Return(true))
      .WillOnce(Return(false));
  EXPECT_TRUE(manager->isCloudPhotoLibraryEnabled());
  EXPECT_FALSE(manager->isCloudPhotoLibraryEnabled());
  EXPECT_EQ(manager->photoLibrary(), library_);
  EXPECT_EQ(provided, 1);
}

TEST_F(MemoryManagerTest, ListsEveryLocalMemoryInEntryThenMemoryOrder) {
  // The outer braces hold feed entries, the inner ones the memories of an entry. Two entries of
  // three and two memories must come out as one flat list of five.
  useFeed({{memory("M1", "A1"), memory("M2", "A2"), memory("M3", "A3")},
           {memory("M4", "A4"), memory("M5", "A5")}});
  allKeyPhotosLocal();
  EXPECT_CALL(*library_, downloadRequiredResources(_, _, _)).Times(0);
  auto items = VantrellTopShelfMemoryManager::init()->fetchMemoryItems();
  EXPECT_THAT(identifiers(items), ElementsAre("M1", "M2", "M3", "M4", "M5"));
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(MemoryManagerTest, BuildsEachItemFromTheMemoryAndItsKeyPhoto) {
  useFeed({{memory("M1", "A1", "sommer in istanbul", "12. juni 2024"),
            memory("M2", "A2", nullptr, nullptr)}});
  allKeyPhotosLocal();
  auto items = VantrellTopShelfMemoryManager::init()->fetchMemoryItems();
  ASSERT_EQ(items->count(), 2u);
  auto first = As<VantrellTopShelfMemoryItem>(items->objectAtIndex(0));
  // Titles are upper-cased as a whole, while the subtitle has its word capitalized: "juni" becomes
  // "Juni" and the numbers stay.
  EXPECT_EQ(first->title()->UTF8String(), "SOMMER IN ISTANBUL");
  EXPECT_EQ(first->subtitle()->UTF8String(), "12. Juni 2024");
  EXPECT_EQ(first->memoryIdentifier()->UTF8String(), "M1");
  EXPECT_EQ(first->keyAssetIdentifier()->UTF8String(), "A1");
  // Missing texts are no error: the item is listed with null texts.
  auto second = As<VantrellTopShelfMemoryItem>(items->objectAtIndex(1));
  EXPECT_EQ(second->title(), nullptr);
  EXPECT_EQ(second->subtitle(), nullptr);
  EXPECT_EQ(second->memoryIdentifier()->UTF8String(), "M2");
}

TEST_F(MemoryManagerTest, UpperCasesTitlesForTheCurrentLocale) {
  // The locale has to be in force when the items are fetched, because the title is converted then.
  // Turkish maps "i" to a dotted capital, bytes C4 B0 in UTF-8, where other locales would give
  // "ISTANBUL".
  ScopedLocale locale(EnvironmentChanges{{"LC_ALL", "tr_TR.UTF-8"}});
  useFeed({{memory("M1", "A1", "istanbul", "date")}});
  allKeyPhotosLocal();
  auto item = As<VantrellTopShelfMemoryItem>(
      VantrellTopShelfMemoryManager::init()->fetchMemoryItems()->firstObject());
  EXPECT_EQ(item->title()->UTF8String(), "\xC4\xB0STANBUL");  // a dotted capital I
}

TEST_F(MemoryManagerTest, ConfiguresAndStartsAFreshFeedForEveryFetch) {
  // Both settings run through the same sequence, and the demo flag is passed straight on as the
  // favorites filter.
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "demo mode on" : "demo mode off");
    setDefaults({{"VantrellTopShelfFavoritesDemoMode", demo}});
    auto feed = useFeed({});
    {
      // Ties the calls to this order: the limit and the filter are set before generation starts,
      // and the data source is read last, after additional entries have been requested.
      InSequence order;
      EXPECT_CALL(feedFactory_, create(Ref<PHPhotoLibrary>(library_))).WillOnce(Return(feed));
      EXPECT_CALL(*feed, setMaxCount(10u));
      EXPECT_CALL(*feed, setOnlyFavorites(demo));
      EXPECT_CALL(*feed, startGeneratingMemories());
      EXPECT_CALL(*feed, generateAdditionalEntriesIfPossible());
      EXPECT_CALL(*feed, dataSource());
    }
    // The factory serves both rounds, so its expectation is verified and cleared before the next
    // round sets a new one; the feed is a different object in each round.
    EXPECT_EQ(VantrellTopShelfMemoryManager::init()->fetchMemoryItems()->count(), 0u);
    ::testing::Mock::VerifyAndClearExpectations(&feedFactory_);
  }
}

TEST_F(MemoryManagerTest, AMissingDemoKeyMeansAllMemories) {
  auto feed = useFeed({});
  // No default is set here, so a missing key must read as false and not hide memories that are no
  // favorites.
  EXPECT_CALL(*feed, setOnlyFavorites(false));
  VantrellTopShelfMemoryManager::init()->fetchMemoryItems();
}

TEST_F(MemoryManagerTest, AnEmptyFeedGivesAnEmptyListAndNoDownload) {
  // The feed has entries, but they hold no memories, so the loop over entries runs without
  // reaching a key photo.
  useFeed({{}, {}});
  EXPECT_CALL(*library_, isDownloadingRequired(_, _, _)).Times(0);
  EXPECT_CALL(*library_, downloadRequiredResources(_, _, _)).Times(0);
  auto items = VantrellTopShelfMemoryManager::init()->fetchMemoryItems();
  // An empty feed gives an empty array and not null, so callers can count it directly.
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->count(), 0u);
}

TEST_F(MemoryManagerTest, AMemoryInTwoEntriesIsListedTwice) {
  // Nothing is merged across entries: M1 keeps both its places, before and after M2.
  useFeed({{memory("M1", "A1")}, {memory("M2", "A2"), memory("M1", "A1")}});
  allKeyPhotosLocal();
  EXPECT_THAT(identifiers(VantrellTopShelfMemoryManager::init()->fetchMemoryItems()),
              ElementsAre("M1", "M2", "M1"));
}

TEST_F(MemoryManagerTest, AMemoryWithoutKeyPhotoLeavesNoTrace) {
  // With the force key on, reading it for such a memory would list the memory.
  setDefaults({{"VantrellTopShelfForceLanterraDownload", true}});
  useFeed({{memory("M1", nullptr), memory("M2", "A2")}});
  allKeyPhotosLocal();
  // The single check belongs to M2. M1 is passed over before its photo is checked, so it causes
  // neither a download nor a log line.
  EXPECT_CALL(*library_, isDownloadingRequired(_, _, _)).Times(1);
  EXPECT_CALL(*library_, downloadRequiredResources(_, _, _)).Times(0);
  EXPECT_THAT(identifiers(VantrellTopShelfMemoryManager::init()->fetchMemoryItems()),
              ElementsAre("M2"));
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(MemoryManagerTest, ChecksTheKeyPhotoAsAStillWithAnEmptySlot) {
  useFeed({{memory("M1", "A1")}});
  EXPECT_CALL(*library_, isDownloadingRequired(_, _, _))
      .WillOnce([](const PHResourceDownloadRequest& request,
                   const PHResourceDownloadRequestOptions& options, id* info) {
        EXPECT_EQ(request.requestType(), 2);
        EXPECT_EQ(request.asset()->localIdentifier()->UTF8String(), "A1");
        EXPECT_TRUE(options.treatLivePhotoAsStill());
        EXPECT_NE(info, nullptr);
        // The slot has to start out null, because the manager later tells by it whether the
        // library supplied any info.
        EXPECT_EQ(*info, nullptr);
        *info = std::make_shared<NSDictionary>();
        // False together with a filled slot is the one combination that counts as on the device,
        // so the memory is listed.
        return false;
      });
  EXPECT_EQ(VantrellTopShelfMemoryManager::init()->fetchMemoryItems()->count(), 1u);
}

// One row of the download decision: what the check answers, whether it fills the slot, the
// force key, and what follows.
struct DecisionCase {
  // Used as the suffix of the generated test name, so it must be unique and without spaces or
  // punctuation.
  const char* name;
  bool answer;
  bool slotFilled;
  std::optional<bool> force;  // nullopt: key missing
  bool listed;
  bool downloads;
};

class DownloadDecisionTest : public MemoryManagerTest,
                             public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DownloadDecisionTest, ListsAndDownloadsAsTheTableSays) {
  const DecisionCase& c = GetParam();
  // A row without a force value leaves the key out altogether, so a missing key and an explicit
  // false are tested separately.
  if (c.force) setDefaults({{"VantrellTopShelfForceLanterraDownload", *c.force}});
  useFeed({{memory("M1", "A1")}});
  EXPECT_CALL(*library_, isDownloadingRequired(_, _, _))
      .WillOnce(
          [&](const PHResourceDownloadRequest&, const PHResourceDownloadRequestOptions&, id* info) {
            // A string is put in the slot here and a dictionary in other tests: what matters is
            // that the slot is not null, not what it contains.
            if (c.slotFilled) *info = NSString::string("{}");
            return c.answer;
          });
  std::vector<std::string> linesAtDownload;
  Ref<PHResourceDownloadRequest> checkedRequest;
  // The expectation is kept by reference so that an action is added just for rows that download;
  // gMock warns when an expectation of zero calls is given an action.
  auto& download =
      EXPECT_CALL(*library_, downloadRequiredResources(_, _, _)).Times(c.downloads ? 1 : 0);
  if (c.downloads)
    download.WillOnce([&](Ref<PHResourceDownloadRequest> request,
                          Ref<PHResourceDownloadRequestOptions> options,
                          PHResourceDownloadCompletionHandler) {
      // The log is copied while the download call is running, so the copy can contain nothing but
      // lines written before it.
      linesAtDownload = logLines();
      checkedRequest = request;
      EXPECT_EQ(request->requestType(), 2);
      EXPECT_TRUE(options->treatLivePhotoAsStill());
    });

  auto items = VantrellTopShelfMemoryManager::init()->fetchMemoryItems();

  // Listing and downloading are checked separately, since a forced row does both.
  EXPECT_EQ(items->count(), c.listed ? 1u : 0u);
  if (c.downloads) {
    // The line is written before the download starts.
    EXPECT_THAT(linesAtDownload, ElementsAre(std::string(kDownloadLine) + "A1"));
    EXPECT_THAT(logLines(), ElementsAre(std::string(kDownloadLine) + "A1"));
    EXPECT_EQ(checkedRequest->asset()->localIdentifier()->UTF8String(), "A1");
  } else {
    EXPECT_THAT(logLines(), IsEmpty());
  }
}

// The photo is on the device when the answer is false and the slot is filled. A download starts
// whenever that is not so, and the memory is listed when it is on the device or forced.
// NoInfoNoForce has false but an empty slot, so it downloads and is not listed; NoInfoForced
// differs by the force key alone and does both. RequiredNoForce has a filled slot, but the answer
// true still makes it download.
INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadDecisionTest,
    ::testing::Values(DecisionCase{"OnDevice", false, true, true, true, false},
                      DecisionCase{"NoInfoNoForce", false, false, std::nullopt, false, true},
                      DecisionCase{"NoInfoForceFalse", false, false, false, false, true},
                      DecisionCase{"NoInfoForced", false, false, true, true, true},
                      DecisionCase{"RequiredNoForce", true, true, std::nullopt, false, true},
                      DecisionCase{"RequiredWithoutInfoNoForce", true, false, false, false, true},
                      DecisionCase{"RequiredForced", true, true, true, true, true},
                      DecisionCase{"RequiredWithoutInfoForced", true, false, true, true, true}),
    [](const ::testing::TestParamInfo<DecisionCase>& row) { return std::string(row.param.name); });

class DownloadCompletionTest : public MemoryManagerTest {
 protected:
  // Starts one download and hands back its completion handler.
  PHResourceDownloadCompletionHandler startDownload() {
    useFeed({{memory("M1", "A7")}});
    // With the force key missing, the answer true starts a download and leaves the memory out,
    // which gives the count of 0 checked below.
    ON_CALL(*library_, isDownloadingRequired(_, _, _)).WillByDefault(Return(true));
    PHResourceDownloadCompletionHandler handler;
    EXPECT_CALL(*library_, downloadRequiredResources(_, _, _))
        .WillOnce([&](Ref<PHResourceDownloadRequest>, Ref<PHResourceDownloadRequestOptions>,
                      PHResourceDownloadCompletionHandler given) { handler = std::move(given); });
    // The manager is a temporary and its caller lets go of it here, so the returned handler has to
    // work without anyone else holding the manager.
    EXPECT_EQ(VantrellTopShelfMemoryManager::init()->fetchMemoryItems()->count(), 0u);
    // Drops the line announcing the download, leaving the tests just the lines the handler writes.
    log_->clear();
    return handler;
  }
};

TEST_F(DownloadCompletionTest, SuccessIsAnInfoLineNamingTheKeyPhoto) {
  PHResourceDownloadCompletionHandler handler = startDownload();
  ASSERT_TRUE(handler);
  // The line names the key photo A7 and not the memory M1, so the handler must have kept the
  // identifier from the time the download was started.
  handler(true, false, nullptr, nullptr);
  EXPECT_THAT(
      logLines(),
      ElementsAre("info: [VantrellTopShelfExtension] Download for top shelf asset with identifier: "
                  "A7 did complete with success"));
}

TEST_F(DownloadCompletionTest, FailureIsAnErrorLineWithTheError) {
  PHResourceDownloadCompletionHandler handler = startDownload();
  ASSERT_TRUE(handler);
  // Only the success flag and the error count; the second flag and the dictionary do not.
  handler(false, true, std::make_shared<NSDictionary>(),
          NSError::errorWithDomain("test", 7, "network is down"));
  EXPECT_THAT(logLines(),
              ElementsAre("error: [VantrellTopShelfExtension] Download for top shelf asset with "
                          "identifier: A7 did not complete with error: network is down"));
}

TEST_F(DownloadCompletionTest, LinesFollowTheirLevels) {
  // Info is off before the download starts and stays off while the handler runs, so the success
  // call writes nothing.
  log_->setEnabled(LogLevel::Info, false);
  PHResourceDownloadCompletionHandler handler = startDownload();
  handler(true, false, nullptr, nullptr);
  EXPECT_THAT(logLines(), IsEmpty());
  // The same handler is called again to reach the failure branch. Errors are still enabled, and a
  // null error is printed as "(null)" instead of suppressing the line.
  handler(false, false, nullptr, nullptr);
  EXPECT_THAT(logLines(),
              ElementsAre("error: [VantrellTopShelfExtension] Download for top shelf asset with "
                          "identifier: A7 did not complete with error: (null)"));
}

TEST_F(MemoryManagerTest, APhotoThatArrivedIsListedByTheNextFetch) {
  useFeed({{memory("M1", "A1")}});
  // Stands for the state of the photo. The check reads it by reference, so changing it between the
  // two fetches changes the library's answer.
  bool onDevice = false;
  PHResourceDownloadCompletionHandler handler;
  ON_CALL(*library_, isDownloadingRequired(_, _, _))
      .WillByDefault(
          [&](const PHResourceDownloadRequest&, const PHResourceDownloadRequestOptions&, id* info) {
            if (onDevice) *info = std::make_shared<NSDictionary>();
            return !onDevice;
          });
  // One download is allowed in total, so a second fetch that started another would fail the test.
  EXPECT_CALL(*library_, downloadRequiredResources(_, _, _))
      .WillOnce([&](Ref<PHResourceDownloadRequest>, Ref<PHResourceDownloadRequestOptions>,
                    PHResourceDownloadCompletionHandler given) { handler = std::move(given); });
  auto manager = VantrellTopShelfMemoryManager::init();
  EXPECT_EQ(manager->fetchMemoryItems()->count(), 0u);
  onDevice = true;
  // The handler does not add the memory to the list already returned; the next fetch asks the
  // library again and gets false with a filled slot.
  handler(true, false, nullptr, nullptr);
  EXPECT_THAT(identifiers(manager->fetchMemoryItems()), ElementsAre("M1"));
}

}  // namespace
