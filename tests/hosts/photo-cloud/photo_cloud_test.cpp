// photo-cloud: a folder served read-only over HTTP, run as a real process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "tests/platform/photos/sqlite/photo_files.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Gives each test a fresh temporary folder whose Photos subfolder is what the server is told to
// serve. Beside the one photo that must be reachable lie files that must not be: dot names, a file
// outside Photos, and symbolic links to a file and to a folder.
class PhotoCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    photo_ = std::string(3000, '\0');
    // Since 7 and 256 share no factor, the bytes repeat only every 256 positions, so a range
    // starting one byte off gives a different body. The first byte is zero, which also catches a
    // body cut at a NUL.
    for (std::size_t i = 0; i < photo_.size(); ++i) photo_[i] = static_cast<char>(i * 7);
    WriteFile(temp_ / "Photos/Trip 2024/a b.jpg", photo_);
    WriteFile(temp_ / "Photos/.hidden/x.jpg", "hidden");
    WriteFile(temp_ / "Photos/Trip 2024/.x.jpg", "hidden");
    WriteFile(temp_ / "secret.jpg", "outside");
    MakeSymlink(temp_ / "secret.jpg", temp_ / "Photos/link.jpg");
    MakeSymlink(temp_ / "Photos/Trip 2024", temp_ / "Photos/Linked");
  }
  // Starts the server and answers its port.
  int start(ChildProcess& server) {
    // The process is already running here. Its first output line carries the address, so waiting
    // for it keeps the tests from connecting before the port is known.
    std::optional<std::string> line = server.readLine(10s);
    EXPECT_TRUE(line) << server.errorText();
    if (!line) return 0;
    EXPECT_THAT(*line, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/"));
    return std::stoi(line->substr(17));
  }

  TemporaryFolder temp_;
  std::string photo_;
};

TEST_F(PhotoCloudTest, ServesFilesAndRangesAndNothingElse) {
  ChildProcess server({PHOTO_CLOUD_EXECUTABLE, temp_ / "Photos"});
  int port = start(server);
  httplib::Client client("127.0.0.1", port);
  // An empty range sends no Range header, and an empty contentRange means the answer must carry
  // none. Both ends of a range count, so 100-199 is 100 bytes. The last byte is 2999: "-10" starts
  // at 3000 - 10 = 2990, 2999-5000 is cut to one byte, and 3000- gets 416. A list of two ranges is
  // answered with the whole file.
  struct Case {
    const char* method;
    const char* path;
    const char* range;
    int status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"GET", "/Trip%202024/a%20b.jpg", "", 200, photo_, ""},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=100-199", 206, photo_.substr(100, 100),
       "bytes 100-199/3000"},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=2990-", 206, photo_.substr(2990),
       "bytes 2990-2999/3000"},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=-10", 206, photo_.substr(2990),
       "bytes 2990-2999/3000"},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=2999-5000", 206, photo_.substr(2999),
       "bytes 2999-2999/3000"},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=3000-", 416, "", "bytes */3000"},
      {"GET", "/Trip%202024/a%20b.jpg", "bytes=0-1,5-6", 200, photo_, ""},
      {"HEAD", "/Trip%202024/a%20b.jpg", "", 200, "", ""},
      {"GET", "/Trip%202024/", "", 404, "", ""},
      {"GET", "/", "", 404, "", ""},
      {"GET", "/.hidden/x.jpg", "", 404, "", ""},
      {"GET", "/Trip%202024/.x.jpg", "", 404, "", ""},
      {"GET", "/link.jpg", "", 404, "", ""},
      {"GET", "/Linked/a%20b.jpg", "", 404, "", ""},
      {"GET", "/Trip%202024/../../secret.jpg", "", 404, "", ""},
      {"GET", "/%2e%2e/secret.jpg", "", 404, "", ""},
      {"GET", "/missing.jpg", "", 404, "", ""},
      {"POST", "/Trip%202024/a%20b.jpg", "", 405, "", ""},
      {"DELETE", "/Trip%202024/a%20b.jpg", "", 405, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.range);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    if (*c.range) request.set_header("Range", c.range);
    httplib::Result result = client.send(request);
    // Must be fatal, because the result is dereferenced below and is empty when no response
    // arrived.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(result->body, c.body);
      if (std::string(c.method) == "HEAD") {
        // HEAD has an empty body but must still announce the size that GET would send.
        EXPECT_EQ(result->get_header_value("Content-Length"), "3000");
      }
    } else {
      // Error bodies are otherwise free in their wording; they must just not contain the text of
      // secret.jpg.
      EXPECT_EQ(result->body.find("outside"), std::string::npos);
    }
    EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
    // A missing header also reads as an empty string, so only the count tells absent from present
    // but empty.
    EXPECT_EQ(result->get_header_value_count("Content-Range"), *c.contentRange ? 1u : 0u);
  }
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(10s), 0);
}

TEST_F(PhotoCloudTest, APortInUseGivesWayToAFreeOneAndSignalsEndIt) {
  ChildProcess first({PHOTO_CLOUD_EXECUTABLE, temp_ / "Photos"});
  int port = start(first);
  // The first server still holds this port, so the second has to settle on another and print that
  // one.
  ChildProcess second({PHOTO_CLOUD_EXECUTABLE, temp_ / "Photos", "--port", std::to_string(port)});
  int other = start(second);
  EXPECT_NE(other, port);
  // start answers 0 when no address came, which would pass the comparison above.
  EXPECT_GT(other, 0);
  httplib::Client client("127.0.0.1", other);
  httplib::Result result = client.Get("/Trip%202024/a%20b.jpg");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  ::kill(first.pid(), SIGINT);
  ::kill(second.pid(), SIGTERM);
  // One server gets SIGINT and the other SIGTERM; both must count as a normal exit.
  EXPECT_EQ(first.wait(10s), 0);
  EXPECT_EQ(second.wait(10s), 0);
}

TEST_F(PhotoCloudTest, BadArgumentsAreRefused) {
  // Malformed command lines exit with 64, including a port above 65535; a well-formed one naming a
  // missing folder exits with 1.
  struct Case {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, 64},
      {{temp_ / "Photos", "--port"}, 64},
      {{temp_ / "Photos", "--port", "70000"}, 64},
      {{temp_ / "Photos", "--verbose"}, 64},
      {{temp_ / "missing"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> all = {PHOTO_CLOUD_EXECUTABLE};
    all.insert(all.end(), c.arguments.begin(), c.arguments.end());
    ProcessResult result = RunProcess(all);
    EXPECT_EQ(result.status, c.status);
    EXPECT_THAT(result.err, ::testing::StartsWith("photo-cloud: "));
    // Standard output is reserved for the address line, so a refused start leaves it empty.
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace

namespace {

// A person's folder served by photo-cloud and imported with --cloud: the top shelf's first
// content request starts the key photos' downloads, and a later one shows the memories, their
// photos now on the device with the cloud's bytes.
TEST(PhotoCloudEndToEndTest, KeyPhotosAreDownloadedTheFirstTimeTheTopShelfNeedsThem) {
  TemporaryFolder temp;
  std::string photos = temp / "Pictures";
  std::string beach = JpegFile(Quarters(64, 48), {.dateTimeOriginal = "2024:07:14 10:00:00"});
  std::string snow = PngFile(Quarters(48, 64), {.dateTimeOriginal = "2023:01:05 09:00:00"});
  // This folder name shows the title rules: the leading date is dropped, underscores become spaces
  // and letters are capitalised. Snow has no date in its name, so its expected date comes from the
  // photo's own metadata.
  WriteFile(photos + "/2024-07-14 Summer_at_the_sea/beach.jpg", beach);
  WriteFile(photos + "/Snow/snow.png", snow);
  ChildProcess cloud({PHOTO_CLOUD_EXECUTABLE, photos});
  std::optional<std::string> url = cloud.readLine(10s);
  ASSERT_TRUE(url) << cloud.errorText();

  std::string library = temp / "library.sqlite";
  ProcessResult imported =
      RunProcess({PHOTO_LIBRARY_EXECUTABLE, "import", library, photos, "--cloud", *url});
  ASSERT_EQ(imported.status, 0) << imported.err;

  // The expected dates are in English, so the locale is fixed; LC_ALL takes precedence over LANG
  // and is therefore given no value.
  ChildProcess host(
      {EXTENSION_EXECUTABLE, "--photo-library", library, "--defaults", temp / "none.plist"},
      {.environment = {{"LANG", "en_US.UTF-8"}, {"LC_ALL", std::nullopt}}});
  const std::string load = "{\"request\":\"loadTopShelfContent\"}";
  std::optional<std::string> first = host.ask(load);
  ASSERT_TRUE(first) << host.errorText();
  // Nothing is downloaded yet, so the first answer has no content, but asking is what starts the
  // downloads.
  EXPECT_EQ(*first, "{\"content\":null}");
  // The downloads run in the background; a later request finds the photos.
  std::string later;
  // Up to 100 pauses of 100 ms give the downloads about ten seconds. A request without an answer
  // counts as not ready, and the answer that ends the loop is the one checked below.
  for (int i = 0; i < 100 && later.find("SNOW") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    later = host.ask(load).value_or("");
  }
  EXPECT_THAT(later, ::testing::HasSubstr(
                         "\"title\":\"SUMMER AT THE SEA\",\"contextTitle\":\"July 14, 2024\""));
  EXPECT_THAT(later,
              ::testing::HasSubstr("\"title\":\"SNOW\",\"contextTitle\":\"January 5, 2023\""));
  // The cached name is built from the first 32 characters of the hash of the photo's bytes plus
  // its extension; the contents must match the source exactly.
  EXPECT_EQ(ReadFile(library + ".cache/photo-" + Sha256(beach).substr(0, 32) + ".jpg"), beach);
  EXPECT_EQ(ReadFile(library + ".cache/photo-" + Sha256(snow).substr(0, 32) + ".png"), snow);
  // The host is ended by closing its input, not by a signal, and must then exit by itself.
  host.closeInput();
  EXPECT_EQ(host.wait(20s), 0);
  ::kill(cloud.pid(), SIGTERM);
  EXPECT_EQ(cloud.wait(10s), 0);
}

}  // namespace
