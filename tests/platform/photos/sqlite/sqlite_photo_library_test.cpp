// The SQLite photo library and its download thread, on real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/memories_feed.h"
#include "platform/photos/sqlite/sqlite_photo_library.h"
#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/scoped_locale.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Each test gets a library file of its own. The tests change and inspect it by its path, apart
// from library_, so they see what was really written and can play another program at work on the
// same file.
class SQLitePhotoLibraryTest : public ::testing::Test {
 protected:
  // Opening belongs here and not in a constructor, because the ASSERT macros return from the
  // function and constructors can't use them. The file doesn't exist yet, so this also creates it.
  void SetUp() override {
    path_ = (temp_ / "library.sqlite");
    std::string error;
    library_ = SQLitePhotoLibrary::open(path_, &error);
    ASSERT_NE(library_, nullptr) << error;
  }
  // Flattens a feed read into strings of entry, memory and key asset, such as "3:M1:A1", with "-"
  // where a memory has no key asset. The order is the library's own, so the tests can compare it
  // directly.
  std::vector<std::string> feed(NSUInteger maxCount, bool onlyFavorites) {
    std::vector<std::string> out;
    for (const PHFeedMemory& memory : library_->memoriesForFeed(maxCount, onlyFavorites)) {
      out.push_back(std::to_string(memory.entry) + ":" +
                    memory.collection->localIdentifier()->UTF8String() + ":" +
                    (memory.keyAsset ? memory.keyAsset->localIdentifier()->UTF8String() : "-"));
    }
    return out;
  }
  // Makes a new asset and request at each call without looking for a row, so tests can ask for
  // assets the library doesn't hold. Two requests for the same asset have nothing in common but
  // its identifier.
  Ref<PHResourceDownloadRequest> request(const char* asset) {
    return PHResourceDownloadRequest::initWithAsset(std::make_shared<PHAsset>(S(asset), library_),
                                                    2);
  }

  TemporaryFolder temp_;
  std::string path_;
  // Declared last and therefore destroyed first, so the library is let go before the folder its
  // file lies in.
  Ref<SQLitePhotoLibrary> library_;
};

TEST_F(SQLitePhotoLibraryTest, AMissingFileIsCreatedWithTheTablesInWALMode) {
  // WAL mode is stored in the database file, so a query from outside the library sees it too.
  EXPECT_EQ(Query(path_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Query(path_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "assets\nfeed\nimported_files\nimported_memories\nlibrary\nmemories\n");
  // Writes each column as name, type, NOT NULL flag, default and place in the primary key:
  // "on_device INTEGER 1 1 0" may not be NULL, defaults to 1 and is no key. The coalesce is needed
  // because joining a NULL default would make the whole text NULL, and group_concat would drop the
  // column. The quotes are there because NOTNULL is also an SQL operator.
  EXPECT_EQ(Query(path_,
                  "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                  "coalesce(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('assets')"),
            "local_identifier TEXT 0 - 1, on_device INTEGER 1 1 0, resource_info TEXT 0 '{}' 0, "
            "download_error TEXT 0 - 0, resource_path TEXT 0 - 0, thumbnail_path TEXT 0 - 0, "
            "resource_url TEXT 0 - 0, resource_size INTEGER 0 - 0, resource_sha256 TEXT 0 - 0\n");
  EXPECT_EQ(
      Query(path_,
            "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
            "coalesce(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('memories')"),
      "local_identifier TEXT 0 - 1, title TEXT 0 - 0, date_text TEXT 0 - 0, key_asset TEXT 0 - 0, "
      "favorite INTEGER 1 0 0, rejected INTEGER 1 0 0, start_date TEXT 0 - 0, end_date TEXT 0 - "
      "0\n");
  // The last number is the place in the key, so entry and position together name a row: two
  // memories can't share a position in one entry.
  EXPECT_EQ(
      Query(path_,
            "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, ', ') "
            "FROM pragma_table_info('feed')"),
      "entry INTEGER 1 1, position INTEGER 1 2, memory TEXT 1 0\n");
}

TEST(SQLitePhotoLibraryFileTest, AHandMadeFileWithJustTheTablesIsALibrary) {
  TemporaryFolder temp;
  std::string path = (temp / "hand-made.sqlite");
  // Fills the tables before the library is opened, so opening has to add what they lack without
  // losing these rows.
  Sql(path, kLibraryTablesSql +
                "INSERT INTO library VALUES ('cloud_photo_library_enabled', '1');"
                "INSERT INTO assets (local_identifier) VALUES ('A1');"
                "INSERT INTO memories (local_identifier, key_asset) VALUES ('M1', 'A1');"
                "INSERT INTO feed VALUES (0, 0, 'M1');");
  std::string error;
  auto library = SQLitePhotoLibrary::open(path, &error);
  ASSERT_NE(library, nullptr) << error;
  EXPECT_TRUE(library->isCloudPhotoLibraryEnabled());
  EXPECT_EQ(library->memoriesForFeed(10, false).size(), 1u);
  // The feed's index is added to a library that lacks it.
  EXPECT_EQ(Query(path,
                  "SELECT sql FROM sqlite_schema "
                  "WHERE type = 'index' AND name = 'feed_order'"),
            "CREATE INDEX feed_order ON feed (entry, position, memory)\n");
  // The newer columns are added with their defaults.
  EXPECT_EQ(
      Query(path,
            "SELECT thumbnail_path, resource_url, start_date, end_date FROM assets, memories"),
      "NULL|NULL|NULL|NULL\n");
}

// A file made elsewhere with an index of the feed's name that does not serve the feed's read.
TEST(SQLitePhotoLibraryFileTest, AnIndexOfTheFeedsNameThatCannotServeItLeavesThePlainRead) {
  TemporaryFolder temp;
  std::string path = (temp / "other-index.sqlite");
  // This partial index holds neither of the two rows and lacks the columns of the feed's order. A
  // read tied to it by name would fail or miss them. M2 is inserted before M1, so the right order
  // has to come from sorting by position.
  Sql(path, kLibraryTablesSql +
                "CREATE INDEX feed_order ON feed (memory) WHERE memory = 'none';"
                "INSERT INTO memories (local_identifier) VALUES ('M1'), ('M2');"
                "INSERT INTO feed VALUES (0, 1, 'M2'), (0, 0, 'M1');");
  std::string error;
  auto library = SQLitePhotoLibrary::open(path, &error);
  ASSERT_NE(library, nullptr) << error;
  std::vector<std::string> order;
  for (const PHFeedMemory& memory : library->memoriesForFeed(10, false)) {
    order.push_back(memory.collection->localIdentifier()->UTF8String());
  }
  EXPECT_THAT(order, ElementsAre("M1", "M2"));
}

TEST(SQLitePhotoLibraryFileTest, WhatIsNoLibraryIsRefusedWithAReason) {
  TemporaryFolder temp;
  std::string error;
  // A folder exists under this path but can't be opened as a database file.
  EXPECT_EQ(SQLitePhotoLibrary::open(temp.path(), &error), nullptr);
  EXPECT_FALSE(error.empty());
  std::string notDatabase = (temp / "notes.txt");
  {
    // The file is closed, and so flushed, before the library reads it.
    std::FILE* file = std::fopen(notDatabase.c_str(), "w");
    std::fputs("these are no tables, just some words that fill more than a header would", file);
    std::fclose(file);
  }
  // Cleared before each further attempt, so a reason left from the one before can't pass for a new
  // one.
  error.clear();
  EXPECT_EQ(SQLitePhotoLibrary::open(notDatabase, &error), nullptr);
  EXPECT_THAT(error, ::testing::HasSubstr("not a database"));
  error.clear();
  // SQLite creates a missing file but not the folder it should lie in.
  EXPECT_EQ(SQLitePhotoLibrary::open((temp / "missing-folder/library.sqlite"), &error), nullptr);
  EXPECT_FALSE(error.empty());
  // The reason is the statement that failed, not whatever SQLite said last.
  std::string view = (temp / "view.sqlite");
  // The view holds the name of a table the library needs. Opening fails when it tries to add the
  // newer columns to it, and the text expected below is SQLite's message for that step.
  Sql(view,
      "CREATE TABLE library (key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE assets (local_identifier TEXT PRIMARY KEY, on_device INTEGER, resource_info "
      "TEXT);"
      "CREATE TABLE feed (entry INTEGER, position INTEGER, memory TEXT);"
      "CREATE VIEW memories AS SELECT 'M1' AS local_identifier;");
  error.clear();
  EXPECT_EQ(SQLitePhotoLibrary::open(view, &error), nullptr);
  EXPECT_EQ(error, "Cannot add a column to a view");
}

TEST_F(SQLitePhotoLibraryTest, TheCloudLibraryIsOnOnlyForTheValueOne) {
  // The cases run on one library in this order. Each insert replaces the row of the same key, so a
  // case leaves nothing behind for the next. The value is compared as a whole text: a number 1
  // matches, but ' 1' doesn't, though it would parse as one.
  struct {
    const char* sql;
    bool enabled;
  } cases[] = {
      {"DELETE FROM library", false},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', '1')", true},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', 1)", true},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', '0')", false},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', 'yes')", false},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', ' 1')", false},
      {"INSERT OR REPLACE INTO library VALUES ('cloud_photo_library_enabled', NULL)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Sql(path_, c.sql);
    // Read at each call: a change made by someone else shows at once.
    EXPECT_EQ(library_->isCloudPhotoLibraryEnabled(), c.enabled);
  }
}

TEST_F(SQLitePhotoLibraryTest, TheFeedFollowsEntriesThenPositions) {
  Sql(path_,
      "INSERT INTO assets (local_identifier) VALUES ('A1'), ('A2'), ('A3');"
      "INSERT INTO memories (local_identifier, key_asset, favorite, rejected) VALUES"
      "  ('M1', 'A1', 1, 0), ('M2', 'A2', 0, 0), ('M3', 'A3', 1, 1), ('M4', NULL, 1, 0), ('M5', "
      "'gone', 0, 0);"
      // Inserted out of order on purpose.
      "INSERT INTO feed VALUES (7, 2, 'M1'), (3, 5, 'M2'), (3, 1, 'M1'), (7, 0, 'M3'), (7, 1, "
      "'M4'),"
      "  (9, 0, 'M5'), (9, 4, 'M2');");
  // M3 is missing because it is rejected, favorite or not. M5 stays although its key asset 'gone'
  // has no row, and shows "-" just like M4, which names none. M1 stands in two entries and is
  // given twice.
  EXPECT_THAT(feed(10, false),
              ElementsAre("3:M1:A1", "3:M2:A2", "7:M4:-", "7:M1:A1", "9:M5:-", "9:M2:A2"));
  EXPECT_THAT(feed(10, true), ElementsAre("3:M1:A1", "7:M4:-", "7:M1:A1"));
  // The maximum counts every memory, repeats included.
  EXPECT_THAT(feed(3, false), ElementsAre("3:M1:A1", "3:M2:A2", "7:M4:-"));
  EXPECT_THAT(feed(0, false), IsEmpty());
}

TEST_F(SQLitePhotoLibraryTest, TheFeedCarriesTheMemoryTexts) {
  Sql(path_,
      "INSERT INTO memories (local_identifier, title, date_text) VALUES ('M1', 'Sommer', '2024'), "
      "('M2', NULL, NULL);"
      "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2');");
  auto memories = library_->memoriesForFeed(10, false);
  ASSERT_EQ(memories.size(), 2u);
  EXPECT_EQ(memories[0].localizedTitle->UTF8String(), "Sommer");
  EXPECT_EQ(memories[0].localizedDateText->UTF8String(), "2024");
  // NULL comes back as a null reference and not as an empty string, so a caller can tell a missing
  // title from an empty one.
  EXPECT_EQ(memories[1].localizedTitle, nullptr);
  EXPECT_EQ(memories[1].localizedDateText, nullptr);
}

TEST_F(SQLitePhotoLibraryTest, AMemoryWithoutADateTextHasOneMadeFromItsDates) {
  // Has to be in force when the feed is read, as the month name and the order of day, month and
  // year follow the locale.
  ScopedLocale scoped(EnvironmentChanges{{"LC_ALL", std::string("de_DE.UTF-8")}});
  Sql(path_,
      "INSERT INTO memories (local_identifier, date_text, start_date, end_date) VALUES "
      "('M1', NULL, '2024-07-14T09:00:00', '2024-07-14T18:00:00'), "
      "('M2', 'Kept', '2024-07-14T09:00:00', '2024-07-14T18:00:00'), "
      "('M3', NULL, '2024-07-14', NULL);"
      "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2'), (0, 2, 'M3');");
  auto memories = library_->memoriesForFeed(10, false);
  ASSERT_EQ(memories.size(), 3u);
  // M1 starts and ends on one day, which gives a single date. A stored text wins over the dates,
  // as M2 shows. M3 has a start but no end, and then no text is made.
  EXPECT_EQ(memories[0].localizedDateText->UTF8String(), "14. Juli 2024");
  EXPECT_EQ(memories[1].localizedDateText->UTF8String(), "Kept");
  EXPECT_EQ(memories[2].localizedDateText, nullptr);
}

TEST_F(SQLitePhotoLibraryTest, TheLibraryFeedGroupsMemoriesIntoEntries) {
  Sql(path_,
      "INSERT INTO memories (local_identifier) VALUES ('M1'), ('M2'), ('M3');"
      "INSERT INTO feed VALUES (1, 0, 'M1'), (1, 1, 'M2'), (2, 0, 'M3'), (2, 1, 'M1');");
  auto manager = PXMemoriesFeedWidgetDataSourceManager::initWithPhotoLibrary(library_);
  // Three of the four feed rows fit. Entry 1 takes two of them, so entry 2 gets M3 and loses M1.
  manager->setMaxCount(3);
  // Setting the count reads nothing into the data source: it stays empty until generating has
  // started.
  EXPECT_TRUE(manager->dataSource()->entries().empty());
  manager->startGeneratingMemories();
  manager->generateAdditionalEntriesIfPossible();
  // Looks at the outcome of both calls together, without tying either entry to one of them.
  std::vector<std::vector<std::string>> entries;
  for (const auto& entry : manager->dataSource()->entries()) {
    entries.emplace_back();
    for (const auto& memory : entry->memories())
      entries.back().push_back(memory->assetCollection()->localIdentifier()->UTF8String());
  }
  EXPECT_THAT(entries, ElementsAre(ElementsAre("M1", "M2"), ElementsAre("M3")));
}

// Each read gives the texts the rows hold at that moment, however they changed since the read
// before: in place, to or from NULL, moved to another row, or to bytes that are no UTF-8.
TEST_F(SQLitePhotoLibraryTest, EachFeedReadGivesTheTextsTheRowsHoldThen) {
  Sql(path_,
      "INSERT INTO assets (local_identifier, resource_info) VALUES"
      "  ('A1', '{}'), ('A2', '{\"n\":2}');"
      "INSERT INTO memories (local_identifier, title, date_text, key_asset) VALUES"
      "  ('M1', 'Sommer', '2024', 'A1'), ('M2', 'Winter', NULL, 'A2');"
      "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2');");
  // Gives the feed as one line of "memory|title|date|asset|info;" with "-" for what is null. The
  // snapshot covers the feed read and the download checks, so the info in a line belongs to the
  // same state of the file as its texts.
  auto render = [&] {
    auto text = [](const Ref<NSString>& s) { return s ? s->UTF8String() : std::string("-"); };
    std::string out;
    SQLitePhotoLibrary::ReadSnapshot snapshot(*library_);
    for (const PHFeedMemory& memory : library_->memoriesForFeed(10, false)) {
      // Declared inside the loop so that it starts empty for each memory. Otherwise a memory
      // without a key asset would show the info of the one before.
      id info;
      if (memory.keyAsset) {
        PHResourceDownloadRequest check(memory.keyAsset, 2);
        library_->isDownloadingRequired(check, *PHResourceDownloadRequestOptions::init(), &info);
      }
      out += text(memory.collection->localIdentifier()) + "|" + text(memory.localizedTitle) + "|" +
             text(memory.localizedDateText) + "|" +
             (memory.keyAsset ? text(memory.keyAsset->localIdentifier()) : "-") + "|" +
             text(As<NSString>(info)) + ";";
    }
    return out;
  };
  // 'Sommes' is as long as 'Sommer', so a comparison by length would miss the change. 2 - position
  // turns 0 into 2 and leaves 1 alone, which puts M2 first without two rows meeting on one
  // position, as 1 - position would. X'57FF' is a W and a byte that can't occur in UTF-8. That
  // byte is read as U+FFFD, which is EF BF BD in the expected text.
  struct {
    const char* change;
    const char* want;
  } steps[] = {
      {"", "M1|Sommer|2024|A1|{};M2|Winter|-|A2|{\"n\":2};"},
      {"", "M1|Sommer|2024|A1|{};M2|Winter|-|A2|{\"n\":2};"},
      {"UPDATE memories SET title = 'Sommes', date_text = NULL WHERE local_identifier = 'M1';"
       "UPDATE memories SET date_text = '2025' WHERE local_identifier = 'M2';",
       "M1|Sommes|-|A1|{};M2|Winter|2025|A2|{\"n\":2};"},
      {"UPDATE feed SET position = 2 - position;",
       "M2|Winter|2025|A2|{\"n\":2};M1|Sommes|-|A1|{};"},
      {"UPDATE assets SET resource_info = '{\"n\":3}' WHERE local_identifier = 'A2';"
       "UPDATE memories SET key_asset = NULL WHERE local_identifier = 'M1';",
       "M2|Winter|2025|A2|{\"n\":3};M1|Sommes|-|-|-;"},
      {"UPDATE memories SET title = CAST(X'57FF' AS TEXT) WHERE local_identifier = 'M2';",
       "M2|W\xEF\xBF\xBD|2025|A2|{\"n\":3};M1|Sommes|-|-|-;"},
      {"", "M2|W\xEF\xBF\xBD|2025|A2|{\"n\":3};M1|Sommes|-|-|-;"},
      {"DELETE FROM feed WHERE memory = 'M2';", "M1|Sommes|-|-|-;"},
  };
  // The steps build on each other: each change applies to the rows the earlier ones left, so they
  // can't be reordered or run singly. An empty change reads the same rows once more and must give
  // the same text.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    if (*step.change) Sql(path_, step.change);
    EXPECT_EQ(render(), step.want);
  }
}

// The same answers from a query of their own and, in a snapshot, from the states the feed's read
// brought along.
TEST_F(SQLitePhotoLibraryTest, TheDownloadCheckReadsTheAsset) {
  // Crosses on_device with a present and a NULL resource_info. M5 names an asset without a row.
  // X'626164FF' is "bad" followed by a byte that is no UTF-8.
  Sql(path_,
      "INSERT INTO assets (local_identifier, on_device, resource_info) VALUES"
      "  ('local', 1, '{\"size\":1}'), ('remote', 0, '{}'), ('no-info', 1, NULL), "
      "('remote-no-info', 0, NULL);"
      "INSERT INTO memories (local_identifier, key_asset) VALUES ('M1', 'local'), ('M2', "
      "'remote'), ('M3', 'no-info'),"
      "  ('M4', 'remote-no-info'), ('M5', 'unknown');"
      "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2'), (0, 2, 'M3'), (0, 3, 'M4'), (0, 4, "
      "'M5');"
      // An identifier that is no UTF-8: the string holds U+FFFD, which names no row.
      "INSERT INTO assets (local_identifier, on_device) VALUES (CAST(X'626164FF' AS TEXT), 1);"
      "INSERT INTO memories (local_identifier, key_asset) VALUES ('M6', CAST(X'626164FF' AS TEXT));"
      "INSERT INTO feed VALUES (0, 5, 'M6');");
  // An asset the library doesn't know counts as one to download and leaves the slot empty. For the
  // last case the string ends in EF BF BD where the row has FF, so it is unknown too, even though
  // a row looks much like it.
  struct {
    const char* asset;
    bool required;
    const char* info;  // null: the slot stays empty
  } cases[] = {{"local", false, "{\"size\":1}"}, {"remote", true, "{}"},
               {"no-info", false, nullptr},      {"remote-no-info", true, nullptr},
               {"unknown", true, nullptr},       {"bad\xEF\xBF\xBD", true, nullptr}};
  // Runs twice over the same cases, so both ways of answering are held to one table. The ASSERT in
  // it leaves just the lambda, and the test goes on.
  auto check = [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.asset);
      id info;
      EXPECT_EQ(request(c.asset)->isDownloadingRequiredForOptions(
                    PHResourceDownloadRequestOptions::init(), &info),
                c.required);
      if (c.info) {
        ASSERT_NE(As<NSString>(info), nullptr);
        EXPECT_EQ(As<NSString>(info)->UTF8String(), c.info);
      } else {
        EXPECT_EQ(info, nullptr);
      }
    }
  };
  check();
  // Has to be open before the feed is read and stay open through the second check, since the
  // states the feed brings along belong to this snapshot. The feed also lists M5 and M6, whose key
  // assets can't be found.
  SQLitePhotoLibrary::ReadSnapshot snapshot(*library_);
  EXPECT_EQ(feed(10, false).size(), 6u);
  SCOPED_TRACE("in a snapshot, after the feed");
  check();
}

TEST_F(SQLitePhotoLibraryTest, ADownloadTakesItsTimeThenPutsTheResourcesOnTheDevice) {
  Sql(path_,
      "INSERT INTO library VALUES ('download_delay_ms', '150');"
      "INSERT INTO assets (local_identifier, on_device, resource_info) VALUES ('A1', 0, NULL);");
  std::atomic<int> calls{0};
  std::thread::id handlerThread;
  bool succeeded = false;
  Ref<NSError> failure;
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  Ref<PHResourceDownloadRequest> download = request("A1");
  // Watches the request without keeping it alive. The handler captures this weak pointer by value,
  // because a shared one would itself hold the request and prove nothing.
  std::weak_ptr<PHResourceDownloadRequest> kept = download;
  download->downloadRequiredResourcesWithOptions(
      PHResourceDownloadRequestOptions::init(),
      [&, kept](bool success, bool, Ref<NSDictionary>, Ref<NSError> error) {
        took = std::chrono::steady_clock::now() - started;
        handlerThread = std::this_thread::get_id();
        succeeded = success;
        failure = error;
        // The service still holds the request while its handler runs.
        EXPECT_FALSE(kept.expired());
        ++calls;
      });
  // Gives up the test's own reference, so from here on the service alone can keep the request
  // alive.
  download.reset();
  EXPECT_FALSE(kept.expired());
  // The delay is still running, and nothing may be written before it ends.
  EXPECT_EQ(Query(path_, "SELECT on_device FROM assets"), "0\n");
  // The handler writes plain variables on another thread, so they may be read only after this wait
  // has returned true.
  ASSERT_TRUE(library_->waitForDownloads(10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(failure, nullptr);
  // The clock was started before the request was made, so the measured time includes the full
  // delay.
  EXPECT_GE(took, 150ms);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  // The download also fills in the resource info: NULL has become {}.
  EXPECT_EQ(Query(path_, "SELECT on_device, resource_info FROM assets"), "1|{}\n");
  // Once the handler has run, the service lets the request go.
  EXPECT_TRUE(kept.expired());
}

TEST_F(SQLitePhotoLibraryTest, ADownloadFailsWithTheAssetsError) {
  Sql(path_,
      "INSERT INTO assets (local_identifier, on_device, download_error) VALUES ('A1', 0, 'no "
      "network today');");
  std::string message;
  // Starts as true, so the check below fails if the handler doesn't run.
  bool succeeded = true;
  request("A1")->downloadRequiredResourcesWithOptions(
      nullptr, [&](bool success, bool, Ref<NSDictionary>, Ref<NSError> error) {
        succeeded = success;
        message = description(error);
      });
  ASSERT_TRUE(library_->waitForDownloads(10s));
  EXPECT_FALSE(succeeded);
  EXPECT_EQ(message, "no network today");
  // A failed download leaves the asset off the device, so it can be asked for again.
  EXPECT_EQ(Query(path_, "SELECT on_device FROM assets"), "0\n");
}

TEST_F(SQLitePhotoLibraryTest, DownloadsRunOnTheirOwnClocks) {
  // A long download does not hold back a short one that started after it.
  Sql(path_, "INSERT INTO assets (local_identifier, on_device) VALUES ('slow', 0), ('fast', 0);");
  std::mutex mutex;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    // The name is captured by value: it is a parameter of record, and a reference to it would
    // dangle once record has returned.
    return [&, name](bool, bool, Ref<NSDictionary>, Ref<NSError>) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(name);
    };
  };
  // The delay is taken when a download is asked for. slow keeps its 400 ms although the value is
  // set to 0 before fast is asked for, and fast finishes first.
  Sql(path_, "INSERT OR REPLACE INTO library VALUES ('download_delay_ms', '400')");
  request("slow")->downloadRequiredResourcesWithOptions(nullptr, record("slow"));
  Sql(path_, "INSERT OR REPLACE INTO library VALUES ('download_delay_ms', '0')");
  request("fast")->downloadRequiredResourcesWithOptions(nullptr, record("fast"));
  ASSERT_TRUE(library_->waitForDownloads(10s));
  EXPECT_THAT(order, ElementsAre("fast", "slow"));
}

TEST_F(SQLitePhotoLibraryTest, WaitingIsBoundedAndUnfinishedDownloadsEndWithTheLibrary) {
  // A delay of a minute can't run out during the test, so the wait has to give up by itself.
  Sql(path_,
      "INSERT INTO library VALUES ('download_delay_ms', '60000');"
      "INSERT INTO assets (local_identifier, on_device) VALUES ('A1', 0);");
  std::atomic<int> calls{0};
  request("A1")->downloadRequiredResourcesWithOptions(
      nullptr, [&](bool, bool, Ref<NSDictionary>, Ref<NSError>) { ++calls; });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(library_->waitForDownloads(100ms));
  // Far more than the 100 ms asked for, so a busy machine doesn't fail the test, but far less than
  // the download's minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Ends the pending download without calling its handler and without marking the asset. The
  // handler refers to locals of this test, so it must not run once they are gone.
  library_.reset();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(Query(path_, "SELECT on_device FROM assets"), "0\n");
}

// A download asked again while the first is queued or running joins it: one fetch, every handler
// once at its end. Past the bound a request fails at once, on the service's thread.
TEST_F(SQLitePhotoLibraryTest, ADownloadAskedAgainJoinsTheOneUnderWay) {
  // The trigger adds a row to fetches whenever on_device is written. That counts the downloads
  // really carried out, which the number of handlers can't show.
  Sql(path_,
      "INSERT INTO library VALUES ('download_delay_ms', '200');"
      "INSERT INTO assets (local_identifier, on_device) VALUES ('A1', 0);"
      "CREATE TABLE fetches (asset TEXT);"
      "CREATE TRIGGER counted AFTER UPDATE OF on_device ON assets BEGIN INSERT INTO fetches VALUES "
      "(new.local_identifier); END;");
  std::mutex mutex;
  std::vector<bool> results;
  auto record = [&](bool success, bool, Ref<NSDictionary>, Ref<NSError>) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(success);
  };
  // Three separate requests for one asset, made within the 200 ms of the first. They can be joined
  // only by the asset's identifier.
  for (int i = 0; i < 3; ++i) request("A1")->downloadRequiredResourcesWithOptions(nullptr, record);
  ASSERT_TRUE(library_->waitForDownloads(10s));
  // Three handlers have run, but the trigger has counted a single write.
  EXPECT_THAT(results, ElementsAre(true, true, true));
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM fetches"), "1\n");
}

TEST_F(SQLitePhotoLibraryTest, TheHandlersWaitingOnOneAssetAreBounded) {
  Sql(path_,
      "INSERT INTO library VALUES ('download_delay_ms', '60000');"
      "INSERT INTO assets (local_identifier, on_device) VALUES ('A1', 0), ('A2', 0);");
  std::atomic<int> waited{0};
  // Fills the asset's share exactly. With a delay of a minute no handler is called and no place
  // comes free while the test runs.
  for (std::size_t i = 0; i < photos_sqlite::DownloadService::kMaxWaitingHandlers; ++i) {
    request("A1")->downloadRequiredResourcesWithOptions(
        nullptr, [&](bool, bool, Ref<NSDictionary>, Ref<NSError>) { ++waited; });
  }
  std::mutex mutex;
  std::condition_variable refused;
  std::string message;
  std::thread::id handlerThread;
  // One request more than the bound allows. Its handler is still called, with an error that names
  // the asset, so the caller learns of the refusal.
  request("A1")->downloadRequiredResourcesWithOptions(
      nullptr, [&](bool success, bool, Ref<NSDictionary>, Ref<NSError> error) {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(success);
        message = description(error);
        handlerThread = std::this_thread::get_id();
        refused.notify_all();
      });
  // Another asset has a bound of its own.
  request("A2")->downloadRequiredResourcesWithOptions(
      nullptr, [&](bool, bool, Ref<NSDictionary>, Ref<NSError>) { ++waited; });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The message doubles as the signal. The refusal may come before the wait begins, and its
    // notification would then be lost, but the condition is checked first.
    ASSERT_TRUE(refused.wait_for(lock, 10s, [&] { return !message.empty(); }));
  }
  EXPECT_EQ(message, "too many downloads waiting for asset A1");
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  // Also shows that the request for A2 was accepted: its handler counts here too and would have
  // run at once if it had been refused.
  EXPECT_EQ(waited.load(), 0);
  // Destroying the library drops the waiting handlers of both assets uncalled.
  library_.reset();
  EXPECT_EQ(waited.load(), 0);
}

TEST_F(SQLitePhotoLibraryTest, AChangeRejectsTheMemoryInOneTransaction) {
  Sql(path_, "INSERT INTO memories (local_identifier) VALUES ('M1'), ('M2');");
  auto found = PHAssetCollection::fetchAssetCollectionsWithLocalIdentifiers(
      NSArray::arrayWithObjects({S("M1")}), library_->librarySpecificFetchOptions());
  auto memory = As<PHAssetCollection>(found->firstObject());
  ASSERT_NE(memory, nullptr);
  Ref<NSError> error;
  // The change request is made inside the block, as it exists only there. The call returns once
  // the change is stored, so the rows can be read straight after it.
  EXPECT_TRUE(library_->performChangesAndWait(
      [&] { PHMemoryChangeRequest::changeRequestForMemory(memory)->setRejected(true); }, &error));
  EXPECT_EQ(error, nullptr);
  // M2 shows that the update reaches the named memory alone.
  EXPECT_EQ(
      Query(path_, "SELECT local_identifier, rejected FROM memories ORDER BY local_identifier"),
      "M1|1\nM2|0\n");
  // Rejected memories are still found, and the feed leaves them out.
  EXPECT_EQ(PHAssetCollection::fetchAssetCollectionsWithLocalIdentifiers(
                NSArray::arrayWithObjects({S("M1")}), library_->librarySpecificFetchOptions())
                ->count(),
            1u);
}

TEST_F(SQLitePhotoLibraryTest, ARefusedChangeFailsWithTheLibrarysTextAndChangesNothing) {
  // The text in this row does two things: its presence refuses the change, and it becomes the
  // error's description.
  Sql(path_,
      "INSERT INTO memories (local_identifier) VALUES ('M1');"
      "INSERT INTO library VALUES ('refuse_changes', 'the library is read-only today');");
  // Built from the identifier without a fetch, which is enough to name the memory in a change.
  auto memory = std::make_shared<PHAssetCollection>(S("M1"));
  Ref<NSError> error;
  EXPECT_FALSE(library_->performChangesAndWait(
      [&] { PHMemoryChangeRequest::changeRequestForMemory(memory)->setRejected(true); }, &error));
  EXPECT_EQ(description(error), "the library is read-only today");
  EXPECT_EQ(Query(path_, "SELECT rejected FROM memories"), "0\n");
}

TEST_F(SQLitePhotoLibraryTest, AChangeToAMemoryThatIsGoneFails) {
  auto memory = std::make_shared<PHAssetCollection>(S("vanished"));
  Ref<NSError> error;
  // To SQLite an update that matches no row is a success, so the library has to notice it and
  // report the failure itself.
  EXPECT_FALSE(library_->performChangesAndWait(
      [&] { PHMemoryChangeRequest::changeRequestForMemory(memory)->setRejected(true); }, &error));
  EXPECT_EQ(description(error), "no memory with identifier vanished");
}

TEST_F(SQLitePhotoLibraryTest, ChangeRequestsExistOnlyInsideAChange) {
  auto memory = std::make_shared<PHAssetCollection>(S("M1"));
  // Outside a change the result is null and not an error, whether or not a memory is given.
  EXPECT_EQ(PHMemoryChangeRequest::changeRequestForMemory(memory), nullptr);
  EXPECT_EQ(PHMemoryChangeRequest::changeRequestForMemory(nullptr), nullptr);
}

TEST_F(SQLitePhotoLibraryTest, IdentifiersAreDataNeverSQL) {
  Sql(path_, "INSERT INTO memories (local_identifier) VALUES ('M1'), ('M2');");
  // Pasted into a statement, this would read local_identifier = 'M1' OR '1'='1' and reject both
  // memories. As a bound value it is just a name that no row has, so the change fails and both
  // stay at 0.
  auto memory = std::make_shared<PHAssetCollection>(S("M1' OR '1'='1"));
  Ref<NSError> error;
  EXPECT_FALSE(library_->performChangesAndWait(
      [&] { PHMemoryChangeRequest::changeRequestForMemory(memory)->setRejected(true); }, &error));
  EXPECT_EQ(Query(path_, "SELECT group_concat(rejected) FROM memories"), "0,0\n");
  // Here the pasted text would match all rows and turn the rest of the statement into a comment.
  EXPECT_EQ(library_->fetchAssetCollections({S("x' OR 1=1 --")}).size(), 0u);
}

TEST_F(SQLitePhotoLibraryTest,
       TheReadsOfOneSnapshotSeeTheLibraryAsItWasAtTheFirstAndLaterReadsSeeChanges) {
  Sql(path_,
      "INSERT INTO assets (local_identifier, on_device) VALUES ('A', 0);"
      "INSERT INTO memories (local_identifier, key_asset) VALUES ('M1', 'A');"
      "INSERT INTO feed VALUES (0, 0, 'M1');");
  // Makes a new request at each call, so the answer comes from the library at that moment and not
  // from an earlier request.
  auto required = [&] {
    id info;
    return request("A")->isDownloadingRequiredForOptions(PHResourceDownloadRequestOptions::init(),
                                                         &info);
  };
  {
    SQLitePhotoLibrary::ReadSnapshot snapshot(*library_);
    // This first read fixes what the snapshot sees. In WAL mode another connection can still
    // commit after it, and the reads here stay with the older state.
    EXPECT_THAT(feed(10, false), ElementsAre("0:M1:A"));
    // Another writer goes on beside the open read, and what it wrote stays out of it.
    Sql(path_,
        "UPDATE assets SET on_device = 1;"
        "INSERT INTO memories (local_identifier, key_asset) VALUES ('M2', 'A');"
        "INSERT INTO feed VALUES (0, 1, 'M2');");
    // The file already says on_device = 1, but the snapshot still holds the 0 from before, so a
    // download seems required.
    EXPECT_TRUE(required());
    EXPECT_THAT(feed(10, false), ElementsAre("0:M1:A"));
    // A snapshot inside one is the same read.
    SQLitePhotoLibrary::ReadSnapshot inner(*library_);
    // The inner snapshot is younger than the change and still doesn't show M2, because it joins
    // the outer one. It also ends first, and the outer one goes on to the end of the block.
    EXPECT_THAT(feed(10, false), ElementsAre("0:M1:A"));
  }
  // Both snapshots are closed, so this read sees the asset on the device, and the next one finds
  // M2.
  EXPECT_FALSE(required());
  EXPECT_THAT(feed(10, false), ElementsAre("0:M1:A", "0:M2:A"));
  // The read is over: the library's own changes go through again.
  Ref<NSError> error;
  Ref<PHAssetCollection> memory = library_->fetchAssetCollections({S("M1")}).at(0);
  EXPECT_TRUE(library_->performChangesAndWait(
      [&] { PHMemoryChangeRequest::changeRequestForMemory(memory)->setRejected(true); }, &error));
  // M1 has left the feed through the library's own change, which an open read could have held up.
  EXPECT_THAT(feed(10, false), ElementsAre("0:M2:A"));
}

TEST_F(SQLitePhotoLibraryTest, ReadsGoOnWhileDownloadsWrite) {
  // Content requests on one thread, downloads finishing on the service's: no lost write, no
  // failed read (and, under ThreadSanitizer, no race).
  constexpr int kAssets = 40;
  // With a delay of 1 ms the downloads finish and write while the reader is still at work.
  std::string sql = "INSERT INTO library VALUES ('download_delay_ms', '1');";
  for (int i = 0; i < kAssets; ++i) {
    sql += "INSERT INTO assets (local_identifier, on_device, resource_info) VALUES ('A" +
           std::to_string(i) + "', 0, NULL);";
    sql += "INSERT INTO memories (local_identifier, key_asset) VALUES ('M" + std::to_string(i) +
           "', 'A" + std::to_string(i) + "');";
    sql += "INSERT INTO feed VALUES (0, " + std::to_string(i) + ", 'M" + std::to_string(i) + "');";
  }
  Sql(path_, sql);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kAssets; ++i) {
    request(("A" + std::to_string(i)).c_str())
        ->downloadRequiredResourcesWithOptions(
            nullptr, [&](bool success, bool, Ref<NSDictionary>, Ref<NSError>) {
              if (success) ++succeeded;
            });
  }
  // Goes through 50 rounds of 40 checks, each round with two feed reads. The checks use the
  // library directly, as the downloads do on their own thread. Each memory has a key asset that
  // exists, so it can be dereferenced without a test.
  std::thread reader([&] {
    for (int round = 0; round < 50; ++round) {
      for (const PHFeedMemory& memory : library_->memoriesForFeed(kAssets, false)) {
        id info;
        PHResourceDownloadRequest check(memory.keyAsset, 2);
        library_->isDownloadingRequired(check, *PHResourceDownloadRequestOptions::init(), &info);
      }
      // Downloads change assets and not the feed, so the number of memories stays at 40 however
      // far they have got.
      EXPECT_EQ(library_->memoriesForFeed(kAssets, false).size(),
                static_cast<std::size_t>(kAssets));
    }
  });
  // Joined before the assertion that follows: a failed ASSERT returns at once, and destroying a
  // thread that was not joined ends the whole program.
  reader.join();
  ASSERT_TRUE(library_->waitForDownloads(30s));
  EXPECT_EQ(succeeded.load(), kAssets);
  // The handlers' count and the rows must agree. A write lost to a collision with a read would
  // show here even if its handler had reported success.
  EXPECT_EQ(
      Query(path_, "SELECT count(*) FROM assets WHERE on_device = 1 AND resource_info = '{}'"),
      std::to_string(kAssets) + "\n");
}

}  // namespace
