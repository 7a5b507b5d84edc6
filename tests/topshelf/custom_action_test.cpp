/*
 * Drives the provider's custom action from the URL it receives to the result it hands back. A URL
 * other than the delete URL fails without asking anyone, while the delete URL raises an alert, and
 * the answer 0 to that alert leads on to the library and to a result naming an item to remove. The
 * tests program the alert and library doubles first, then run the action through the fixture, then
 * compare the result, the rejected memories and the log lines. Expectations have to be set before
 * the action runs, because the whole exchange is over when the call returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/topshelf/topshelf_test_support.h"
#include "topshelf/content_provider.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Return;

// Expected lines carry their level as a prefix, so a line logged at another level fails the
// comparison just as one with another text does.
constexpr const char* kSelected = "default: Custom action selected, waiting for response...";
constexpr const char* kConfirmed =
    "default: Custom action response received: User selected default response";
constexpr const char* kCanceled = "default: Custom action response received: User canceled";

// Builds the dictionary from which the action takes the memory to delete; the item identifier
// travels separately, as its own argument.
Ref<NSDictionary> UserInfo(const char* identifier) {
  return NSDictionary::dictionaryWithObject(S(identifier), S("VantrellMemoryIdentifierKey"));
}

// Dereferences the content change without a check, so the result must have one: a failed or
// canceled action carries null there. The tests compare at most one element, which keeps the order
// of allObjects() out of the matter.
std::vector<std::string> Removed(const Ref<TVTopShelfActionResult>& result) {
  std::vector<std::string> out;
  for (const id& object : result->contentChange()->itemIdentifiersToRemove()->allObjects()) {
    out.push_back(As<NSString>(object)->UTF8String());
  }
  return out;
}

class CustomActionTest : public TopShelfTest {
 protected:
  // The base fixture is set up first, so that what it prepares is in place when the provider is
  // created.
  void SetUp() override {
    TopShelfTest::SetUp();
    provider_ = VantrellTopShelfContentProvider::init();
    // Every memory the tests name exists, under its own identifier.
    ON_CALL(*library_, fetchAssetCollections(_))
        .WillByDefault([](const std::vector<Ref<NSString>>& identifiers) {
          std::vector<Ref<PHAssetCollection>> found;
          for (const auto& identifier : identifiers)
            found.push_back(std::make_shared<PHAssetCollection>(identifier));
          return found;
        });
    // Tests may replace this default later in their body, since gMock uses the most recent
    // matching ON_CALL.
    ON_CALL(*library_, applyChanges(_, _)).WillByDefault(Return(true));
  }
  // Makes a new alert inside the action for each call, because createAlert gives ownership away
  // through a unique_ptr and one prepared alert could not be handed out twice.
  void answerAlertWith(std::optional<CFOptionFlags> answer) {
    ON_CALL(*alerts_, createAlert(_, _, _))
        .WillByDefault([answer](const Ref<NSDictionary>&, CFTimeInterval, CFOptionFlags) {
          return std::unique_ptr<UserNotificationAlert>(std::make_unique<ScriptedAlert>(answer));
        });
  }
  // Runs the action and checks that the handler ran exactly once, before it returned.
  Ref<TVTopShelfActionResult> perform(const Ref<NSURL>& url, const char* itemIdentifier,
                                      const Ref<NSDictionary>& itemUserInfo,
                                      const Ref<NSDictionary>& actionUserInfo = nullptr) {
    int calls = 0;
    Ref<TVTopShelfActionResult> result;
    // The handler writes to locals of this method by reference. That holds because it has to run
    // before performCustomActionWithURL returns; a handler kept for later would write to variables
    // that are gone.
    provider_->performCustomActionWithURL(url, actionUserInfo, S(itemIdentifier), itemUserInfo,
                                          [&](Ref<TVTopShelfActionResult> given) {
                                            ++calls;
                                            result = std::move(given);
                                          });
    EXPECT_EQ(calls, 1);
    return result;
  }
  // The memories whose rejection reached the library.
  void recordRejections() {
    // Replaces the default from SetUp. It reports success and leaves the error slot alone, which
    // is why the result line of a confirmed deletion ends in "(null)".
    ON_CALL(*library_, applyChanges(_, _))
        .WillByDefault(
            [this](const std::vector<Ref<PHMemoryChangeRequest>>& requests, Ref<NSError>*) {
              for (const auto& request : requests) {
                if (request->rejected())
                  rejected_.push_back(request->memory()->localIdentifier()->UTF8String());
              }
              return true;
            });
  }
  Ref<NSURL> deleteURL() { return NSURL::URLWithString("VantrellDeleteMemoryActionURLString"); }

  Ref<VantrellTopShelfContentProvider> provider_;
  std::vector<std::string> rejected_;
};

TEST_F(CustomActionTest, OtherURLsAreNoDeleteAction) {
  // The first four differ from the delete URL by letter case, a prefix or a trailing slash, so a
  // comparison that ignores case or looks for a substring would fail here. The last is the form a
  // memory's display URL takes.
  const char* urls[] = {
      "vantrelldeletememoryactionurlstring", "VANTRELLDELETEMEMORYACTIONURLSTRING",
      "x:VantrellDeleteMemoryActionURLString", "VantrellDeleteMemoryActionURLString/",
      "com.obrix.Vantrell://top-shelf__M1__0"};
  EXPECT_CALL(*alerts_, createAlert(_, _, _)).Times(0);
  EXPECT_CALL(*library_, fetchAssetCollections(_)).Times(0);
  for (const char* text : urls) {
    SCOPED_TRACE(text);
    Ref<NSURL> url = NSURL::URLWithString(text);
    // Shows that the text did parse; a null URL would merely repeat the null case after the loop.
    ASSERT_NE(url, nullptr);
    auto result = perform(url, "M1", UserInfo("M1"));
    // A false success flag separates an unrecognized URL from a cancel, which also has no content
    // change but reports success.
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->contentChange(), nullptr);
  }
  auto result = perform(nullptr, "M1", UserInfo("M1"));
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->contentChange(), nullptr);
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(CustomActionTest, AsksWithAPlainAlertOfTheFourLocalizedTexts) {
  EXPECT_CALL(*alerts_, createAlert(_, 0.0, kCFUserNotificationPlainAlertLevel))
      .WillOnce([](const Ref<NSDictionary>& alert, CFTimeInterval, CFOptionFlags) {
        // Together with the four texts read below, the count rules out an additional entry in the
        // alert.
        EXPECT_EQ(alert->count(), 4u);
        auto text = [&](const char* key) {
          return As<NSString>(alert->objectForKey(key))->UTF8String();
        };
        EXPECT_EQ(text(kCFUserNotificationAlertHeaderKey), "Delete This Memory?");
        EXPECT_EQ(text(kCFUserNotificationAlertMessageKey),
                  "The memory will no longer be suggested. Its photos stay in your library.");
        EXPECT_EQ(text(kCFUserNotificationDefaultButtonTitleKey), "Delete");
        EXPECT_EQ(text(kCFUserNotificationAlternateButtonTitleKey), "Cancel");
        // Answer 1 is the alternate button, so the action ends as a cancel once the texts have
        // been checked.
        return std::unique_ptr<UserNotificationAlert>(std::make_unique<ScriptedAlert>(1));
      });
  perform(deleteURL(), "M1", UserInfo("M1"));
}

// The name becomes the suffix of the generated test, so it has to be unique and made of letters
// and digits.
struct ResponseCase {
  const char* name;
  std::optional<CFOptionFlags> answer;  // nullopt: no answer arrives
  bool confirmed;
};

class ResponseTest : public CustomActionTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseTest, OnlyTheDefaultButtonDeletes) {
  const ResponseCase& c = GetParam();
  answerAlertWith(c.answer);
  recordRejections();
  // The action's own user info names another memory, so reading the identifier from the wrong
  // dictionary would show up as a rejection of "ignored".
  auto result = perform(deleteURL(), "M1", UserInfo("M1"), UserInfo("ignored"));
  EXPECT_TRUE(result->success());
  if (c.confirmed) {
    // An assertion rather than an expectation, because Removed() would dereference the null
    // change.
    ASSERT_NE(result->contentChange(), nullptr);
    EXPECT_THAT(Removed(result), ElementsAre("M1"));
    EXPECT_THAT(rejected_, ElementsAre("M1"));
    EXPECT_THAT(
        logLines(),
        ElementsAre(
            kSelected, kConfirmed,
            "default: [VantrellTopShelfExtension] Did trigger delete of memory with identifier: M1",
            "info: [VantrellTopShelfExtension] Did delete memory with identifier: M1 success: 1 "
            "error: (null)"));
  } else {
    EXPECT_EQ(result->contentChange(), nullptr);
    EXPECT_THAT(rejected_, IsEmpty());
    EXPECT_THAT(logLines(), ElementsAre(kSelected, kCanceled));
  }
}

// The answer is compared as a whole word. 0x100 and 0x80000000 both have zero in their two lowest
// bits, so masking with 3 would turn them into 0 and delete the memory; here they count as a
// cancel. NoAnswer leaves the flags untouched, so the value they start with must not read as a
// confirmation.
INSTANTIATE_TEST_SUITE_P(
    Words, ResponseTest,
    ::testing::Values(ResponseCase{"Default", 0, true}, ResponseCase{"Alternate", 1, false},
                      ResponseCase{"Other", 2, false}, ResponseCase{"Cancel", 3, false},
                      ResponseCase{"NoAnswer", std::nullopt, false},
                      ResponseCase{"DefaultWithFurtherBits", 0x100, false},
                      ResponseCase{"HighBitOnly", 0x80000000UL, false}),
    [](const ::testing::TestParamInfo<ResponseCase>& row) { return std::string(row.param.name); });

TEST_F(CustomActionTest, AnAlertThatCannotBeShownIsACancel) {
  EXPECT_CALL(*alerts_, createAlert(_, _, _)).WillOnce(Return(nullptr));
  EXPECT_CALL(*library_, fetchAssetCollections(_)).Times(0);
  auto result = perform(deleteURL(), "M1", UserInfo("M1"));
  EXPECT_TRUE(result->success());
  EXPECT_EQ(result->contentChange(), nullptr);
  EXPECT_THAT(logLines(), ElementsAre(kSelected, kCanceled));
}

TEST_F(CustomActionTest, DeletesTheUserInfoMemoryAndRemovesTheNamedItem) {
  answerAlertWith(0);
  recordRejections();
  // No action is given, so the call falls back on the default from SetUp and still finds a
  // collection named M2.
  EXPECT_CALL(*library_, fetchAssetCollections(ElementsAre(::testing::Pointee(
                             ::testing::Property(&NSString::UTF8String, "M2")))));
  auto result = perform(deleteURL(), "M1", UserInfo("M2"));
  EXPECT_THAT(rejected_, ElementsAre("M2"));
  EXPECT_THAT(Removed(result), ElementsAre("M1"));
}

TEST_F(CustomActionTest, TheItemGoesEvenWhenNothingCouldBeDeleted) {
  answerAlertWith(0);
  {
    SCOPED_TRACE("user info without the identifier");
    // Neither a dictionary without the key nor a null dictionary may reach the lookup. The
    // expectation is cleared at the end of this block, since it would otherwise forbid the lookups
    // the next blocks depend on.
    EXPECT_CALL(*library_, fetchAssetCollections(_)).Times(0);
    auto result = perform(deleteURL(), "M1", std::make_shared<NSDictionary>());
    EXPECT_THAT(Removed(result), ElementsAre("M1"));
    result = perform(deleteURL(), "M1", nullptr);
    EXPECT_THAT(Removed(result), ElementsAre("M1"));
    ::testing::Mock::VerifyAndClearExpectations(library_.get());
  }
  {
    SCOPED_TRACE("the library refuses");
    ON_CALL(*library_, applyChanges(_, _))
        .WillByDefault([](const std::vector<Ref<PHMemoryChangeRequest>>&, Ref<NSError>* error) {
          *error = NSError::errorWithDomain("test", 1, "refused");
          return false;
        });
    // The refusal shows in neither the success flag nor the removal: both follow the user's
    // answer, not the library's.
    auto result = perform(deleteURL(), "M1", UserInfo("M1"));
    EXPECT_TRUE(result->success());
    EXPECT_THAT(Removed(result), ElementsAre("M1"));
  }
  {
    SCOPED_TRACE("demo mode keeps the memory");
    setDefaults({{"VantrellTopShelfFavoritesDemoMode", true}});
    EXPECT_CALL(*library_, applyChanges(_, _)).Times(0);
    auto result = perform(deleteURL(), "M1", UserInfo("M1"));
    EXPECT_TRUE(result->success());
    EXPECT_THAT(Removed(result), ElementsAre("M1"));
  }
}

TEST_F(CustomActionTest, NoItemIdentifierGivesAnEmptyRemovalSet) {
  answerAlertWith(0);
  auto result = perform(deleteURL(), nullptr, UserInfo("M1"));
  // The change itself exists and holds an empty set, which keeps a confirmed deletion without an
  // item apart from a cancel, where the change is null.
  ASSERT_NE(result->contentChange(), nullptr);
  EXPECT_THAT(Removed(result), IsEmpty());
}

}  // namespace
