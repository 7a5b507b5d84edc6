// The real VantrellTopShelfExtension on SQLite libraries that the tests build.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// `title` and `context` go in as raw JSON, so callers bring the quotes; the other arguments are
// quoted here. Answers are compared as text, which makes the order of the members part of the
// expectation.
std::string Item(const std::string& memory, const std::string& title, const std::string& context,
                 const std::string& asset, const std::string& play = "Play",
                 const std::string& remove = "Delete Memory") {
  return "{\"identifier\":\"" + memory + "\",\"title\":" + title + ",\"contextTitle\":" + context +
         ",\"userInfo\":{\"VantrellMemoryIdentifierKey\":\"" + memory +
         "\"},\"playAction\":{\"type\":\"url\",\"url\":\"com.obrix.Vantrell://top-shelf__" +
         memory + "__1\",\"title\":\"" + play +
         "\"},\"displayAction\":{\"type\":\"custom\",\"url\":\"" +
         "VantrellDeleteMemoryActionURLString\",\"title\":\"" + remove +
         "\"},\"photosAssetIdentifier\":\"" + asset + "\"}";
}

// A comma goes in front of an item once something has been joined, so one item has none and an
// empty list gives "items":[].
std::string Carousel(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ",") + item;
  return "{\"content\":{\"style\":\"actionsPhotos\",\"items\":[" + joined + "]}}";
}

// Holds no line end: run() adds it, and callers that build the input themselves must do so where
// they want one.
constexpr const char* kLoad = "{\"request\":\"loadTopShelfContent\"}";
constexpr const char* kNoContent = "{\"content\":null}";

std::string DeleteRequest(const std::string& item, const std::string& memory) {
  return "{\"request\":\"performCustomAction\",\"url\":\"VantrellDeleteMemoryActionURLString\","
         "\"actionUserInfo\":{},\"itemIdentifier\":\"" +
         item + "\",\"itemUserInfo\":{\"VantrellMemoryIdentifierKey\":\"" + memory + "\"}}";
}

// Works on its own copy, so the fixture's options_ keep no input from one run to the next.
ProcessOptions WithInput(ProcessOptions options, std::string input) {
  options.input = std::move(input);
  return options;
}

// The expected answers for the rows of makeLibrary. The stored title "summer in istanbul" is shown
// in capitals, and "june 2024" becomes "June 2024".
const std::string kSummer = Item("M1", "\"SUMMER IN ISTANBUL\"", "\"June 2024\"", "A1");
const std::string kWinter = Item("M2", "\"WINTER\"", "\"December 2023\"", "A2");

// Gives each test its own folder with the paths of a library and a settings file, neither of which
// exists until the test makes it. run() feeds a whole conversation to one host and collects its
// end result; tests that must act between two requests start a ChildProcess instead.
class ExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = (temp_ / "library.sqlite");
    defaults_ = (temp_ / "defaults.plist");
    // LC_ALL outranks LC_MESSAGES and LANG, so it fixes the language whatever the machine uses.
    // HOME points into the temporary folder, and the XDG entries carry no value, so that default
    // paths do not lead to the real user's files.
    options_.environment = {{"LC_ALL", "C.UTF-8"},           {"LANG", std::nullopt},
                            {"LC_MESSAGES", std::nullopt},   {"HOME", temp_.path()},
                            {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  }
  // Two memories whose key photos are on the device, in one entry.
  void makeLibrary(const std::string& extra = "") {
    // `extra` comes last in the script, so it can change or delete the rows inserted before it.
    // The cloud_photo_library_enabled row matters: without it the host offers no content in its
    // normal mode.
    Sql(library_, kLibraryTablesSql +
                      "INSERT INTO library VALUES ('cloud_photo_library_enabled', '1');"
                      "INSERT INTO assets (local_identifier) VALUES ('A1'), ('A2');"
                      "INSERT INTO memories (local_identifier, title, date_text, key_asset) VALUES"
                      "  ('M1', 'summer in istanbul', 'june 2024', 'A1'), ('M2', 'winter', "
                      "'december 2023', 'A2');"
                      "INSERT INTO feed VALUES (0, 0, 'M1'), (0, 1, 'M2');" +
                      extra);
  }
  void removeLibrary() {
    // SQLite may keep a log and a shared-memory file beside the database. They belong to the old
    // one and must go with it; unlink simply fails for those that do not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((library_ + suffix).c_str());
  }
  std::vector<std::string> arguments(std::vector<std::string> more = {}) {
    std::vector<std::string> all = {EXTENSION_EXECUTABLE, "--photo-library", library_, "--defaults",
                                    defaults_};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // Ends every line with a newline and hands over the whole input at once. The host therefore
  // meets the end of its input after the last request, and the result covers its complete output.
  ProcessResult run(const std::vector<std::string>& lines, std::vector<std::string> more = {}) {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    return RunProcess(arguments(std::move(more)), WithInput(options_, input));
  }

  TemporaryFolder temp_;
  std::string library_;
  std::string defaults_;
  ProcessOptions options_;
};

TEST_F(ExtensionTest, BadOptionsExitWith64AndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},           {"--alert"},
      {"--alert", "loud"},   {"--log-level", "debug"},
      {"--photo-library"},   {"--photo-library", ""},
      {"--defaults"},        {"extra"},
      {"--log-level=debug"}, {"--alert=loud"}};
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.front());
    std::vector<std::string> args = {EXTENSION_EXECUTABLE};
    args.insert(args.end(), bad.begin(), bad.end());
    // A valid request waits on standard input, so the empty output below shows that bad options
    // stop the host before it serves anything.
    ProcessResult result = RunProcess(args, WithInput(options_, kLoad + std::string("\n")));
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("VantrellTopShelfExtension: "));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  }
}

TEST_F(ExtensionTest, HelpPrintsTheUsage) {
  ProcessResult result = RunProcess({EXTENSION_EXECUTABLE, "--help"}, options_);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.out, StartsWith("usage: VantrellTopShelfExtension [--photo-library PATH]"));
  EXPECT_EQ(result.err, "");
}

TEST_F(ExtensionTest, AnswersWithTheCarousel) {
  makeLibrary();
  ProcessResult result = run({kLoad});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Carousel({kSummer, kWinter}) + "\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(ExtensionTest, SpeaksTheUsersLanguage) {
  makeLibrary();
  // LC_ALL would win over LANG, so it has to go before LANG can choose the language.
  options_.environment["LC_ALL"] = std::nullopt;
  options_.environment["LANG"] = "de_DE.UTF-8";
  ProcessResult result = run({kLoad});
  // The literals are split after \xBC because a hexadecimal escape takes in every hex digit that
  // follows, and the c of "ckblick" is one. The button titles are translated, while the memory's
  // title and date stay as in the first carousel.
  EXPECT_EQ(result.out,
            Carousel({Item("M1", "\"SUMMER IN ISTANBUL\"", "\"June 2024\"", "A1", "Abspielen",
                           "R\xC3\xBC"
                           "ckblick l\xC3\xB6schen"),
                      Item("M2", "\"WINTER\"", "\"December 2023\"", "A2", "Abspielen",
                           "R\xC3\xBC"
                           "ckblick l\xC3\xB6schen")}) +
                "\n");
}

TEST_F(ExtensionTest, OffersNothingWithoutCloudLibraryUnlessInStoreDemoMode) {
  // The added statement empties the library table after makeLibrary has filled it, which takes the
  // cloud setting away but leaves the memories. The same file then serves both runs, so the option
  // alone makes the difference.
  makeLibrary("DELETE FROM library;");
  EXPECT_EQ(run({kLoad}).out, std::string(kNoContent) + "\n");
  EXPECT_EQ(run({kLoad}, {"--store-demo-mode"}).out, Carousel({kSummer, kWinter}) + "\n");
}

TEST_F(ExtensionTest, TheSettingsFileTurnsTheSecondActionIntoOpening) {
  makeLibrary();
  WriteDefaults(defaults_, {{"VantrellTopShelfDisplayActionShouldBeMoreInfo", true}});
  ProcessResult result = run({kLoad});
  // The opening URL ends in __0, where the one of the play action ends in __1, and the title is
  // null in place of a button text.
  EXPECT_THAT(
      result.out,
      HasSubstr(
          "\"displayAction\":{\"type\":\"url\",\"url\":\"com.obrix.Vantrell://top-shelf__M1__0\","
          "\"title\":null}"));
}

TEST_F(ExtensionTest, AKeyPhotoThatMustBeDownloadedShowsOnceItHasArrived) {
  // A2 is the key photo of M2, so M2 is the memory that must be missing until the download is
  // done.
  makeLibrary(
      "INSERT INTO library VALUES ('download_delay_ms', '200');"
      "UPDATE assets SET on_device = 0 WHERE local_identifier = 'A2';");
  // One host has to stay alive across several requests, which run() cannot do.
  ChildProcess host(arguments({"--log-level", "info"}), options_);
  // The first answer comes without M2 and does not wait for the download it has started.
  EXPECT_EQ(host.ask(kLoad), Carousel({kSummer}));
  // Ask again until the download has finished; it takes 200 ms.
  std::optional<std::string> answer;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Asks at least once more, then until M2 appears or 20 seconds have passed. After a timeout the
  // last answer reaches the comparison below and fails there with its text.
  do {
    std::this_thread::sleep_for(50ms);
    answer = host.ask(kLoad);
  } while (answer != Carousel({kSummer, kWinter}) && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer, Carousel({kSummer, kWinter}));
  // The end of input lets the host finish. Its log is read after the exit, when no further line
  // can follow.
  host.closeInput();
  EXPECT_EQ(host.wait(30s), 0);
  std::string log = host.errorText();
  EXPECT_THAT(
      log, HasSubstr(
               "info: [VantrellTopShelfExtension] Downloading is required for top shelf asset with "
               "identifier: A2\n"));
  EXPECT_THAT(
      log,
      HasSubstr(
          "info: [VantrellTopShelfExtension] Download for top shelf asset with identifier: A2 did "
          "complete with success\n"));
  EXPECT_EQ(Query(library_, "SELECT on_device FROM assets WHERE local_identifier = 'A2'"), "1\n");
}

TEST_F(ExtensionTest, AFailedDownloadIsAnErrorLine) {
  makeLibrary(
      "UPDATE assets SET on_device = 0, download_error = 'the cloud is unreachable' WHERE "
      "local_identifier = 'A2';");
  // No waiting loop is needed: the host gets the end of its input right after the request and
  // stays until the download has ended, so the error line is in the result.
  ProcessResult result = run({kLoad});
  EXPECT_EQ(result.out, Carousel({kSummer}) + "\n");
  // Info lines are off by default; the error line is written.
  EXPECT_EQ(
      result.err,
      "error: [VantrellTopShelfExtension] Download for top shelf asset with identifier: A2 did not "
      "complete with error: the cloud is unreachable\n");
}

TEST_F(ExtensionTest, AtTheEndOfInputTheHostWaitsForItsDownloads) {
  makeLibrary(
      "INSERT INTO library VALUES ('download_delay_ms', '300');"
      "UPDATE assets SET on_device = 0 WHERE local_identifier = 'A2';");
  auto started = std::chrono::steady_clock::now();
  ProcessResult result = run({kLoad}, {"--log-level", "info"});
  // The measured time includes the host's exit. A host that left right after its answer would stay
  // below the 300 ms delay.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, HasSubstr("A2 did complete with success"));
  EXPECT_EQ(Query(library_, "SELECT on_device FROM assets WHERE local_identifier = 'A2'"), "1\n");
}

TEST_F(ExtensionTest, TheWaitForDownloadsEndsAfterTenSeconds) {
  makeLibrary(
      "INSERT INTO library VALUES ('download_delay_ms', '120000');"
      "UPDATE assets SET on_device = 0 WHERE local_identifier = 'A2';");
  auto started = std::chrono::steady_clock::now();
  ProcessResult result = run({kLoad}, {"--log-level", "info"});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.status, 0);
  // The lower bound leaves half a second of slack below ten. The upper one gives a slow machine
  // plenty of room and still lies well under the 120 seconds that waiting for the download would
  // take.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 60s);
  EXPECT_THAT(result.err, Not(HasSubstr("did complete")));
  EXPECT_EQ(Query(library_, "SELECT on_device FROM assets WHERE local_identifier = 'A2'"), "0\n");
}

TEST_F(ExtensionTest, AConfirmedDeleteRejectsTheMemoryAndItLeavesTheCarousel) {
  makeLibrary();
  // Requests are answered in the order of their lines, so the load after the delete already shows
  // its effect.
  ProcessResult result =
      run({DeleteRequest("M1", "M1"), kLoad}, {"--alert", "default", "--log-level", "info"});
  EXPECT_EQ(
      result.out,
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}\n" +
          Carousel({kWinter}) + "\n");
  // Deleting sets a mark on the row and does not remove it. M2 is queried as well, to show that
  // the change hit one memory.
  EXPECT_EQ(
      Query(library_, "SELECT local_identifier, rejected FROM memories ORDER BY local_identifier"),
      "M1|1\nM2|0\n");
  // The whole error text is compared, so a missing, additional or reordered log line fails here.
  EXPECT_EQ(
      result.err,
      "default: Custom action selected, waiting for response...\n"
      "default: Custom action response received: User selected default response\n"
      "default: [VantrellTopShelfExtension] Did trigger delete of memory with identifier: M1\n"
      "info: [VantrellTopShelfExtension] Did delete memory with identifier: M1 success: 1 error: "
      "(null)\n");
}

TEST_F(ExtensionTest, ARefusedChangeIsLoggedAtErrorLevel) {
  makeLibrary("INSERT INTO library VALUES ('refuse_changes', 'changes are switched off');");
  // Runs without --log-level: the refusal must be visible at the default level, where info lines
  // are not.
  ProcessResult result = run({DeleteRequest("M1", "M1"), kLoad}, {"--alert", "default"});
  // The item leaves the top shelf all the same; the memory stays.
  EXPECT_EQ(
      result.out,
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}\n" +
          Carousel({kSummer, kWinter}) + "\n");
  EXPECT_THAT(result.err,
              HasSubstr("error: [VantrellTopShelfExtension] Did delete memory with identifier: M1 "
                        "success: 0 error: changes are switched off\n"));
  EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M1'"), "0\n");
}

TEST_F(ExtensionTest, EveryAlertModeButTheDefaultButtonKeepsTheMemory) {
  struct {
    const char* mode;
    bool deletes;
  } cases[] = {{"default", true}, {"alternate", false}, {"other", false},
               {"cancel", false}, {"none", false},      {"unavailable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Starts each mode from a fresh library. The first mode marks M2 as rejected, and that 1 would
    // otherwise still be there when the later modes expect 0.
    removeLibrary();
    makeLibrary();
    ProcessResult result = run({DeleteRequest("M2", "M2")}, {"--alert", c.mode});
    // A cancel is still a success: the action was handled, and the null contentChange says that
    // the carousel stays as it is.
    EXPECT_EQ(result.out, c.deletes ? "{\"result\":{\"success\":true,\"contentChange\":{"
                                      "\"itemIdentifiersToRemove\":[\"M2\"]}}}\n"
                                    : "{\"result\":{\"success\":true,\"contentChange\":null}}\n");
    EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M2'"),
              c.deletes ? "1\n" : "0\n");
    if (!c.deletes) {
      EXPECT_THAT(result.err,
                  HasSubstr("default: Custom action response received: User canceled\n"));
    }
  }
}

TEST_F(ExtensionTest, WithoutATerminalTheAlertIsUnavailable) {
  makeLibrary();
  // Standard input is a pipe, so no --alert means "unavailable": the delete is a cancel.
  ProcessResult result = run({DeleteRequest("M1", "M1")});
  EXPECT_EQ(result.out, "{\"result\":{\"success\":true,\"contentChange\":null}}\n");
  EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M1'"), "0\n");
}

TEST_F(ExtensionTest, BadLinesGetAnErrorAndTheHostGoesOn) {
  makeLibrary();
  ProcessResult result =
      run({"{not json", "[1,2]", "{\"request\":\"fly\"}", "{\"request\":5}", "   ", "{}", kLoad});
  std::vector<std::string> lines;
  std::string line;
  std::istringstream answers(result.out);
  while (std::getline(answers, line)) lines.push_back(line);
  // Seven lines go in and six answers come out, because the line of blanks gets none. That puts
  // the unknown request at index 2 and the carousel at index 5. The count is asserted first, since
  // the checks below index into the list.
  ASSERT_EQ(lines.size(), 6u) << result.out;
  for (int i = 0; i < 5; ++i) EXPECT_THAT(lines[i], StartsWith("{\"error\":\"")) << lines[i];
  EXPECT_EQ(lines[2], "{\"error\":\"unknown request \\\"fly\\\"\"}");
  EXPECT_EQ(lines[5], Carousel({kSummer, kWinter}));
  EXPECT_EQ(result.status, 0);
}

// Lines that once ended the host or slipped past its bounds. Each gets one error answer that is
// itself valid JSON (so valid UTF-8) on one line, and the next request is still served.
TEST_F(ExtensionTest, HostileLinesGetAnErrorAndTheNextRequestIsServed) {
  makeLibrary();
  // 1 << 20 is 1048576 bytes, the number that the host's message names. The line end does not
  // count: run() adds it to a line that is already exactly this long.
  constexpr std::size_t kLimit = 1 << 20;
  // The outer object counts as one level, so it takes levels - 1 arrays: nested(512) is one object
  // around 511 arrays.
  auto nested = [](std::size_t levels) {
    return "{\"request\":\"loadTopShelfContent\",\"x\":" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // Blanks after a JSON value are allowed, so the length is the one thing wrong with a padded
  // line.
  auto padded = [](std::size_t length) {
    std::string line = kLoad;
    return line + std::string(length - line.size(), ' ');
  };
  // The order matters: the checks after the loop find two of these rows by their position, so a
  // new row belongs at the end.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"ignored member out of range", "{\"request\":\"loadTopShelfContent\",\"x\":1e999}"},
      {"deep member out of range",
       "{\"request\":\"loadTopShelfContent\",\"x\":{\"y\":[0,-1e400]}}"},
      {"out of range at the top", "1e999"},
      {"nesting of 513 levels", nested(513)},
      {"unclosed nesting of 100000 levels", std::string(100000, '[')},
      {"invalid UTF-8 in a string", "{\"request\":\"loadTopShelfContent\",\"x\":\"\xff\xfe\"}"},
      {"overlong UTF-8 in a string", "{\"request\":\"loadTopShelfContent\",\"x\":\"\xc0\xaf\"}"},
      {"surrogate in UTF-8", "{\"request\":\"loadTopShelfContent\",\"x\":\"\xed\xa0\x80\"}"},
      {"raw bytes and a line break escape", "{\"request\":\"\xc3\x28\r\x1b[2J"},
      {"control character in a string", std::string("{\"request\":\"load\x01\"}")},
      {"line one byte over the limit", padded(kLimit + 1)},
      {"line far over the limit", padded(3 * kLimit)},
      {"a NUL and bytes after the request", std::string(kLoad) + std::string(1, '\0') + "garbage"},
      {"a second value after the request", std::string(kLoad) + " {}"},
  };
  std::vector<std::string> lines;
  for (const auto& [name, line] : hostile) {
    // Follows each bad line with a good one. Row i is therefore answered at 2 * i and its
    // follow-up at 2 * i + 1, which shows that the host recovers after each bad line.
    lines.push_back(line);
    lines.push_back(kLoad);
  }
  // At the limits: 512 levels, brackets inside a string, and a line of exactly the limit are
  // served.
  lines.push_back(nested(512));
  // 600 brackets would be too deep if they counted, but they stand inside a string. The escaped
  // quote after them does not end the string, so the last bracket must not count either.
  lines.push_back("{\"request\":\"loadTopShelfContent\",\"x\":\"" + std::string(600, '[') +
                  "\\\"[\"}");
  lines.push_back(padded(kLimit));
  ProcessResult result = run(lines);
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> answers;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line);) answers.push_back(line);
  // Fourteen rows give 28 answers, and the three lines at the limits bring the total to 31. One
  // extra or missing answer would shift the indexes used below.
  ASSERT_EQ(answers.size(), 2 * hostile.size() + 3) << result.err;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    SCOPED_TRACE(hostile[i].first);
    const std::string& answer = answers[2 * i];
    // With exceptions switched off, a failed parse gives a discarded value. The parser also
    // refuses invalid UTF-8, so this checks that bad bytes were not copied into the answer as they
    // came.
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << answer;
    ASSERT_TRUE(parsed.is_object() && parsed.size() == 1 && parsed.contains("error") &&
                parsed["error"].is_string())
        << answer;
    EXPECT_EQ(answers[2 * i + 1], Carousel({kSummer, kWinter}));
  }
  // Index 6 belongs to row 3, the 513 levels, and index 20 to row 10, the line one byte too long.
  EXPECT_EQ(answers[6], "{\"error\":\"malformed request: nesting deeper than 512 levels\"}");
  EXPECT_EQ(answers[20], "{\"error\":\"request line longer than 1048576 bytes\"}");
  EXPECT_THAT(answers[0], HasSubstr("number overflow"));
  EXPECT_EQ(answers[2 * hostile.size()], Carousel({kSummer, kWinter}));
  EXPECT_EQ(answers[2 * hostile.size() + 1], Carousel({kSummer, kWinter}));
  EXPECT_EQ(answers[2 * hostile.size() + 2], Carousel({kSummer, kWinter}));
}

TEST_F(ExtensionTest, TheLastLineNeedsNoNewline) {
  makeLibrary();
  // The request has no line end, yet it must be served once the input ends. The bad line before it
  // shows that this also holds after an error.
  ProcessResult served =
      RunProcess(arguments(), WithInput(options_, std::string("{\"x\":1e999}\n") + kLoad));
  EXPECT_EQ(served.status, 0);
  EXPECT_THAT(served.out, EndsWith("\n" + Carousel({kSummer, kWinter}) + "\n"));
  ProcessResult refused =
      RunProcess(arguments(), WithInput(options_, std::string(kLoad) + "\n{\"request\":"));
  EXPECT_EQ(refused.status, 0);
  EXPECT_THAT(refused.out,
              StartsWith(Carousel({kSummer, kWinter}) + "\n{\"error\":\"malformed request: "));
  // Both answers end with a newline, even though the second request did not.
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 2);
}

// What cannot be written is a failure, also for the usage.
TEST_F(ExtensionTest, AStandardOutputThatCannotBeWrittenEndsTheHostWithAFailure) {
  makeLibrary();
  ProcessOptions full = WithInput(options_, std::string(kLoad) + "\n" + kLoad + "\n");
  // The shell opens /dev/full as standard output and then replaces itself with the host, so the
  // status is the host's own. The final "sh" fills $0, which leaves the host's command line in
  // "$@". Each write to /dev/full fails as if the disk were full.
  full.prefix = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
  ProcessResult served = RunProcess(arguments(), full);
  // A status from 1 to 127 is an ordinary failure exit; 128 and above stands for an end by a
  // signal.
  EXPECT_NE(served.status, 0);
  EXPECT_LT(served.status, 128) << "ended by a signal";
  EXPECT_THAT(served.err, HasSubstr("cannot write"));
  ProcessResult help = RunProcess({EXTENSION_EXECUTABLE, "--help"}, full);
  EXPECT_NE(help.status, 0);
  EXPECT_LT(help.status, 128);
}

TEST_F(ExtensionTest, MembersOfTheWrongTypeCountAsAbsent) {
  makeLibrary();
  ProcessResult result =
      run({"{\"request\":\"performCustomAction\",\"url\":5,\"itemIdentifier\":\"M1\"}",
           "{\"request\":\"performCustomAction\",\"url\":\"not a url\",\"itemIdentifier\":\"M1\"}",
           "{\"request\":\"performCustomAction\",\"url\":\"VantrellDeleteMemoryActionURLString\","
           "\"itemIdentifier\":7,"
           "\"itemUserInfo\":{\"VantrellMemoryIdentifierKey\":3}}",
           "{\"request\":\"performCustomAction\",\"url\":\"VantrellDeleteMemoryActionURLString\","
           "\"itemIdentifier\":\"M1\","
           "\"itemUserInfo\":[\"M1\"],\"actionUserInfo\":\"x\",\"extra\":true}"},
          {"--alert", "default"});
  // A url that is a number or no URL fails the action. With the right url but a numeric item
  // identifier, the action succeeds and has no item to remove. In the last request the item
  // identifier is a string, so the item leaves, although the user info is an array and yields no
  // memory to delete.
  EXPECT_EQ(
      result.out,
      "{\"result\":{\"success\":false,\"contentChange\":null}}\n"
      "{\"result\":{\"success\":false,\"contentChange\":null}}\n"
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[]}}}\n"
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}\n");
  // No user-info identifier reached the manager, so nothing was deleted.
  EXPECT_EQ(Query(library_, "SELECT group_concat(rejected) FROM memories"), "0,0\n");
}

TEST_F(ExtensionTest, LogLinesKeepLineBreaksAndBadBytesInside) {
  // FF can never occur in valid UTF-8, and the identifier contains a real line break. Either could
  // damage a log that is read line by line.
  makeLibrary(
      "INSERT INTO memories (local_identifier) VALUES ('two' || char(10) || 'lines');"
      "UPDATE assets SET on_device = 0, download_error = CAST(X'6E6F20FF' AS TEXT) WHERE "
      "local_identifier = 'A2';");
  ProcessResult result =
      run({"{\"request\":\"performCustomAction\",\"url\":\"VantrellDeleteMemoryActionURLString\","
           "\"itemIdentifier\":\"x\",\"itemUserInfo\":{\"VantrellMemoryIdentifierKey\":"
           "\"two\\nlines\"}}",
           kLoad},
          {"--alert", "default"});
  // The request's JSON escape becomes a real line break when it is parsed. The log shows it as a
  // backslash and an n, so the entry stays on one line.
  EXPECT_THAT(
      result.err,
      HasSubstr(
          "default: [VantrellTopShelfExtension] Did trigger delete of memory with identifier: "
          "two\\nlines\n"));
  // EF BF BD is the UTF-8 form of the replacement character U+FFFD, which stands in for the bad
  // byte.
  EXPECT_THAT(result.err, HasSubstr("A2 did not complete with error: no \xEF\xBF\xBD\n"));
  // The row stored with the real line break was changed, so the escaping applies to the log text
  // and not to the identifier used for the delete.
  EXPECT_EQ(
      Query(library_,
            "SELECT rejected FROM memories WHERE local_identifier = 'two' || char(10) || 'lines'"),
      "1\n");
}

TEST_F(ExtensionTest, TextThatIsNoUTF8IsWrittenAsReplacementCharacters) {
  makeLibrary("UPDATE memories SET title = CAST(X'53FF4D' AS TEXT) WHERE local_identifier = 'M1';");
  ProcessResult result = run({kLoad});
  // One bad byte becomes one replacement character, and the letters on both sides survive.
  EXPECT_THAT(result.out, HasSubstr("\"title\":\"S\xEF\xBF\xBDM\""));
}

TEST_F(ExtensionTest, AMissingLibraryIsCreated) {
  // No makeLibrary here: the path does not exist when the host starts. An empty new library has
  // nothing to show, which is not an error.
  ProcessResult result = run({kLoad});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kNoContent) + "\n");
  // The query opens the file after the host has ended, so the tables it counts were created by the
  // host.
  EXPECT_EQ(Query(library_, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "6\n");
}

TEST_F(ExtensionTest, TheDefaultLibraryLivesInTheUsersDataFolder) {
  options_.environment["XDG_DATA_HOME"] = (temp_ / "data");
  // Starts the host without --photo-library, which arguments() would always add, so that it has to
  // choose the path itself.
  ProcessResult result =
      RunProcess({EXTENSION_EXECUTABLE}, WithInput(options_, std::string(kLoad) + "\n"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kNoContent) + "\n");
  // The test does not create the data folder, so the host must make the folders on the way to the
  // file as well.
  EXPECT_EQ(::access((temp_ / "data/vantrell/photo-library.sqlite").c_str(), F_OK), 0);
}

// A library in a folder the host cannot write (WAL needs files beside it) is served as it is;
// changes and downloads fail with SQLite's own message.
TEST_F(ExtensionTest, ALibraryInAFolderThatCannotBeWrittenIsServedReadOnly) {
  ProcessOptions asUser = options_;
  // Root may write whatever the permission bits say, so the host has to run as another user.
  // Without setpriv that is impossible and the test is skipped.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to drop root";
    asUser.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char* journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    TemporaryFolder shared;
    // The other user must be able to pass through the outer folder to reach the library in it.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    std::string folder = shared / "library";
    MakeDirs(folder);
    library_ = folder + "/library.sqlite";
    makeLibrary("UPDATE assets SET on_device = 0 WHERE local_identifier = 'A2';");
    // The journal mode WAL is stored in the database file, so the host finds it when it opens the
    // library.
    Query(library_, std::string("PRAGMA journal_mode=") + journal);
    ASSERT_EQ(::chmod(library_.c_str(), 0644), 0);
    // Comes after the setup, which still had to create files here. From now on no log or
    // shared-memory file can be created beside the library.
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    ProcessResult result =
        RunProcess(arguments({"--alert", "default"}),
                   WithInput(asUser, std::string(kLoad) + "\n" + DeleteRequest("M1", "M1") + "\n"));
    EXPECT_EQ(result.status, 0) << result.err;
    // A2 is not on the device and its download cannot be recorded, so M2 stays out of the
    // carousel. The delete still removes its item from the shelf, as with any refused change.
    EXPECT_EQ(result.out, Carousel({kSummer}) + "\n" +
                              "{\"result\":{\"success\":true,\"contentChange\":{"
                              "\"itemIdentifiersToRemove\":[\"M1\"]}}}\n");
    EXPECT_THAT(
        result.err,
        HasSubstr("A2 did not complete with error: attempt to write a readonly database\n"));
    EXPECT_THAT(
        result.err,
        HasSubstr("Did delete memory with identifier: M1 success: 0 error: attempt to write a "
                  "readonly database\n"));
    // Makes the folder writable again, for the query that follows and for removing the folder at
    // the end.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // First on_device for A1 and A2, then rejected for both memories: "1,0 0,0" is the state from
    // before the run, so nothing was written.
    EXPECT_EQ(Query(library_,
                    "SELECT group_concat(on_device) || ' ' || (SELECT group_concat(rejected) FROM "
                    "memories) "
                    "FROM assets"),
              "1,0 0,0\n");
  }
}

TEST_F(ExtensionTest, ALibraryThatCannotBeOpenedIsAClearError) {
  // The path now names a folder, which SQLite cannot open as a database.
  library_ = temp_.path();
  ProcessResult result = run({kLoad});
  EXPECT_NE(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("VantrellTopShelfExtension: cannot open the photo library "));
}

// The terminal alert, on a pseudo-terminal that the host has as its controlling terminal.
class TerminalAlertTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal,
    // and O_CLOEXEC keeps the master side out of the programs it starts.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // A skip during SetUp also skips the test's body, but TearDown still runs.
    if (master_ < 0)
      GTEST_SKIP() << "no pseudo-terminal can be opened here: " << std::strerror(errno);
    // The slave side can be opened only after it has been granted and unlocked, so both calls come
    // before its name is passed on.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    // ptsname returns a buffer that a later call may overwrite; the string keeps a copy.
    slave_ = ptsname(master_);
    // A process can take a controlling terminal only as the leader of a session that has none yet,
    // so the new session is needed along with the terminal's name.
    options_.newSession = true;
    options_.controllingTerminal = slave_;
  }
  void TearDown() override {
    // Still -1 when no terminal could be opened and SetUp skipped the test.
    if (master_ >= 0) ::close(master_);
  }
  // Reads what the host wrote on the terminal until the prompt.
  std::string readPrompt() {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The prompt ends in "> ". If it does not come within 30 seconds, the text read so far is
    // returned and the caller's checks show it.
    while (text.find("> ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{master_, POLLIN, 0};
      // Waits in steps of 100 ms, so that the deadline is looked at again even when the host
      // writes nothing. A plain read would block.
      if (poll(&ready, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(master_, chunk, sizeof chunk);
      if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
  }
  // The text must end with a newline, because a terminal in its usual mode passes input on line by
  // line. A failing ASSERT returns from this helper but does not stop the test that called it.
  void answer(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int master_ = -1;
  std::string slave_;
};

TEST_F(TerminalAlertTest, TheDefaultButtonOnTheTerminalDeletes) {
  makeLibrary();
  ChildProcess host(arguments({"--alert", "tty"}), options_);
  // Requests still arrive through standard input; the terminal carries nothing but the alert and
  // its answer.
  host.write(DeleteRequest("M1", "M1") + "\n");
  std::string prompt = readPrompt();
  EXPECT_THAT(prompt, HasSubstr("Delete This Memory?"));
  EXPECT_THAT(
      prompt,
      HasSubstr("The memory will no longer be suggested. Its photos stay in your library."));
  EXPECT_THAT(prompt, HasSubstr("1) Delete"));
  EXPECT_THAT(prompt, HasSubstr("2) Cancel"));
  answer("1\n");
  EXPECT_EQ(
      host.readLine(30s),
      "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}");
  host.closeInput();
  EXPECT_EQ(host.wait(30s), 0);
  EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M1'"), "1\n");
}

TEST_F(TerminalAlertTest, OtherAnswersOnTheTerminalCancel) {
  // The last entry has a blank before the 1: the answer must match exactly, and whatever does not
  // is taken as a cancel, including an empty line.
  for (const char* typed : {"2\n", "yes\n", "\n", " 1\n"}) {
    SCOPED_TRACE(typed);
    makeLibrary();
    ChildProcess host(arguments({"--alert", "tty"}), options_);
    host.write(DeleteRequest("M1", "M1") + "\n");
    // The text is not checked here. Reading it makes sure that the host is already asking when the
    // answer is typed, and it empties the terminal for the next round.
    readPrompt();
    answer(typed);
    EXPECT_EQ(host.readLine(30s), "{\"result\":{\"success\":true,\"contentChange\":null}}");
    host.closeInput();
    // The next round gives the same terminal to a new session, so this host has to be gone first.
    EXPECT_EQ(host.wait(30s), 0);
    EXPECT_THAT(host.errorText(),
                HasSubstr("default: Custom action response received: User canceled\n"));
    EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M1'"),
              "0\n");
    // makeLibrary creates the tables anew in the next round, which needs an absent file.
    removeLibrary();
  }
}

TEST_F(ExtensionTest, WithoutAControllingTerminalTheTerminalAlertCannotBeShown) {
  makeLibrary();
  options_.newSession = true;  // a new session has no controlling terminal
  // The mode tty is asked for explicitly, and an alert that cannot be shown ends like a cancelled
  // one: the memory stays and the host goes on.
  ProcessResult result = run({DeleteRequest("M1", "M1")}, {"--alert", "tty"});
  EXPECT_EQ(result.out, "{\"result\":{\"success\":true,\"contentChange\":null}}\n");
  EXPECT_THAT(result.err, HasSubstr("default: Custom action response received: User canceled\n"));
}

}  // namespace

TEST_F(ExtensionTest, AnIdentifierHoldingANulIsNeverCutShort) {
  // "M\0X" must not become memory "M": its launch URLs cannot be built, and its log lines name it
  // whole.
  makeLibrary(
      "INSERT INTO memories (local_identifier, title, date_text, key_asset) VALUES"
      "  ('M' || char(0) || 'X', 'nul', 'date', 'A1');"
      "INSERT INTO feed VALUES (1, 0, 'M' || char(0) || 'X');"
      "INSERT INTO memories (local_identifier, title, date_text, key_asset) VALUES ('M', 'plain', "
      "'date', 'A2');");
  ProcessResult result = run({kLoad, DeleteRequest("M\\u0000X", "M\\u0000X")},
                             {"--alert", "default", "--log-level", "info"});
  EXPECT_THAT(result.out, HasSubstr("{\"identifier\":\"M\\u0000X\",\"title\":\"NUL\""));
  EXPECT_THAT(result.out, HasSubstr("\"playAction\":{\"type\":\"url\",\"url\":null,"));
  // This is how a launch URL would begin if the identifier ended at its NUL.
  EXPECT_THAT(result.out, Not(HasSubstr("top-shelf__M__")));
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just "M".
  const std::string whole("M\0X", 3);
  EXPECT_THAT(
      result.err,
      HasSubstr(
          "default: [VantrellTopShelfExtension] Did trigger delete of memory with identifier: " +
          whole + "\n"));
  EXPECT_THAT(result.err,
              HasSubstr("info: [VantrellTopShelfExtension] Did delete memory with identifier: " +
                        whole + " success: 1 error: (null)\n"));
  // Memory "M" exists for this check: a delete with a shortened identifier would have marked this
  // row in place of the other.
  EXPECT_EQ(Query(library_, "SELECT rejected FROM memories WHERE local_identifier = 'M'"), "0\n");
  EXPECT_EQ(Query(library_,
                  "SELECT rejected FROM memories WHERE local_identifier = 'M' || char(0) || 'X'"),
            "1\n");
}

// Changes what the settings path leads to while a host is running, first by swapping a link and
// then by replacing a parent folder. The display action of the next answer tells which file was
// read: false gives the custom delete action, true gives the opening URL.
TEST_F(ExtensionTest, TheSettingsAreReadAfreshThroughSwappedLinksAndRecreatedFolders) {
  makeLibrary();
  const std::string kMoreInfo = "VantrellTopShelfDisplayActionShouldBeMoreInfo";
  const std::string kOpens = "\"displayAction\":{\"type\":\"url\"";
  const std::string kDeletes = "\"displayAction\":{\"type\":\"custom\"";
  MakeDirs((temp_ / "v1"));
  MakeDirs((temp_ / "v2"));
  WriteDefaults((temp_ / "v1/defaults.plist"), {{kMoreInfo, false}});
  WriteDefaults((temp_ / "v2/defaults.plist"), {{kMoreInfo, true}});
  // The target is relative, so it is looked up from the folder that holds the link.
  MakeSymlink("v1", (temp_ / "cur"));
  {
    // Builds its own command line because arguments() would pass defaults_, and this host must
    // reach its settings through the link.
    ChildProcess host({EXTENSION_EXECUTABLE, "--photo-library", library_, "--defaults",
                       (temp_ / "cur/defaults.plist")},
                      options_);
    // A host that gives no answer counts as an empty text, which then fails the comparison.
    EXPECT_THAT(host.ask(kLoad).value_or(""), HasSubstr(kDeletes));
    // Neither settings file changes; only the link moves from v1 to v2. A host that kept the
    // resolved path or the file's content would go on offering the delete action.
    ASSERT_EQ(::unlink((temp_ / "cur").c_str()), 0);
    MakeSymlink("v2", (temp_ / "cur"));
    EXPECT_THAT(host.ask(kLoad).value_or(""), HasSubstr(kOpens));
  }
  MakeDirs((temp_ / "up/settings"));
  WriteDefaults((temp_ / "up/settings/defaults.plist"), {{kMoreInfo, true}});
  ChildProcess host({EXTENSION_EXECUTABLE, "--photo-library", library_, "--defaults",
                     (temp_ / "up/settings/defaults.plist")},
                    options_);
  EXPECT_THAT(host.ask(kLoad).value_or(""), HasSubstr(kOpens));
  // The old folder lives on under another name with its setting still true. A host holding on to
  // that folder would keep answering with the opening URL, while the path now leads to a new file
  // that says false.
  ASSERT_EQ(::rename((temp_ / "up").c_str(), (temp_ / "up.old").c_str()), 0);
  MakeDirs((temp_ / "up/settings"));
  WriteDefaults((temp_ / "up/settings/defaults.plist"), {{kMoreInfo, false}});
  EXPECT_THAT(host.ask(kLoad).value_or(""), HasSubstr(kDeletes));
}
