// Downloads of assets with a resource_url, against a server on loopback that misbehaves on
// purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include "platform/photos/sqlite/sqlite_photo_library.h"
#include "tests/platform/photos/sqlite/photo_files.h"
#include "tests/platform/photos/sqlite/sqlite_test_support.h"
#include "tests/platform/platform_test_support.h"
#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any failure,
// such as a missing parent folder, answers false.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// A photo's bytes: anything will do, as long as it is long enough to be cut.
std::string Body(std::size_t size, char seed = 'a') {
  std::string bytes(size, '\0');
  // The letters repeat every 23 bytes: seed 'a' runs from a to w, seed 'b' from b to x. Byte 70000
  // is an l (70000 % 23 is 11), so a rest of the file joined at a slightly wrong offset gives
  // different bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 23);
  return bytes;
}

// Serves `bytes` for any path, honouring a "Range: bytes=N-".
void ServeWhole(int fd, const HttpTestRequest& request, const std::string& bytes) {
  auto range = request.headers.find("range");
  long long from = 0;
  // A range counts only when it starts after the first byte and before the end. Anything else,
  // also a header that does not parse, falls through to the whole file with a 200.
  if (range != request.headers.end() &&
      std::sscanf(range->second.c_str(), "bytes=%lld-", &from) == 1 && from > 0 &&
      from < static_cast<long long>(bytes.size())) {
    // For 200000 bytes and "bytes=70000-" this promises 130000 bytes and the range
    // 70000-199999/200000. The last position is inclusive, hence the minus one.
    HttpTestServer::Send(
        fd, HttpHead("206 Partial Content",
                     {"Content-Length: " + std::to_string(bytes.size() - from),
                      "Content-Range: bytes " + std::to_string(from) + "-" +
                          std::to_string(bytes.size() - 1) + "/" + std::to_string(bytes.size())}) +
                bytes.substr(static_cast<std::size_t>(from)));
    return;
  }
  HttpTestServer::Send(
      fd, HttpHead("200 OK", {"Content-Length: " + std::to_string(bytes.size())}) + bytes);
}

// What the completion handler reported. Success starts as false, so a handler that never ran looks
// like a failed download.
struct Result {
  bool success = false;
  std::string message;
};

// Gives each test a fresh library file in its own temporary folder. A test adds rows with addAsset
// or addAssetAt, runs them with download, or with start when several have to overlap, and then
// looks at the files and the on_device column.
class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = SQLitePhotoLibrary::open(path_, &error);
    // A fatal failure here keeps the test body from running with a null library.
    ASSERT_NE(library_, nullptr) << error;
  }
  // An asset in the cloud whose photo is `bytes`, at the server's /NAME.
  std::string addAsset(const std::string& name, const std::string& url, const std::string& bytes) {
    // The cache folder is made here and not in addAssetAt, so a test that calls addAssetAt
    // directly has to make the folders it needs.
    MakeDirs(cache_);
    std::string resource = cache_ + "/" + name + ".jpg";
    return addAssetAt(name, url, bytes, resource);
  }
  std::string addAssetAt(const std::string& name, const std::string& url, const std::string& bytes,
                         const std::string& resource) {
    // The size and checksum come from `bytes`, not from what the server will send, so a test can
    // make the two differ. The values are pasted between single quotes, so names, URLs and paths
    // must not contain one.
    Sql(path_,
        "INSERT INTO assets (local_identifier, on_device, resource_url, resource_size, "
        "resource_sha256, "
        "resource_path) VALUES ('" +
            name + "', 0, '" + url + "', " + std::to_string(bytes.size()) + ", '" + Sha256(bytes) +
            "', '" + resource + "')");
    return resource;
  }
  // Begins a download and returns without waiting for it. The handler writes through the bare
  // pointer, so *result must stay alive and in place until the download has ended.
  void start(const std::string& asset, Result* result) {
    auto download = PHResourceDownloadRequest::initWithAsset(
        std::make_shared<PHAsset>(S(asset.c_str()), library_), 2);
    download->downloadRequiredResourcesWithOptions(
        PHResourceDownloadRequestOptions::init(),
        [result](bool success, bool, Ref<NSDictionary>, Ref<NSError> error) {
          result->success = success;
          result->message = error ? error->localizedDescription()->UTF8String() : "";
        });
  }
  Result download(const std::string& asset) {
    Result result;
    start(asset, &result);
    // Waiting before the return matters because the handler writes into this function's local
    // variable. EXPECT is used since ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(library_->waitForDownloads(30s));
    return result;
  }
  // Answers the column as the query prints it, newline included, so callers compare with "0\n" or
  // "1\n".
  std::string onDevice(const std::string& asset) {
    return Query(path_, "SELECT on_device FROM assets WHERE local_identifier = '" + asset + "'");
  }

  // The order of these members matters: each path is built from the one above it, and destruction
  // runs backwards, so the library goes before the folder that holds its file.
  TemporaryFolder temp_;
  std::string path_ = temp_ / "library.sqlite";
  std::string cache_ = path_ + ".cache";
  Ref<SQLitePhotoLibrary> library_;
};

TEST_F(HttpDownloadTest, APhotoArrivesWholeAtItsPlace) {
  std::string bytes = Body(100000);
  HttpTestServer server([&](int fd, const HttpTestRequest& request, HttpTestServer&) {
    ServeWhole(fd, request, bytes);
  });
  std::string resource = addAsset("A1", server.url("/Trip/a.jpg"), bytes);
  Result result = download("A1");
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadFile(resource), bytes);
  EXPECT_FALSE(Exists(resource + ".part"));
  EXPECT_EQ(onDevice("A1"), "1\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/Trip/a.jpg");
  // No partial file existed beforehand, so the first request has to ask for the whole photo.
  EXPECT_EQ(server.requests()[0].headers.count("range"), 0u);
}

// resource_path comes from a file anyone may have written: a download goes only into the
// library's own cache folder.
TEST_F(HttpDownloadTest, NothingIsWrittenOutsideTheLibrarysCacheFolder) {
  std::string bytes = Body(1000);
  HttpTestServer server([&](int fd, const HttpTestRequest& request, HttpTestServer&) {
    ServeWhole(fd, request, bytes);
  });
  MakeDirs(cache_);
  MakeDirs(temp_ / "elsewhere");
  // A link inside the cache folder that leads out of it: a check of the path's text alone would
  // let /link/b.jpg pass.
  MakeSymlink(temp_ / "elsewhere", cache_ + "/link");
  // In order: a place outside the cache, one through the link, one climbing out with "..", a
  // hidden name, a subfolder, and a relative path.
  std::vector<std::string> places = {temp_ / "elsewhere/a.jpg", cache_ + "/link/b.jpg",
                                     cache_ + "/../c.jpg",      cache_ + "/.d.jpg",
                                     cache_ + "/sub/f.jpg",     "e.jpg"};
  int n = 0;
  for (const std::string& place : places) {
    SCOPED_TRACE(place);
    std::string asset = "A" + std::to_string(n++);
    addAssetAt(asset, server.url("/x.jpg"), bytes, place);
    Result result = download(asset);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.message.empty());
    EXPECT_FALSE(Exists(place));
    EXPECT_FALSE(Exists(place + ".part"));
  }
  // The refusal has to come before any request is made, not after the bytes have arrived.
  EXPECT_TRUE(server.requests().empty());
  // Where /link/b.jpg would really have landed.
  EXPECT_EQ(ReadFile(temp_ / "elsewhere/b.jpg"), "");
}

TEST_F(HttpDownloadTest, ABrokenConnectionIsResumedWithARange) {
  std::string bytes = Body(200000);
  std::atomic<int> answers{0};
  bool restartWhole = false;
  HttpTestServer server([&](int fd, const HttpTestRequest& request, HttpTestServer&) {
    // Only the first answer of each round breaks off; the loop below sets the count back to zero
    // for the second round.
    if (answers++ == 0) {
      // Promises everything, sends a third, and goes away.
      HttpTestServer::Send(fd,
                           HttpHead("200 OK", {"Content-Length: " + std::to_string(bytes.size())}) +
                               bytes.substr(0, 70000));
    } else if (restartWhole) {
      HttpTestServer::Send(
          fd, HttpHead("200 OK", {"Content-Length: " + std::to_string(bytes.size())}) + bytes);
    } else {
      ServeWhole(fd, request, bytes);
    }
  });
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "the server sends the whole file again" : "the server sends the rest");
    // Changed before the round's first download begins, so both of its requests see the same
    // setting.
    restartWhole = whole;
    answers = 0;
    std::string asset = whole ? "A2" : "A1";
    std::string resource = addAsset(asset, server.url("/" + asset), bytes);
    Result broken = download(asset);
    EXPECT_FALSE(broken.success);
    EXPECT_FALSE(broken.message.empty());
    EXPECT_FALSE(Exists(resource));
    // The part that did arrive is kept under its own name, and its length decides where the next
    // request starts.
    EXPECT_EQ(ReadFile(resource + ".part"), bytes.substr(0, 70000));
    EXPECT_EQ(onDevice(asset), "0\n");

    Result resumed = download(asset);
    EXPECT_TRUE(resumed.success) << resumed.message;
    // In the second round the server ignores the range and answers 200 with everything. The
    // download must then start the file over: appending would give 270000 bytes instead of 200000.
    EXPECT_EQ(ReadFile(resource), bytes);
    EXPECT_FALSE(Exists(resource + ".part"));
    // The range is asked for in both rounds, since the client cannot know beforehand whether the
    // server will honour it.
    EXPECT_EQ(server.requests().back().headers["range"], "bytes=70000-");
  }
}

TEST_F(HttpDownloadTest, WhatIsNotThePhotoFailsAndLeavesNothingAtItsPlace) {
  std::string bytes = Body(5000);
  std::string secret = temp_ / "secret.jpg";
  // The secret file holds exactly the expected photo. If the redirect to file: were followed, size
  // and checksum would both match and the download would succeed, so the case cannot pass by a
  // mere mismatch.
  WriteFile(secret, bytes);
  struct Case {
    const char* name;
    std::function<void(int, HttpTestServer&)> answer;
    const char* error;
    // Whether the .part file is still there afterwards. It is gone in the two cases where the
    // received bytes themselves were wrong, so a later try cannot resume from them.
    bool partKept;
  } cases[] = {
      {"not found",
       [](int fd, HttpTestServer&) {
         HttpTestServer::Send(fd, HttpHead("404 Not Found", {"Content-Length: 3"}) + "no!");
       },
       "HTTP 404", true},
      {"server error, no body",
       [](int fd, HttpTestServer&) {
         HttpTestServer::Send(fd, HttpHead("503 Busy", {"Content-Length: 0"}));
       },
       "HTTP 503", true},
      {"longer than promised",
       [&](int fd, HttpTestServer&) {
         // The header and the body agree on 5010 bytes, so HTTP sees nothing wrong; only the 5000
         // stored with the asset shows the surplus.
         HttpTestServer::Send(fd,
                              HttpHead("200 OK", {"Content-Length: 5010"}) + bytes + "0123456789");
       },
       "larger than expected", false},
      {"other bytes",
       [&](int fd, HttpTestServer&) {
         // The length is right, which leaves the checksum as the one thing that can tell this from
         // the photo.
         HttpTestServer::Send(fd, HttpHead("200 OK", {"Content-Length: 5000"}) + Body(5000, 'b'));
       },
       "checksum mismatch", false},
      {"a redirect to file:",
       [&](int fd, HttpTestServer&) {
         HttpTestServer::Send(
             fd, HttpHead("302 Found", {"Location: file://" + secret, "Content-Length: 0"}));
       },
       "", true},
      {"redirects without end",
       [](int fd, HttpTestServer& server) {
         HttpTestServer::Send(
             fd, HttpHead("302 Found", {"Location: " + server.url("/again"), "Content-Length: 0"}));
       },
       "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count below belongs to this case alone.
    HttpTestServer server(
        [&](int fd, const HttpTestRequest&, HttpTestServer& self) { c.answer(fd, self); });
    std::string asset = "A" + std::to_string(n++);
    std::string resource = addAsset(asset, server.url("/photo.jpg"), bytes);
    Result result = download(asset);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.message.empty());
    EXPECT_THAT(result.message, HasSubstr(c.error));
    EXPECT_FALSE(Exists(resource));
    EXPECT_EQ(Exists(resource + ".part"), c.partKept);
    EXPECT_EQ(onDevice(asset), "0\n");
    // At most five redirects are followed.
    EXPECT_LE(server.requests().size(), 6u);
  }
}

TEST_F(HttpDownloadTest, AServerThatStopsSendingFailsTheDownloadAtTheLowSpeedLimit) {
  // Short limits keep the test quick: under 1024 bytes a second for one second is enough to give
  // up.
  library_->setDownloadLimits({.connectTimeoutMs = 2000,
                               .lowSpeedBytesPerSecond = 1024,
                               .lowSpeedSeconds = 1,
                               .maxRedirects = 5});
  std::string bytes = Body(50000);
  HttpTestServer server([&](int fd, const HttpTestRequest&, HttpTestServer& self) {
    HttpTestServer::Send(fd, HttpHead("200 OK", {"Content-Length: 50000"}) + bytes.substr(0, 2000));
    self.stall(20s);
  });
  std::string resource = addAsset("A1", server.url("/a.jpg"), bytes);
  auto started = std::chrono::steady_clock::now();
  Result result = download("A1");
  // The server means to stall for 20 seconds, so ending within 10 shows that the client gave up by
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(result.success);
  EXPECT_THAT(result.message, HasSubstr("too slow"));
  EXPECT_FALSE(Exists(resource));
  // A stalled transfer keeps what it received, as a broken connection does.
  EXPECT_EQ(ReadFile(resource + ".part"), bytes.substr(0, 2000));
}

TEST_F(HttpDownloadTest, TenAtOnceRunFourAtATime) {
  std::string bytes = Body(3000);
  HttpTestServer server([&](int fd, const HttpTestRequest& request, HttpTestServer& self) {
    // Holding each answer back for a moment makes the downloads overlap; without it they might
    // finish too fast for four to be seen together.
    self.stall(200ms);
    ServeWhole(fd, request, bytes);
  });
  // Sized before the first start, because the handlers keep pointers to the elements and a growing
  // vector would move them.
  std::vector<Result> results(10);
  for (int i = 0; i < 10; ++i)
    addAsset("A" + std::to_string(i), server.url("/" + std::to_string(i)), bytes);
  for (int i = 0; i < 10; ++i) start("A" + std::to_string(i), &results[i]);
  ASSERT_TRUE(library_->waitForDownloads(30s));
  for (const Result& result : results) EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(server.requests().size(), 10u);
  // Exactly four: more would break the limit, and fewer would mean that the downloads do not use
  // it fully.
  EXPECT_EQ(server.mostAtOnce(), 4);
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM assets WHERE on_device = 1"), "10\n");
}

TEST_F(HttpDownloadTest, ALibraryEndedWhileDownloadsRunLeavesNothingHalfWritten) {
  std::string bytes = Body(50000);
  std::atomic<int> sending{0};
  HttpTestServer server([&](int fd, const HttpTestRequest&, HttpTestServer& self) {
    HttpTestServer::Send(fd,
                         HttpHead("200 OK", {"Content-Length: 50000"}) + bytes.substr(0, 10000));
    // Counted after the first 10000 bytes are sent, so a count of three means that every transfer
    // is under way.
    ++sending;
    self.stall(20s);
  });
  std::vector<Result> results(3);
  std::vector<std::string> resources;
  for (int i = 0; i < 3; ++i)
    resources.push_back(addAsset("A" + std::to_string(i), server.url("/a"), bytes));
  for (int i = 0; i < 3; ++i) start("A" + std::to_string(i), &results[i]);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ending the library before all three are running would test less than the name says. The
  // deadline keeps a download that never starts from hanging the test.
  while (sending < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  auto ending = std::chrono::steady_clock::now();
  library_.reset();
  // Ending the library has to break off the transfers, not wait for the server's 20-second stall.
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(results[i].success);
    EXPECT_FALSE(Exists(resources[i]));
  }
  // Read straight from the file, as the library object has been let go by now.
  EXPECT_EQ(Query(path_, "SELECT count(*) FROM assets WHERE on_device = 1"), "0\n");
}

}  // namespace
