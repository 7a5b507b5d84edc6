/*
 * Checks what the top shelf provider answers when the photo library is a mock and the memories
 * come from a prepared feed. A test sets the library's mode, the feed and any settings or
 * language, asks through load, and then compares the carousel items it gets back. The gate cases
 * decide whether a feed is read at all; the others cover the items' fields, their two actions and
 * the button titles. Several tests change a setting, a language or a string table between
 * requests, or during one, to pin down when the provider reads it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation_locale.h"
#include "tests/topshelf/topshelf_test_support.h"
#include "topshelf/content_provider.h"

namespace {

using ::testing::_;
using ::testing::Return;

class ContentProviderTest : public TopShelfTest {
 protected:
  // Calls the content request and checks that the handler ran exactly once, before it returned.
  Ref<TVTopShelfContent> load(const Ref<VantrellTopShelfContentProvider>& provider) {
    // The handler writes to these locals by reference, so it must not run after this method has
    // returned. An answer still to come shows here as 0 calls.
    int calls = 0;
    Ref<TVTopShelfContent> content;
    provider->loadTopShelfContentWithCompletionHandler([&](Ref<TVTopShelfContent> given) {
      ++calls;
      content = std::move(given);
    });
    EXPECT_EQ(calls, 1);
    return content;
  }
  Ref<TVTopShelfCarouselItem> item(const Ref<TVTopShelfContent>& content, NSUInteger index) {
    // Content that is not a carousel gives a null item, which tests can assert on before they look
    // inside.
    auto carousel = As<TVTopShelfCarouselContent>(content);
    return carousel ? As<TVTopShelfCarouselItem>(carousel->items()->objectAtIndex(index)) : nullptr;
  }
};

// A missing text becomes "<null>", so it compares as a plain string and differs from an empty one.
std::string Text(const Ref<NSString>& text) {
  return text ? text->UTF8String() : "<null>";
}

// Gives "<null>" both for a missing action and for an action without a URL.
std::string URLText(const Ref<TVTopShelfAction>& action) {
  return action && action->URL() ? action->URL()->absoluteString()->UTF8String() : "<null>";
}

// One row of the gate table: the two modes the library reports, and whether a fetch is expected of
// them.
struct GateCase {
  const char* name;
  bool storeDemoMode;
  bool cloudLibrary;
  bool fetched;
};

// Joins the fixture with the parameter, so the gate cases can use load and item as the other tests
// do.
class GateTest : public ContentProviderTest, public ::testing::WithParamInterface<GateCase> {};

// The fetch is expected when either mode is on: only with both off does the provider answer null.
TEST_P(GateTest, FetchesOnlyWhenTheLibraryMayBeShown) {
  const GateCase& c = GetParam();
  ON_CALL(*demoMode_, isRunningInStoreDemoMode()).WillByDefault(Return(c.storeDemoMode));
  // The demonstration mode answers without asking the library.
  if (c.storeDemoMode) {
    EXPECT_CALL(*library_, isCloudPhotoLibraryEnabled()).Times(0);
  } else {
    // WillOnce also demands the call: the test fails if the library is not asked, or is asked
    // twice.
    EXPECT_CALL(*library_, isCloudPhotoLibraryEnabled()).WillOnce(Return(c.cloudLibrary));
  }
  // The feed holds a usable memory in every row, so a null answer comes from the gate and not from
  // an empty feed.
  useFeed({{memory("M1", "A1")}});
  allKeyPhotosLocal();
  // fetchMemoryItems always starts with a new feed, so no feed means no fetch.
  EXPECT_CALL(feedFactory_, create(_)).Times(c.fetched ? 1 : 0);
  EXPECT_CALL(*library_, downloadRequiredResources(_, _, _)).Times(0);

  Ref<TVTopShelfContent> content = load(VantrellTopShelfContentProvider::init());
  if (c.fetched) {
    ASSERT_NE(item(content, 0), nullptr);
    EXPECT_EQ(Text(item(content, 0)->identifier()), "M1");
  } else {
    EXPECT_EQ(content, nullptr);
  }
}

// The four rows are all combinations of the two modes. Each row's name becomes the end of its
// test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, GateTest,
                         ::testing::Values(GateCase{"DemoModeWithoutCloud", true, false, true},
                                           GateCase{"DemoModeWithCloud", true, true, true},
                                           GateCase{"CloudOnly", false, true, true},
                                           GateCase{"Neither", false, false, false}),
                         [](const ::testing::TestParamInfo<GateCase>& row) {
                           return std::string(row.param.name);
                         });

// A memory without a key photo gives no item, and with no items left the answer is null instead of
// an empty carousel. Nothing is logged for it.
TEST_F(ContentProviderTest, NoMemoryMeansNoCarouselAtAll) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  useFeed({{memory("M1", nullptr)}});
  EXPECT_EQ(load(VantrellTopShelfContentProvider::init()), nullptr);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ContentProviderTest, OneCarouselItemPerMemoryInOrder) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  // The feed comes in two groups, {M1, M2} and {M3}, and the carousel must join them in that
  // order.
  useFeed(
      {{memory("M1", "A1", "summer", "june 2024"), memory("M2", "A2", "winter", "december 2023")},
       {memory("M3", "A3", nullptr, nullptr)}});
  allKeyPhotosLocal();
  auto carousel = As<TVTopShelfCarouselContent>(load(VantrellTopShelfContentProvider::init()));
  ASSERT_NE(carousel, nullptr);
  EXPECT_EQ(carousel->style(), TVTopShelfCarouselContentStyleActionsPhotos);
  ASSERT_EQ(carousel->items()->count(), 3u);
  // The columns are identifier, title, context title and photo identifier. "summer" is expected as
  // "SUMMER" and "june 2024" as "June 2024", while M3's missing texts stay null.
  const char* expected[3][4] = {{"M1", "SUMMER", "June 2024", "A1"},
                                {"M2", "WINTER", "December 2023", "A2"},
                                {"M3", "<null>", "<null>", "A3"}};
  for (NSUInteger i = 0; i < 3; ++i) {
    // Names the failing item's index in the messages of the checks below.
    SCOPED_TRACE(i);
    auto entry = item(carousel, i);
    EXPECT_EQ(Text(entry->identifier()), expected[i][0]);
    EXPECT_EQ(Text(entry->title()), expected[i][1]);
    EXPECT_EQ(Text(entry->contextTitle()), expected[i][2]);
    EXPECT_EQ(Text(entry->photosAssetIdentifier()), expected[i][3]);
    // Exactly one user-info entry, the memory identifier.
    ASSERT_NE(entry->userInfo(), nullptr);
    EXPECT_EQ(entry->userInfo()->count(), 1u);
    EXPECT_EQ(Text(As<NSString>(entry->userInfo()->objectForKey("VantrellMemoryIdentifierKey"))),
              expected[i][0]);
    // The URL carries the memory's identifier and ends in 1 for playing, so M2 gives
    // top-shelf__M2__1. The action that opens the memory ends in 0.
    EXPECT_EQ(URLText(entry->playAction()),
              std::string("com.obrix.Vantrell://top-shelf__") + expected[i][0] + "__1");
    EXPECT_EQ(Text(entry->playAction()->title()), "Play");
  }
}

// The delete action has the same fixed URL for both memories, so it does not say which memory is
// meant; the identifier is in the item's user info.
TEST_F(ContentProviderTest, TheSecondActionDeletesByDefault) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  useFeed({{memory("M1", "A1"), memory("M2", "A2")}});
  allKeyPhotosLocal();
  Ref<TVTopShelfContent> content = load(VantrellTopShelfContentProvider::init());
  for (NSUInteger i = 0; i < 2; ++i) {
    Ref<TVTopShelfAction> action = item(content, i)->displayAction();
    ASSERT_NE(As<TVTopShelfCustomAction>(action), nullptr);
    EXPECT_EQ(URLText(action), "VantrellDeleteMemoryActionURLString");
    EXPECT_EQ(Text(action->title()), "Delete Memory");
  }
}

TEST_F(ContentProviderTest, TheMoreInfoSettingMakesTheSecondActionOpenTheMemory) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  useFeed({{memory("M1", "A1")}});
  allKeyPhotosLocal();
  auto provider = VantrellTopShelfContentProvider::init();

  // Set after the provider was made, so the test fails if the setting is read only at
  // construction.
  setDefaults({{"VantrellTopShelfDisplayActionShouldBeMoreInfo", true}});
  auto entry = item(load(provider), 0);
  ASSERT_NE(entry, nullptr);
  // A failed cast to the custom type tells the plain opening action from the delete action, which
  // is a custom one.
  EXPECT_EQ(As<TVTopShelfCustomAction>(entry->displayAction()), nullptr);
  EXPECT_EQ(URLText(entry->displayAction()), "com.obrix.Vantrell://top-shelf__M1__0");
  // The opening action carries no title of its own, unlike the play action.
  EXPECT_EQ(entry->displayAction()->title(), nullptr);
  EXPECT_EQ(URLText(entry->playAction()), "com.obrix.Vantrell://top-shelf__M1__1");
  EXPECT_EQ(Text(entry->playAction()->title()), "Play");

  // The same provider follows the setting at its next request.
  setDefaults({{"VantrellTopShelfDisplayActionShouldBeMoreInfo", false}});
  entry = item(load(provider), 0);
  EXPECT_NE(As<TVTopShelfCustomAction>(entry->displayAction()), nullptr);
}

// The space in "M 1" keeps a URL from being made. The item and both its actions must still be
// there, only without URLs. The setting is on because the delete action's fixed URL does not
// depend on the identifier.
TEST_F(ContentProviderTest, AnIdentifierThatMakesNoURLGivesActionsWithoutURL) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  setDefaults({{"VantrellTopShelfDisplayActionShouldBeMoreInfo", true}});
  useFeed({{memory("M 1", "A1")}});
  allKeyPhotosLocal();
  auto entry = item(load(VantrellTopShelfContentProvider::init()), 0);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Text(entry->identifier()), "M 1");
  EXPECT_EQ(entry->playAction()->URL(), nullptr);
  EXPECT_EQ(entry->displayAction()->URL(), nullptr);
}

TEST_F(ContentProviderTest, ButtonTitlesFollowTheLanguage) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  useFeed({{memory("M1", "A1")}});
  allKeyPhotosLocal();
  // Each row holds a language and the two titles expected in it. The German text is split into two
  // literals because the "c" after \xBC would otherwise be read as a further hex digit.
  struct {
    const char* language;
    const char* play;
    const char* remove;
  } cases[] = {
      {"de_DE.UTF-8", "Abspielen",
       "R\xC3\xBC"
       "ckblick l\xC3\xB6schen"},
      {"C", "Play", "Delete Memory"},
      {"fr_FR.UTF-8", "Play", "Delete Memory"},  // no French table: English
      // The test table of language "xx" has the play text but no delete text: the key shows.
      {"xx_XX.UTF-8", "Lecture xx", "PHOTOS_TOP_SHELF_DELETE_BUTTON_TEXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    // Lives for one pass of the loop, so each row starts from the original variables. The provider
    // is made and asked inside this scope.
    ScopedLocale language(EnvironmentChanges{{"LC_ALL", c.language}});
    auto entry = item(load(VantrellTopShelfContentProvider::init()), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Text(entry->playAction()->title()), c.play);
    EXPECT_EQ(Text(entry->displayAction()->title()), c.remove);
  }
}

// An identifier that runs a step when the provider takes its copy for the carousel item, that
// is, while one answer is being built and before the item's settings are read.
class IdentifierWithStep : public NSString {
 public:
  // The step is kept, not run, here; an empty one is allowed and skipped.
  IdentifierWithStep(const char* text, std::function<void()> step)
      : NSString(Made(), text), step_(std::move(step)) {}
  Ref<NSString> copy() const override {
    // The first copy is the memory item's, made while the feed is read; the second the item's.
    if (++copies_ == 2 && step_) step_();
    // The step has already run by now, so a setting it changed is in place when the copy is handed
    // back.
    return NSString::copy();
  }

 private:
  std::function<void()> step_;
  // Mutable because copy is const and still has to count its calls.
  mutable int copies_ = 0;
};

// Shows that the setting is read for each item and not once per answer. M1 is built while it is
// false and gets the delete action; the second copy of M2's identifier turns it on, so M2 gets the
// opening action.
TEST_F(ContentProviderTest, ASettingChangedWithinOneAnswerShowsOnTheNextItem) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  setDefaults({{"VantrellTopShelfDisplayActionShouldBeMoreInfo", false}});
  auto second = std::make_shared<IdentifierWithStep>("M2", [this] {
    setDefaults({{"VantrellTopShelfDisplayActionShouldBeMoreInfo", true}});
  });
  Ref<PHAsset> asset = std::make_shared<PHAsset>(S("A2"), library_);
  // The second memory is put together by hand, so that its collection holds the IdentifierWithStep
  // object itself.
  useFeed({{memory("M1", "A1"),
            std::make_shared<PXMemoriesFeedMemory>(std::make_shared<PHAssetCollection>(second),
                                                   asset, S("t"), S("d"))}});
  allKeyPhotosLocal();
  Ref<TVTopShelfContent> content = load(VantrellTopShelfContentProvider::init());
  ASSERT_NE(item(content, 1), nullptr);
  EXPECT_NE(As<TVTopShelfCustomAction>(item(content, 0)->displayAction()), nullptr);
  EXPECT_EQ(As<TVTopShelfCustomAction>(item(content, 1)->displayAction()), nullptr);
  EXPECT_EQ(URLText(item(content, 1)->displayAction()), "com.obrix.Vantrell://top-shelf__M2__0");
}

// A table of a language no other test uses, beside the test program (its main bundle).
TEST_F(ContentProviderTest, AStringTableChangedBetweenTwoRequestsShowsOnTheNext) {
  ON_CALL(*library_, isCloudPhotoLibraryEnabled()).WillByDefault(Return(true));
  useFeed({{memory("M1", "A1")}});
  allKeyPhotosLocal();
  // The folder's name has to match the language part of the yy_YY locale set below.
  const std::filesystem::path folder = NSBundle::mainBundle()->resourcePath() + "/yy.lproj";
  std::filesystem::create_directories(folder);
  // Each call replaces the whole file. The table holds only the play button's text.
  auto writeTable = [&](const char* play) {
    std::ofstream(folder / "Localizable.strings", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>PHOTOS_TOP_SHELF_PRIMARY_BUTTON_TEXT</key>\n\t<string>" << play
        << "</string>\n</dict>\n</plist>\n";
  };
  ScopedLocale language(EnvironmentChanges{{"LC_ALL", "yy_YY.UTF-8"}});
  // One provider serves all three requests and is made before the first table is written, so each
  // title must be looked up at its own request.
  auto provider = VantrellTopShelfContentProvider::init();
  writeTable("first");
  EXPECT_EQ(Text(item(load(provider), 0)->playAction()->title()), "first");
  // The new text changes the file's size as well, which tells the two tables apart even if both
  // writes get the same file time.
  writeTable("second, longer");
  EXPECT_EQ(Text(item(load(provider), 0)->playAction()->title()), "second, longer");
  // With the table gone the title must fall back to English. Removing the folder also keeps it
  // from being left beside the test program.
  std::filesystem::remove_all(folder);
  EXPECT_EQ(Text(item(load(provider), 0)->playAction()->title()), "Play");
}

}  // namespace
