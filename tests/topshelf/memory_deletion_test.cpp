/*
 * Checks how the memory manager turns an identifier into a rejected memory in the photo library.
 * The manager looks the identifier up, then either logs that demo mode holds the change back or
 * logs a trigger line, applies the change and logs its outcome. Each test programs the lookup and
 * the outcome through the fixture, calls the manager, and compares the recorded changes and the
 * log lines. A null identifier or an empty lookup ends the path before anything is written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/topshelf/topshelf_test_support.h"
#include "topshelf/memory_manager.h"

namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Return;

// Written at the default level, unlike the result line, which is info or error depending on the
// outcome.
constexpr const char* kTrigger =
    "default: [VantrellTopShelfExtension] Did trigger delete of memory with identifier: M1";

class MemoryDeletionTest : public TopShelfTest {
 protected:
  void SetUp() override {
    TopShelfTest::SetUp();
    manager_ = VantrellTopShelfMemoryManager::init();
  }
  // Gives the same collections whatever identifier is asked for, which lets a test make the stored
  // identifier differ from the requested one. An empty list stands for an unknown memory.
  void libraryHolds(std::vector<const char*> collections) {
    ON_CALL(*library_, fetchAssetCollections(_))
        .WillByDefault([collections](const std::vector<Ref<NSString>>&) {
          std::vector<Ref<PHAssetCollection>> found;
          for (const char* name : collections)
            found.push_back(std::make_shared<PHAssetCollection>(S(name)));
          return found;
        });
  }
  // Records the changes the library is asked to apply and answers with the given outcome.
  void libraryAnswers(bool applied, const char* errorText = nullptr) {
    // The error slot is written only when a text is given; otherwise it stays as the manager
    // passed it and the result line prints "(null)".
    ON_CALL(*library_, applyChanges(_, _))
        .WillByDefault([this, applied, errorText](
                           const std::vector<Ref<PHMemoryChangeRequest>>& requests,
                           Ref<NSError>* error) {
          for (const auto& request : requests) {
            // A request counts as a rejection when it both has a rejection change and that change
            // is true, giving for example "M1 rejected"; a request that was created but not marked
            // would be recorded as "M1 unchanged".
            changes_.push_back(
                request->memory()->localIdentifier()->UTF8String() +
                (request->hasRejectedChange() && request->rejected() ? " rejected" : " unchanged"));
          }
          if (errorText) *error = NSError::errorWithDomain("test", 1, errorText);
          return applied;
        });
  }

  Ref<VantrellTopShelfMemoryManager> manager_;
  std::vector<std::string> changes_;
};

TEST_F(MemoryDeletionTest, NoIdentifierDoesNothing) {
  EXPECT_CALL(*library_, fetchAssetCollections(_)).Times(0);
  EXPECT_CALL(*library_, applyChanges(_, _)).Times(0);
  // Null is stopped before the lookup, so the library is not even asked.
  manager_->deleteMemoryWithIdentifier(nullptr);
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(MemoryDeletionTest, AnUnknownMemoryWritesNothingInEitherMode) {
  libraryHolds({});
  EXPECT_CALL(*library_, applyChanges(_, _)).Times(0);
  // Silence in both modes shows that the lookup comes before the demo mode branch: otherwise the
  // demo round would log its line for a memory that does not exist.
  for (bool demo : {false, true}) {
    setDefaults({{"VantrellTopShelfFavoritesDemoMode", demo}});
    manager_->deleteMemoryWithIdentifier(S("M404"));
  }
  EXPECT_THAT(logLines(), IsEmpty());
}

TEST_F(MemoryDeletionTest, LooksTheMemoryUpInItsOwnLibraryByItsIdentifierAlone) {
  std::vector<std::string> asked;
  // The call is expected once, so a second lookup would fail the test. The empty answer ends the
  // deletion right after it.
  EXPECT_CALL(*library_, fetchAssetCollections(_))
      .WillOnce([&](const std::vector<Ref<NSString>>& identifiers) {
        for (const auto& identifier : identifiers) asked.push_back(identifier->UTF8String());
        return std::vector<Ref<PHAssetCollection>>{};
      });
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(asked, ElementsAre("M1"));
}

TEST_F(MemoryDeletionTest, DemoModeOnlyLogs) {
  // The memory has to be found, since the demo line is not written for an unknown one.
  libraryHolds({"M1"});
  setDefaults({{"VantrellTopShelfFavoritesDemoMode", true}});
  EXPECT_CALL(*library_, applyChanges(_, _)).Times(0);
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(
      logLines(),
      ElementsAre(
          "info: [VantrellTopShelfExtension] Requested to delete memory with identifier: M1. "
          "Demo mode prevents the actual rejection to fall through."));
}

TEST_F(MemoryDeletionTest, DemoModeIsReadAtEachDeletion) {
  libraryHolds({"M1"});
  libraryAnswers(true);
  // Both deletions use the manager created in SetUp, so a setting read once at creation would fail
  // the second half.
  setDefaults({{"VantrellTopShelfFavoritesDemoMode", true}});
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(changes_, IsEmpty());
  setDefaults({{"VantrellTopShelfFavoritesDemoMode", false}});
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(changes_, ElementsAre("M1 rejected"));
}

TEST_F(MemoryDeletionTest, AnAppliedChangeIsTheTriggerThenTheInfoResult) {
  libraryHolds({"M1"});
  libraryAnswers(true);
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(changes_, ElementsAre("M1 rejected"));
  EXPECT_THAT(logLines(),
              ElementsAre(kTrigger,
                          "info: [VantrellTopShelfExtension] Did delete memory with identifier: M1 "
                          "success: 1 error: (null)"));
}

TEST_F(MemoryDeletionTest, ARefusedChangeIsTheTriggerThenTheErrorResult) {
  libraryHolds({"M1"});
  // Compared with the applied case, the result moves from info to error and "success: 1" becomes
  // "success: 0"; the trigger line stays the same because it is written before the outcome is
  // known.
  libraryAnswers(false, "refused by policy");
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(logLines(),
              ElementsAre(kTrigger,
                          "error: [VantrellTopShelfExtension] Did delete memory with identifier: "
                          "M1 success: 0 error: refused by policy"));
}

TEST_F(MemoryDeletionTest, OnlyTheFirstCollectionFoundIsRejected) {
  // The lookup may return more than was asked for; a loop over the collections would record a
  // second entry, "M1-copy rejected".
  libraryHolds({"M1", "M1-copy"});
  libraryAnswers(true);
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(changes_, ElementsAre("M1 rejected"));
}

TEST_F(MemoryDeletionTest, LinesNameTheIdentifierAsTheCallerGaveIt) {
  // The collection the library found carries another identifier; the change is made on it, but
  // the lines name what the caller asked for.
  libraryHolds({"stored-identifier"});
  libraryAnswers(true);
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(changes_, ElementsAre("stored-identifier rejected"));
  EXPECT_THAT(logLines(),
              ElementsAre(kTrigger,
                          "info: [VantrellTopShelfExtension] Did delete memory with identifier: M1 "
                          "success: 1 error: (null)"));
}

TEST_F(MemoryDeletionTest, LinesAreWrittenOnlyWhenTheirLevelIsOn) {
  libraryHolds({"M1"});
  libraryAnswers(true);
  // The successful result is an info line and disappears, while the trigger line at the default
  // level remains.
  log_->setEnabled(LogLevel::Info, false);
  manager_->deleteMemoryWithIdentifier(S("M1"));
  EXPECT_THAT(logLines(), ElementsAre(kTrigger));
}

}  // namespace
