// The photo-library tool: a library from a JSON description, and the description of a library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/platform/photos/sqlite/photo_files.h"
#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads a file of the fixtures folder whole. A name that cannot be opened gives an empty string
// and no error, so a mistyped name shows only in the test that uses the text.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(PHOTO_LIBRARY_FIXTURES_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary folder and may reuse names such as library.sqlite.
class PhotoLibraryToolTest : public ::testing::Test {
 protected:
  // Runs the tool with the executable put in front of the arguments. The input matters to a create
  // without a description argument, which takes its JSON from there.
  ProcessResult tool(const std::vector<std::string>& arguments, const std::string& input = "") {
    std::vector<std::string> all = {PHOTO_LIBRARY_EXECUTABLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunProcess(all, {.input = input});
  }
  TemporaryFolder temp_;
};

TEST_F(PhotoLibraryToolTest, ShowsWhatItCreated) {
  std::string path = (temp_ / "library.sqlite");
  ProcessResult created = tool({"create", path}, Fixture("library.json"));
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "");
  ProcessResult shown = tool({"show", path});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The round trip is compared byte for byte, so library.json must be kept in exactly the form
  // that show prints, down to spacing and the final newline.
  EXPECT_EQ(shown.out, Fixture("library.json"));
  // Entry and position both count from 0: entry 0 holds M1 then M2, and entry 1 holds M1 again.
  // One memory may thus stand in several entries.
  EXPECT_EQ(Query(path, "SELECT entry, position, memory FROM feed ORDER BY entry, position"),
            "0|0|M1\n0|1|M2\n1|0|M1\n");
}

TEST_F(PhotoLibraryToolTest, LeftOutColumnsTakeTheirDefaults) {
  std::string description = (temp_ / "short.json");
  {
    // The inner block closes the stream, which flushes the text to disk before the tool opens the
    // file.
    std::ofstream out(description);
    out << R"({"assets":[{"local_identifier":"A1"}],
              "memories":[{"local_identifier":"M1","key_asset":"A1"}],
              "library":{"download_delay_ms":250,"cloud_photo_library_enabled":true}})";
  }
  std::string path = (temp_ / "library.sqlite");
  // Here the description is named as a third argument instead of being given as input.
  ProcessResult created = tool({"create", path, description});
  ASSERT_EQ(created.status, 0) << created.err;
  // An asset with nothing but its identifier is on the device, has an empty JSON object as its
  // resource information and no download error.
  EXPECT_EQ(Query(path, "SELECT on_device, resource_info, download_error FROM assets"),
            "1|{}|NULL\n");
  EXPECT_EQ(Query(path, "SELECT favorite, rejected, title FROM memories"), "0|0|NULL\n");
  // The description's true is stored as 1, and only the two keys it gives become rows. Sorting by
  // key keeps the expected text independent of the order of insertion.
  EXPECT_EQ(Query(path, "SELECT key, value FROM library ORDER BY key"),
            "cloud_photo_library_enabled|1\ndownload_delay_ms|250\n");
}

TEST_F(PhotoLibraryToolTest, TheExtensionServesTheLibraryItMade) {
  std::string path = (temp_ / "library.sqlite");
  ASSERT_EQ(tool({"create", path}, Fixture("library.json")).status, 0);
  // The library goes through a second program here, so the test fails if the two disagree about
  // the tables. One request line is the whole input.
  ProcessResult served = RunProcess(
      {EXTENSION_EXECUTABLE, "--photo-library", path, "--defaults", (temp_ / "none.plist")},
      {.input = "{\"request\":\"loadTopShelfContent\"}\n", .environment = {{"LC_ALL", "C.UTF-8"}}});
  // M2 is rejected; M1 comes twice, from both entries.
  EXPECT_THAT(served.out, StartsWith("{\"content\":{\"style\":\"actionsPhotos\",\"items\":[{"
                                     "\"identifier\":\"M1\",\"title\":\"SUMMER\""));
  EXPECT_EQ(served.out.find("\"M2\""), std::string::npos);
  // The second search starts one character after the first hit. If there is no hit at all, npos +
  // 1 wraps to 0, the search runs from the start and fails again, so the check cannot pass by
  // accident.
  EXPECT_NE(served.out.find("\"identifier\":\"M1\"", served.out.find("\"identifier\":\"M1\"") + 1),
            std::string::npos);
}

TEST_F(PhotoLibraryToolTest, RefusesBadDescriptionsAndLeavesNoFile) {
  // Each pair is a description and a part of the message it must cause. Some are broken as JSON,
  // others parse but have the wrong shape. 1e999 is beyond a double, and 18446744073709551615 is
  // 2^64 - 1, beyond a signed 64-bit integer. The duplicate A1 is refused by SQLite's own
  // constraint.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "no valid JSON"},
      {"[]", "must be a JSON object"},
      {R"({"assets":[{"on_device":true}]})", "no \"local_identifier\" string"},
      {R"({"assets":[{"local_identifier":"A1"},{"local_identifier":"A1"}]})",
       "UNIQUE constraint failed"},
      {R"({"memories":[{"local_identifier":"M1","favorite":"yes"}]})",
       "\"favorite\" must be true, false or an integer"},
      {R"({"feed":[["M9"]]})", "unknown memory \"M9\""},
      {R"({"feed":["M1"]})", "array of memory identifiers"},
      {R"({"library":{"cloud_photo_library_enabled":[1]}})",
       "must be a string, an integer, a boolean or null"},
      {R"({"library":{"download_delay_ms":1e999}})", "number overflow"},
      {R"({"memories":[{"local_identifier":"M1","rejected":18446744073709551615}]})",
       "must be true, false or an integer"},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
       "[[[[[[[[[[[[[[[[[[[[[[[",
       "nesting deeper than 512 levels"},
      {"{\"library\":{\"k\":\"\xff\n\"}}", "ill-formed UTF-8"},
  };
  for (const auto& [description, reason] : cases) {
    SCOPED_TRACE(description);
    // All cases share this path, so a file left behind by one would also make the next fail with
    // the wrong reason.
    std::string path = (temp_ / "bad.sqlite");
    ProcessResult result = tool({"create", path}, description);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("photo-library: "));
    EXPECT_THAT(result.err, HasSubstr(reason));
    // access gives 0 when the name exists, so any other result means that nothing was left.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
}

// A file made by hand that lacks one of the tables is refused with SQLite's reason, whichever
// table it is, and nothing is printed of the tables before it.
TEST_F(PhotoLibraryToolTest, ShowNamesTheTableALibraryLacks) {
  for (const char* table : {"library", "assets", "memories", "feed"}) {
    SCOPED_TRACE(table);
    std::string path = (temp_ / (std::string("without-") + table + ".sqlite"));
    // Makes every table and then drops one, so the named table is the only thing wrong with the
    // file.
    Sql(path, kLibraryTablesSql + "DROP TABLE " + table + ";");
    ProcessResult result = tool({"show", path});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "photo-library: " + path + ": no such table: " + table + "\n");
  }
}

TEST_F(PhotoLibraryToolTest, NeverOverwritesALibrary) {
  std::string path = (temp_ / "library.sqlite");
  ASSERT_EQ(tool({"create", path}, Fixture("library.json")).status, 0);
  // An empty object is a description without faults, so the refusal can come only from the file
  // that is there already. The count of 2 below shows that its rows survive.
  ProcessResult again = tool({"create", path}, "{}");
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("exists already"));
  EXPECT_EQ(Query(path, "SELECT count(*) FROM memories"), "2\n");
}

// A link planted where the library is to be made is not followed: the file it names is untouched.
TEST_F(PhotoLibraryToolTest, NeverFollowsALinkAtThePath) {
  std::string target = (temp_ / "target");
  {
    std::ofstream out(target);
    out << "precious";
  }
  std::string link = (temp_ / "library.sqlite");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ProcessResult result = tool({"create", link}, "{}");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("exists already"));
  std::ifstream in(target);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "precious");
  // The second half uses a link whose target does not exist. A check that follows links would find
  // nothing there, and creating through the link would make the target.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink((temp_ / "dangling").c_str(), link.c_str()), 0);
  EXPECT_EQ(tool({"create", link}, "{}").status, 1);
  // The target's own path is checked, because the link itself still exists.
  EXPECT_NE(::access((temp_ / "dangling").c_str(), F_OK), 0);
}

TEST_F(PhotoLibraryToolTest, AReportThatCannotBeWrittenIsAFailure) {
  std::string path = (temp_ / "library.sqlite");
  ASSERT_EQ(tool({"create", path}, Fixture("library.json")).status, 0);
  ProcessOptions full;
  // Every write to /dev/full fails with ENOSPC. The last "sh" becomes $0, so the tool and its
  // arguments are "$@", and exec makes the tool replace the shell, whose exit status is then the
  // tool's.
  full.prefix = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
  // Both the report of a library and the help text are checked, since each is lost if the failed
  // write goes unnoticed.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"show", path}, {"--help"}}) {
    std::vector<std::string> all = {PHOTO_LIBRARY_EXECUTABLE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    ProcessResult result = RunProcess(all, full);
    EXPECT_EQ(result.status, 1) << arguments.front();
    EXPECT_THAT(result.err, StartsWith("photo-library: cannot write to standard output: "));
  }
}

TEST_F(PhotoLibraryToolTest, UsageErrors) {
  // The cases are no command at all, a missing path, an unknown command and one argument too many.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"create"}, {"remove", "x"}, {"show", "a", "b"}}) {
    ProcessResult result = tool(arguments);
    EXPECT_EQ(result.status, 64);
    EXPECT_THAT(result.err, HasSubstr("usage: photo-library create PATH"));
  }
  // A well-formed command line with an unusable file gives 1, which keeps it apart from the 64 for
  // wrong usage.
  ProcessResult missing = tool({"show", (temp_ / "missing.sqlite")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, StartsWith("photo-library: "));
  // A path of any bytes still gives one line of plain text.
  ProcessResult odd = tool({"show", (temp_ / "two\nlines\xff.sqlite")});
  EXPECT_EQ(odd.status, 1);
  // The newline comes out as the four characters \x0a and the byte 0xff as \xff, so the only real
  // newline is the one that ends the message.
  EXPECT_THAT(odd.err, HasSubstr("two\\x0alines\\xff.sqlite"));
  EXPECT_EQ(std::count(odd.err.begin(), odd.err.end(), '\n'), 1);
}

}  // namespace

TEST_F(PhotoLibraryToolTest, ImportTellsSkippedPhotosAndTheCloudGate) {
  std::string photos = temp_ / "Photos";
  WriteFile(photos + "/Trip/a.jpg",
            JpegFile(Quarters(32, 32), {.dateTimeOriginal = "2024:07:14 10:00:00"}));
  // The bytes start like a JPEG but no image follows, so the file has to be rejected by its
  // contents, not by its name.
  WriteFile(photos + "/Trip/bad.jpg", "\xff\xd8\xff\xe0 not really");
  std::string library = temp_ / "library.sqlite";
  ProcessResult result = tool({"import", library, photos});
  // A photo that cannot be read is reported on standard error but does not fail the import.
  EXPECT_EQ(result.status, 0);
  EXPECT_THAT(result.err, StartsWith("photo-library: skipped " + photos + "/Trip/bad.jpg: "));
  EXPECT_EQ(Lines(result.err).size(), 1u);
  EXPECT_EQ(Lines(result.out).size(), 2u);
  EXPECT_THAT(result.out, HasSubstr("photo-library(1)"));

  // Each skipped photo is one line of valid UTF-8, whatever its name holds.
  std::string odd = temp_ / "Odd";
  // The first name holds a valid two-byte é and a newline, the second a byte that is never valid
  // UTF-8.
  WriteFile(odd + "/caf\xC3\xA9\n.jpg", "\xff\xd8\xff broken");
  WriteFile(odd + "/\xFF.jpg", "\xff\xd8\xff broken");
  ProcessResult named = tool({"import", temp_ / "odd.sqlite", odd + "/"});
  EXPECT_EQ(named.status, 0);
  std::vector<std::string> lines = Lines(named.err);
  ASSERT_EQ(lines.size(), 2u) << named.err;
  // The é is kept and the newline becomes \x0A, while the invalid byte on the next line becomes
  // U+FFFD (EF BF BD). The folder was given with a trailing slash, yet the reported paths hold
  // just one.
  EXPECT_THAT(lines[0], StartsWith("photo-library: skipped " + odd + "/caf\xC3\xA9\\x0A.jpg: "));
  EXPECT_THAT(lines[1], StartsWith("photo-library: skipped " + odd + "/\xEF\xBF\xBD.jpg: "));

  // Imports into the library made above: unlike create, import accepts a path that exists. With
  // --cloud the report is one line instead of two, and the library table holds a single value, 1.
  ProcessResult cloud = tool({"import", library, photos, "--cloud", "https://photos.example/me/"});
  EXPECT_EQ(cloud.status, 0) << cloud.err;
  EXPECT_EQ(Lines(cloud.out).size(), 1u);
  EXPECT_EQ(Query(library, "SELECT value FROM library"), "1\n");
}

TEST_F(PhotoLibraryToolTest, ImportRefusesWhatItCannotUse) {
  std::string photos = temp_ / "Photos";
  MakeDirs(photos);
  std::string library = temp_ / "library.sqlite";
  // Status 64 stands for a command line that is wrong in itself, such as a URL of another scheme
  // or without its final slash. Status 1 stands for folders that are not there.
  struct Case {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{"import", library, photos, "--cloud", "ftp://host/"}, 64},
      {{"import", library, photos, "--cloud", "http://host/no-slash"}, 64},
      {{"import", library, photos, "--cloud"}, 64},
      {{"import", library, photos, "--fast"}, 64},
      {{"import", library, temp_ / "missing"}, 1},
      {{"import", temp_ / "no/such/folder/library.sqlite", photos}, 1},
  };
  for (const Case& c : cases) {
    ProcessResult result = tool(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.arguments.back();
    EXPECT_THAT(result.err, StartsWith("photo-library: "));
    EXPECT_EQ(result.out, "");
    // The last case names another library path, so for it this shows only that the shared path is
    // still empty.
    EXPECT_EQ(ReadFile(library), "");
  }
}
