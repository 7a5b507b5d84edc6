// The real extension host with --alert host: the alert goes out as a line before the action's
// answer, and its answer comes back as the next line of input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kLoad = "{\"request\":\"loadTopShelfContent\"}";
constexpr const char* kRemoved =
    "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}";
// Declining the alert still counts as success. The null contentChange is what tells the reader
// that nothing was removed.
constexpr const char* kKept = "{\"result\":{\"success\":true,\"contentChange\":null}}";
constexpr const char* kCanceled = "default: Custom action response received: User canceled\n";

// Names M1 both as the item and in its user info. The tests then look at the rejected column of M1
// to see whether the deletion took place.
const std::string kDelete =
    "{\"request\":\"performCustomAction\",\"url\":\"VantrellDeleteMemoryActionURLString\","
    "\"actionUserInfo\":{},"
    "\"itemIdentifier\":\"M1\",\"itemUserInfo\":{\"VantrellMemoryIdentifierKey\":\"M1\"}}";

const std::string kEnglishAlert =
    "{\"alert\":{\"header\":\"Delete This Memory?\",\"message\":\"The memory will no longer be "
    "suggested. Its "
    "photos stay in your "
    "library.\",\"defaultButton\":\"Delete\",\"alternateButton\":\"Cancel\",\"otherButton\":null}}";

// Each test gets its own folder with a library of two memories, and starts the host executable
// against it as a child process.
class HostAlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = temp_ / "library.sqlite";
    // Both memories are in the feed, M1 first, so a load answer starts with M1 as long as it has
    // not been rejected.
    Sql(library_,
        kLibraryTablesSql +
            "INSERT INTO library VALUES ('cloud_photo_library_enabled', '1');"
            "INSERT INTO assets (local_identifier) VALUES ('A1'), ('A2');"
            "INSERT INTO memories (local_identifier, title, key_asset) VALUES ('M1', 'one', 'A1'),"
            "  ('M2', 'two', 'A2');"
            "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2');");
    // LC_ALL and LC_MESSAGES take precedence over LANG under POSIX, so they carry no value here
    // and LANG decides the language. HOME points into the temporary folder to keep the run apart
    // from the user's own files.
    options_.environment = {{"LC_ALL", std::nullopt},
                            {"LC_MESSAGES", std::nullopt},
                            {"LANG", "en_US.UTF-8"},
                            {"HOME", temp_.path()}};
  }
  std::vector<std::string> arguments() const {
    return {EXTENSION_EXECUTABLE,     "--photo-library", library_, "--defaults",
            temp_ / "defaults.plist", "--alert",         "host"};
  }
  // Returns the query's text with its line end, so callers compare with "0\n" or "1\n". Call it
  // after the host has exited, when its writes are done.
  std::string rejected() const {
    return Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M1'");
  }

  TemporaryFolder temp_;
  std::string library_;
  ProcessOptions options_;
};

TEST_F(HostAlertTest, TheAlertLineCarriesTheStringTablesTexts) {
  const std::pair<const char*, std::string> cases[] = {
      {"en_US.UTF-8", kEnglishAlert},
      {"de_DE.UTF-8",
       "{\"alert\":{\"header\":\"Diesen Rückblick löschen?\",\"message\":\"Der Rückblick wird "
       "nicht mehr vorgeschlagen. "
       "Seine Fotos bleiben in deiner "
       "Mediathek.\",\"defaultButton\":\"Löschen\",\"alternateButton\":\"Abbrechen\","
       "\"otherButton\":null}}"},
  };
  // The language is set before the child starts, so each one needs a new host. Closing the input
  // without a response leaves M1 unrejected, and the next language can use the same library.
  for (const auto& [language, alert] : cases) {
    SCOPED_TRACE(language);
    options_.environment["LANG"] = language;
    ChildProcess host(arguments(), options_);
    EXPECT_EQ(host.ask(kDelete), alert);
    host.closeInput();
    EXPECT_EQ(host.readLine(30s), kKept);
    EXPECT_EQ(host.wait(30s), 0);
  }
}

TEST_F(HostAlertTest, EachResponseIsTheButtonsWord) {
  const struct {
    const char* response;
    bool deletes;
  } cases[] = {{"default", true}, {"alternate", false}, {"other", false}, {"cancel", false}};
  // Of the four words only "default" deletes. The other three give the same answer and the same
  // log line, so the log does not tell which of them was sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    // The "default" case leaves M1 rejected, so the column is reset before each case.
    Sql(library_, "UPDATE memories SET rejected = 0");
    ChildProcess host(arguments(), options_);
    // Asserted, not expected: without a waiting alert, the response sent next would be read as an
    // ordinary request.
    ASSERT_EQ(host.ask(kDelete), kEnglishAlert);
    EXPECT_EQ(host.ask("{\"alertResponse\":\"" + std::string(c.response) + "\"}"),
              c.deletes ? kRemoved : kKept);
    host.closeInput();
    EXPECT_EQ(host.wait(30s), 0);
    EXPECT_EQ(rejected(), c.deletes ? "1\n" : "0\n");
    if (c.deletes) {
      EXPECT_THAT(
          host.errorText(),
          HasSubstr("default: Custom action response received: User selected default response\n"));
    } else {
      EXPECT_THAT(host.errorText(), HasSubstr(kCanceled));
    }
  }
}

TEST_F(HostAlertTest, BlankLinesAreSkippedWhileTheAlertWaits) {
  ChildProcess host(arguments(), options_);
  ASSERT_EQ(host.ask(kDelete), kEnglishAlert);
  // Two blank lines, one empty and one of spaces with a CR. Neither gets an answer nor counts as
  // the response, so the next line still answers the alert. Its extra "note" member is ignored.
  host.write("\n  \r\n");
  EXPECT_EQ(host.ask("{\"alertResponse\":\"default\",\"note\":1}"), kRemoved);
  host.closeInput();
  EXPECT_EQ(host.wait(30s), 0);
  EXPECT_EQ(rejected(), "1\n");
}

TEST_F(HostAlertTest, TheEndOfInputLeavesTheAlertUnanswered) {
  ChildProcess host(arguments(), options_);
  ASSERT_EQ(host.ask(kDelete), kEnglishAlert);
  // The end of input counts as a cancellation: the action still gets its answer, then the host
  // writes nothing more and exits with status 0.
  host.closeInput();
  EXPECT_EQ(host.readLine(30s), kKept);
  EXPECT_EQ(host.readLine(5s), std::nullopt);
  EXPECT_EQ(host.wait(30s), 0);
  EXPECT_THAT(host.errorText(), HasSubstr(kCanceled));
  EXPECT_EQ(rejected(), "0\n");
}

TEST_F(HostAlertTest, AnotherLineLeavesTheAlertUnansweredAndIsServedNext) {
  // Each line is paired with the start of its own answer. "yes" is not a known response word. In
  // the third case the word is valid, but 1e999 overflows a double, so the line as a whole is not
  // accepted.
  const std::pair<std::string, std::string> cases[] = {
      {kLoad, "{\"content\":{\"style\":\"actionsPhotos\",\"items\":[{\"identifier\":\"M1\""},
      {"{\"alertResponse\":\"yes\"}", "{\"error\":"},
      {"{\"alertResponse\":\"default\",\"x\":1e999}", "{\"error\":"},
      {"not json", "{\"error\":"},
  };
  for (const auto& [line, answer] : cases) {
    SCOPED_TRACE(line);
    ChildProcess host(arguments(), options_);
    ASSERT_EQ(host.ask(kDelete), kEnglishAlert);
    // Two answers follow from one line: first the canceled deletion, then the answer to the line
    // itself. The line is kept and served as a request, so its answer must be read separately.
    EXPECT_EQ(host.ask(line), kKept);
    std::optional<std::string> next = host.readLine(30s);
    ASSERT_TRUE(next);
    // Compares just the prefix, as the rest of the content or the error wording is not what is
    // tested. For the load request, M1 coming first also shows that it was not deleted.
    EXPECT_EQ(next->substr(0, answer.size()), answer);
    // The host goes on serving, and the next alert is answered as usual.
    ASSERT_EQ(host.ask(kDelete), kEnglishAlert);
    EXPECT_EQ(host.ask("{\"alertResponse\":\"default\"}"), kRemoved);
    host.closeInput();
    EXPECT_EQ(host.wait(30s), 0);
    EXPECT_THAT(host.errorText(), HasSubstr(kCanceled));
    // The second alert was accepted and rejected M1, so the next case needs the column back at 0.
    Sql(library_, "UPDATE memories SET rejected = 0");
  }
}

TEST_F(HostAlertTest, HelpNamesTheHostMode) {
  // No library or alert mode is passed: --help alone must print to standard output and exit with
  // 0.
  ProcessResult result = RunProcess({EXTENSION_EXECUTABLE, "--help"}, options_);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, HasSubstr("|unavailable|host]"));
  EXPECT_THAT(result.out, HasSubstr("host writes {\"alert\":{...}}"));
}

}  // namespace
