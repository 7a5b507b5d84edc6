// The home-screen server on a real socket: its library driven in this process, and the program
// itself for its command line and its end.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "hosts/home-screen/home_screen.h"
#include "platform/foundation_locale.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Tests compare this with the answer byte for byte, so key order and the explicit null both count.
// A change to the English alert's wording has to be repeated here.
const std::string kAlertEn =
    "{\"alert\":{\"header\":\"Delete This Memory?\",\"message\":\"The memory will no longer be "
    "suggested. Its "
    "photos stay in your "
    "library.\",\"defaultButton\":\"Delete\",\"alternateButton\":\"Cancel\",\"otherButton\":null}}";
// Names M1, so it fits just the tests that delete that memory.
const std::string kRemovedM1 =
    "{\"result\":{\"success\":true,\"contentChange\":{\"itemIdentifiersToRemove\":[\"M1\"]}}}";
// A declined delete still reports success with no change; an action whose URL is not understood
// answers success false instead.
const std::string kKept = "{\"result\":{\"success\":true,\"contentChange\":null}}";

// nlohmann turns a braced list of pairs that start with a string into an object, which is why the
// nested itemUserInfo needs its doubled braces. The item's identifier goes in twice, at the top
// level and in the user info.
json DeleteBody(const std::string& item) {
  return {{"itemIdentifier", item},
          {"itemUserInfo", {{"VantrellMemoryIdentifierKey", item}}},
          {"url", "VantrellDeleteMemoryActionURLString"}};
}

// Every request on a connection of its own, with the Host a browser on this page sends.
struct Answer {
  // Stays 0 when no HTTP response came back, so a dropped connection shows up as a failed status
  // expectation rather than a crash.
  int status = 0;
  std::string body;
  std::string type;
};

// The server runs in this process on a thread of its own, while its extension hosts are child
// processes. A test calls startServer, talks to the server over TCP through call, get or post, and
// checks effects in the library file through rejected. TearDown stops whatever is still running.
class HomeScreenTest : public ::testing::Test {
 protected:
  // LC_ALL and LC_MESSAGES take precedence over LANG, so both are cleared; otherwise the language
  // of the machine running the tests would decide the expected texts.
  void SetUp() override {
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // Has to follow the environment changes, so that a locale worked out for an earlier test in
    // this process does not carry over.
    ResetCurrentLocaleForTesting();
    // As the program does: a host or service that ended must not end the test when the server
    // writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    // Kept in memory so that a photo answer can be compared with the exact bytes of the file.
    png_ = ReadFile(fs::path(FIXTURES_DIR) / "key-photo.png");
    // The link leads to a valid PNG, so a refusal of A-link can only be due to its being a link.
    MakeSymlink(folder_.write("real.png", png_), folder_ / "link.png");
    // An image's extension on contents that are no image: the file's name must not be enough to
    // have it served.
    folder_.write("text.png", "no image here");
    // Just the opening bytes are those of a JPEG, and that is enough for the server to answer with
    // image/jpeg.
    folder_.write("photo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg body");
    makeLibrary();
  }
  void TearDown() override { stopServer(); }

  // Replaces the library with a fresh one in which no memory is rejected. It deletes the database
  // file, so a test that calls it again stops the server first.
  void makeLibrary() {
    // Each asset is one photo case: A1 a PNG, A2 a JPEG, A-link a symbolic link, A-text a file
    // that is no image, A-none an asset without a path. The feed's single row lists M1 before M2,
    // and the play test relies on M2 being the second item.
    json description = {{"library", {{"cloud_photo_library_enabled", "1"}}},
                        {"assets",
                         {{{"local_identifier", "A1"}, {"resource_path", folder_ / "real.png"}},
                          {{"local_identifier", "A2"}, {"resource_path", folder_ / "photo.jpg"}},
                          {{"local_identifier", "A-link"}, {"resource_path", folder_ / "link.png"}},
                          {{"local_identifier", "A-text"}, {"resource_path", folder_ / "text.png"}},
                          {{"local_identifier", "A-none"}}}},
                        {"memories",
                         {{{"local_identifier", "M1"},
                           {"title", "summer"},
                           {"date_text", "june 2024"},
                           {"key_asset", "A1"}},
                          {{"local_identifier", "M2"},
                           {"title", "winter"},
                           {"date_text", "december 2023"},
                           {"key_asset", "A2"}}}},
                        {"feed", json::array({json::array({"M1", "M2"})})}};
    library_ = folder_ / "library.sqlite";
    // SQLite keeps recent writes in the -wal and -shm files beside the database, and leftovers
    // must not meet a new file of the same name. fs::remove just returns false where nothing
    // exists, as on the first call.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(library_ + suffix);
    std::string described = folder_.write("library.json", description.dump());
    ProcessResult made = RunProcess({PHOTO_LIBRARY_EXECUTABLE, "create", library_, described});
    // A fatal assertion returns from this helper alone. Called from SetUp, a failure here also
    // keeps the test body from running; called from a test, the test goes on with the failure
    // recorded.
    ASSERT_EQ(made.status, 0) << made.err;
  }

  HomeScreenOptions options() const {
    HomeScreenOptions options;
    options.photoLibraryPath = library_;
    options.defaultsPath = folder_ / "defaults.plist";
    // Port 0 lets the system choose a free port, so tests can run side by side; the number chosen
    // is read back after bind.
    options.port = 0;
    options.extensionPath = EXTENSION_EXECUTABLE;
    return options;
  }
  // The alert timeout is set and the port bound on the test's own thread before serving begins, so
  // port_ is known when the first request is made. If bind fails, no thread is started.
  void startServer(std::chrono::milliseconds alertTimeout = HomeScreen::kAlertTimeout) {
    home_ = std::make_unique<HomeScreen>(options());
    home_->setAlertTimeout(alertTimeout);
    std::string error;
    ASSERT_TRUE(home_->bind(&error)) << error;
    port_ = home_->port();
    // Assigning to a std::thread that is still joinable ends the process, so a running server must
    // go through stopServer before another start.
    serving_ = std::thread([this] { home_->serve(); });
  }
  // The order matters: stop makes serve return, join waits for the thread that still uses home_,
  // and only then is the object shut down and destroyed. Calling it twice is harmless, because
  // home_ is empty the second time; TearDown depends on that after tests that stop the server
  // themselves.
  void stopServer() {
    if (!home_) return;
    home_->stop();
    // Not joinable when bind failed and the thread was never started.
    if (serving_.joinable()) serving_.join();
    home_->shutdown();
    home_.reset();
  }

  // Sends one request and waits for its answer. A method other than GET, POST or DELETE is sent as
  // PUT, so a new method needs a branch of its own. The body and type are ignored for GET and
  // DELETE.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {}, const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", port_);
    // A first request may have to wait for a host process to start, so the client is given plenty
    // of time before it gives up.
    client.set_read_timeout(60, 0);
    // A test that supplies its own Host keeps it, which is how foreign hosts are tried; otherwise
    // the header names the loopback address and the port in use.
    if (headers.find("Host") == headers.end())
      headers.emplace("Host", "127.0.0.1:" + std::to_string(port_));
    httplib::Result result =
        method == "GET"      ? client.Get(path.c_str(), headers)
        : method == "POST"   ? client.Post(path.c_str(), headers, body, type.c_str())
        : method == "DELETE" ? client.Delete(path.c_str(), headers)
                             : client.Put(path.c_str(), headers, body, type.c_str());
    if (!result) return {};
    // A missing Content-Type header gives an empty string.
    return {result->status, result->body, result->get_header_value("Content-Type")};
  }
  Answer get(const std::string& path, httplib::Headers headers = {}) {
    return call("GET", path, "", std::move(headers));
  }
  // dump() throws on strings that are not UTF-8 and can produce nothing but well-formed JSON, so
  // tests of malformed bodies pass raw text to call instead.
  Answer post(const std::string& path, const json& body) { return call("POST", path, body.dump()); }

  // "1" or "0", as the library file holds it.
  std::string rejected(const std::string& memory) {
    // Read by a separate process from the file on disk, not asked of the server, so the result
    // shows what was really written.
    ProcessResult shown = RunProcess({PHOTO_LIBRARY_EXECUTABLE, "show", library_});
    // With exceptions turned off, output that is not JSON gives a discarded value, which is no
    // object and so leads to the "missing" text below.
    json library = json::parse(shown.out, nullptr, false);
    if (library.is_object() && library["memories"].is_array()) {
      for (const json& row : library["memories"]) {
        // A row without a "rejected" key counts as "0".
        if (row.value("local_identifier", "") == memory)
          return row.value("rejected", false) ? "1" : "0";
      }
    }
    // Equal to neither "0" nor "1", so the comparison fails and its message shows what the tool
    // printed.
    return "missing: " + shown.out + shown.err;
  }
  // What the extension itself answers for one content request.
  std::string extensionContent(const std::string& language) {
    // Runs the extension directly on the same library and defaults as the server, which makes its
    // output the expected body. It reads the library at the moment of the call, so after a delete
    // the expectation changes along with it.
    ProcessResult result =
        RunProcess({EXTENSION_EXECUTABLE, "--photo-library", library_, "--defaults",
                    folder_ / "defaults.plist"},
                   {.input = "{\"request\":\"loadTopShelfContent\"}\n",
                    .environment = {{"LANG", language + ".UTF-8"}, {"LC_ALL", std::nullopt}}});
    // Keeps the first line, without its newline; output that has no newline is returned whole.
    return result.out.substr(0, result.out.find('\n'));
  }

  // Declared first and so destroyed last: the files outlive the server object that uses them.
  TemporaryFolder folder_;
  std::string library_;
  std::string png_;
  std::unique_ptr<HomeScreen> home_;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process; TearDown sees to it.
  std::thread serving_;
  // Filled from the server in this process, or from the line the program prints when it is ready,
  // so call works with either.
  int port_ = 0;
};

TEST_F(HomeScreenTest, ContentIsTheHostsAnswerInTheLanguageAsked) {
  startServer();
  // A language without a translation falls back to the server's own, and so does a value shaped
  // like a path. These five requests therefore come down to two languages, en and de, and to the
  // two host processes counted at the end.
  const std::pair<std::string, std::string> cases[] = {{"/api/content", "en_US"},
                                                       {"/api/content?lang=de", "de_DE"},
                                                       {"/api/content?lang=en", "en_US"},
                                                       {"/api/content?lang=xx", "en_US"},
                                                       {"/api/content?lang=../de", "en_US"}};
  for (const auto& [path, language] : cases) {
    SCOPED_TRACE(path);
    Answer answer = get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.type, "application/json");
    EXPECT_EQ(answer.body, extensionContent(language));
  }
  // The comparison in the loop takes its expectation from the extension itself; a literal German
  // word also shows that the translation was really used.
  EXPECT_THAT(get("/api/content?lang=de").body, HasSubstr("\"title\":\"Abspielen\""));
  // One host per language.
  EXPECT_EQ(home_->hostProcesses().size(), 2u);
}

TEST_F(HomeScreenTest, TheServersOwnLanguageIsTheDefault) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  // SetUp has already settled the locale as English, so it is reset again after LANG changes and
  // before the server is made.
  ResetCurrentLocaleForTesting();
  startServer();
  EXPECT_THAT(get("/api/content").body, HasSubstr("\"title\":\"Abspielen\""));
  // An unknown language gets the server's German here, not English: the fallback follows the
  // server and is not fixed.
  EXPECT_THAT(get("/api/content?lang=fr").body, HasSubstr("\"title\":\"Abspielen\""));
  EXPECT_THAT(get("/api/content?lang=en").body, HasSubstr("\"title\":\"Play\""));
  Answer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("data-server-lang=\"de\""));
}

TEST_F(HomeScreenTest, PhotosAreServedOnlyFromPlainImageFiles) {
  startServer();
  Answer photo = get("/api/photo?asset=A1");
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.type, "image/png");
  EXPECT_EQ(photo.body, png_);
  EXPECT_EQ(get("/api/photo?asset=A2").type, "image/jpeg");
  // A link, a file that is no image, an asset without a path, an unknown asset and a missing
  // parameter get the same 404 and body, so the answer does not tell which one applied.
  for (const char* path : {"/api/photo?asset=A-link", "/api/photo?asset=A-text",
                           "/api/photo?asset=A-none", "/api/photo?asset=nothing", "/api/photo"}) {
    SCOPED_TRACE(path);
    Answer refused = get(path);
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.body, "{\"error\":\"no photo for this asset\"}");
  }
}

// An imported photo's card shows its thumbnail, also while the photo itself is still in the
// cloud; without one, or when it is gone, the resource is served as before.
TEST_F(HomeScreenTest, AThumbnailIsServedInPlaceOfTheResource) {
  std::string thumbnail = folder_.write("A2.thumb.jpg", "\xff\xd8\xff thumbnail");
  // Written straight into the database before the server starts. A2 has a photo and a thumbnail,
  // A-none a thumbnail alone, and A1 a thumbnail path where no file exists. The / operator binds
  // tighter than +, so the folder and file name are joined before the SQL text around them.
  ProcessResult set = RunProcess({"/usr/bin/sqlite3", library_,
                                  "UPDATE assets SET thumbnail_path = '" + thumbnail +
                                      "' WHERE local_identifier IN "
                                      "('A2', 'A-none'); UPDATE assets SET thumbnail_path = '" +
                                      folder_ / "gone.jpg" + "' WHERE local_identifier = 'A1'"});
  ASSERT_EQ(set.status, 0) << set.err;
  startServer();
  // A2 shows that the thumbnail wins over an existing photo; A-none would be a 404 without one.
  for (const char* asset : {"A2", "A-none"}) {
    Answer photo = get(std::string("/api/photo?asset=") + asset);
    EXPECT_EQ(photo.status, 200) << asset;
    EXPECT_EQ(photo.body, ReadFile(thumbnail)) << asset;
  }
  // A1's thumbnail file is missing, so the photo itself is sent and not an error.
  EXPECT_EQ(get("/api/photo?asset=A1").body, png_);
}

TEST_F(HomeScreenTest, ADeleteAnsweredOnScreenReachesTheLibrary) {
  // A delete takes two requests: the action answers with the alert, and the response to the alert
  // answers with the result. "default" presses Delete and ends with the memory rejected, \"1\";
  // "alternate" presses Cancel and leaves it at "0".
  const std::pair<const char*, std::string> cases[] = {{"default", "1"}, {"alternate", "0"}};
  for (const auto& [response, rejectedAfter] : cases) {
    SCOPED_TRACE(response);
    startServer();
    Answer alert = post("/api/action", DeleteBody("M1"));
    EXPECT_EQ(alert.status, 200);
    EXPECT_EQ(alert.body, kAlertEn);
    Answer result = post("/api/alert", {{"response", response}});
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, rejectedAfter == "1" ? kRemovedM1 : kKept);
    EXPECT_EQ(rejected("M1"), rejectedAfter);
    // Nothing waits any more.
    EXPECT_EQ(post("/api/alert", {{"response", "default"}}).status, 409);
    // M1 may now be rejected, so the next case needs a new library, and the server has to let go
    // of the old file before it is deleted.
    stopServer();
    makeLibrary();
  }
}

TEST_F(HomeScreenTest, AnActionWithoutAnAlertIsAnsweredAtOnce) {
  startServer();
  // The URL is not the delete action's, so no alert is raised and the final result comes back from
  // the first request.
  Answer answer =
      post("/api/action", {{"itemIdentifier", "M1"}, {"url", "com.obrix.Vantrell://elsewhere"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"result\":{\"success\":false,\"contentChange\":null}}");
}

// Where a request breaks several rules, the earlier check decides the status. A foreign Host on an
// unknown path gives 403, not 404; PUT with an unusable body gives 405, not 400; a form body gives
// 415, not 400; and a bad response while no alert waits gives 400, not 409.
TEST_F(HomeScreenTest, RequestsAreCheckedInOrder) {
  startServer();
  std::string port = std::to_string(port_);
  // The rows fill these members by position: name, method, path, body, type, headers, status.
  // Empty headers mean that call adds the server's own Host.
  const struct {
    const char* name;
    std::string method, path, body, type;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"foreign Host", "GET", "/api/content", "", "", {{"Host", "evil.example:" + port}}, 403},
      {"Host with another port", "GET", "/", "", "", {{"Host", "127.0.0.1:1"}}, 403},
      {"foreign Host first", "GET", "/nowhere", "", "", {{"Host", "attacker.example"}}, 403},
      {"foreign Origin",
       "POST",
       "/api/action",
       DeleteBody("M1").dump(),
       "application/json",
       {{"Origin", "http://evil.example"}},
       403},
      {"null Origin", "GET", "/api/content", "", "", {{"Origin", "null"}}, 403},
      {"https Origin",
       "GET",
       "/api/content",
       "",
       "",
       {{"Origin", "https://127.0.0.1:" + port}},
       403},
      {"own Origin",
       "GET",
       "/api/photo?asset=A1",
       "",
       "",
       {{"Origin", "http://127.0.0.1:" + port}},
       200},
      {"localhost",
       "GET",
       "/api/photo?asset=A1",
       "",
       "",
       {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
       200},
      {"unknown path", "GET", "/api/contents", "", "", {}, 404},
      {"unknown path with a body", "POST", "/etc/passwd", "{}", "application/json", {}, 404},
      {"other method", "DELETE", "/api/content", "", "", {}, 405},
      {"GET of a POST path", "GET", "/api/action", "", "", {}, 405},
      {"PUT", "PUT", "/api/alert", "{}", "application/json", {}, 405},
      {"text/plain", "POST", "/api/action", DeleteBody("M1").dump(), "text/plain", {}, 415},
      {"form",
       "POST",
       "/api/alert",
       "response=default",
       "application/x-www-form-urlencoded",
       {},
       415},
      {"not JSON", "POST", "/api/action", "{\"itemIdentifier\":", "application/json", {}, 400},
      {"an array", "POST", "/api/action", "[]", "application/json", {}, 400},
      {"out of range", "POST", "/api/action", "{\"x\":1e999}", "application/json", {}, 400},
      {"no UTF-8",
       "POST",
       "/api/action",
       "{\"itemIdentifier\":\"\xff\"}",
       "application/json",
       {},
       400},
      {"bad response", "POST", "/api/alert", "{\"response\":\"yes\"}", "application/json", {}, 400},
      {"no alert waits",
       "POST",
       "/api/alert",
       "{\"response\":\"cancel\"}",
       "application/json; charset=utf-8",
       {},
       409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call(c.method, c.path, c.body, c.headers, c.type);
    EXPECT_EQ(answer.status, c.status);
    // The accepted rows fetch a photo, so the JSON error shape is expected of the refused ones
    // alone.
    if (c.status != 200) {
      EXPECT_EQ(answer.type, "application/json");
      EXPECT_THAT(answer.body, StartsWith("{\"error\":\""));
    }
  }
  // Some refused rows carry a complete delete of M1. The last row's 409 shows that none of them
  // left an alert waiting, and this shows that the library was not touched.
  EXPECT_EQ(rejected("M1"), "0");
}

// Sends raw bytes and reads until the server closes the connection.
std::string RawExchange(int port, const std::string& bytes, const char* address = "127.0.0.1") {
  // Close-on-exec keeps this socket out of the child processes that the server starts from this
  // same process; a copy held there would keep the connection open after the close below.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    // Stands for any failure to connect, so callers can compare it like a normal answer.
    return "refused";
  }
  // If the server keeps the connection open, recv fails after ten seconds without data and the
  // text received so far is returned, so the test cannot hang.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error return instead of a signal.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // The server may refuse and close before the whole request is sent; what it answered is still
    // worth reading, so sending just stops.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char chunk[4096];
  ssize_t n;
  // Zero means that the server closed the connection, a negative value an error or the timeout;
  // both end the reading.
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
    out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(HomeScreenTest, AChunkedBodyIsBoundedAndARefusedBodyIsNeverReadAsARequest) {
  startServer();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // A body announced over the bound is refused before it is sent (or read), and before its
  // media type is looked at.
  std::string announced =
      RawExchange(port_, "POST /api/action HTTP/1.1\r\n" + host +
                             "Content-Type: text/plain\r\nContent-Length: 1048577\r\n\r\n");
  // 1048577 is 1024 * 1024 + 1, one byte over a mebibyte. No body byte is sent, so the answer can
  // only come from the announced length, and the text/plain type would have given 415 had it been
  // checked first.
  EXPECT_THAT(announced, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(announced, HasSubstr("{\"error\":\"body too large\"}"));

  // The chunk size is written in hexadecimal: 200000 is 2097152, which is 2 * 1024 * 1024. The two
  // must change together. With no length announced, the server has to count the bytes as they
  // arrive.
  std::string big(2 * 1024 * 1024, 'a');
  std::string chunked = "POST /api/action HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        "200000\r\n" + big + "\r\n0\r\n\r\n";
  std::string answer = RawExchange(port_, chunked);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  // The search starts at 1 to pass over the first status line. A second one would mean that
  // leftover body bytes had been answered as another request.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);

  // A body that holds a request of its own, sent to a path that is refused at once.
  std::string inner = "POST /api/action HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(DeleteBody("M1").dump().size()) + "\r\n\r\n" +
                      DeleteBody("M1").dump();
  // The outer length covers the whole inner request, which would be valid by itself with the right
  // Host and type. If the refused body were left unread on an open connection, it would be taken
  // as the next request and raise an alert; the 409 at the end shows that none waits.
  answer = RawExchange(port_, "POST /nowhere HTTP/1.1\r\n" + host + "Content-Length: " +
                                  std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 404 "));
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos);
  EXPECT_EQ(post("/api/alert", {{"response", "default"}}).status, 409);
}

TEST_F(HomeScreenTest, OnlyTheLoopbackAddressIsServed) {
  startServer();
  // The same bytes go to both addresses, so the address alone accounts for the different outcome.
  std::string request =
      "GET /api/photo?asset=A1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
  EXPECT_THAT(RawExchange(port_, request), StartsWith("HTTP/1.1 200 "));
  // Another address of the loopback network reaches this machine but not the server.
  EXPECT_EQ(RawExchange(port_, request, "127.0.0.2"), "refused");
}

TEST_F(HomeScreenTest, AWaitingAlertHoldsItsHostOnly) {
  startServer();
  // Before any content answer, a content request for the waiting host's language cannot be served.
  ASSERT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
  // The host is busy with its alert and there is no earlier content to fall back on, hence 409.
  EXPECT_EQ(get("/api/content").status, 409);
  EXPECT_EQ(post("/api/alert", {{"response", "cancel"}}).body, kKept);

  // From here on the server has a content answer to repeat, so the same request gives 200 with the
  // old body while the alert waits.
  std::string before = get("/api/content").body;
  ASSERT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
  Answer held = get("/api/content");
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, before);
  // A host holds one alert at a time; the second action is refused rather than queued, and M2
  // stays unrejected.
  EXPECT_EQ(post("/api/action", DeleteBody("M2")).status, 409);
  // The other language's host goes on, and has no alert of its own to answer.
  EXPECT_THAT(get("/api/content?lang=de").body, HasSubstr("Abspielen"));
  // An alert belongs to the language it was raised in, so answering under de finds nothing waiting
  // and leaves the English alert in place.
  EXPECT_EQ(call("POST", "/api/alert?lang=de", "{\"response\":\"default\"}").status, 409);
  EXPECT_EQ(post("/api/alert", {{"response", "default"}}).body, kRemovedM1);
  EXPECT_EQ(rejected("M1"), "1");
  EXPECT_EQ(rejected("M2"), "0");
  // Once the alert is answered the content is fetched anew: the expected body is computed after
  // the delete, so a repeat of the old answer would not match.
  EXPECT_EQ(get("/api/content").body, extensionContent("en_US"));
}

TEST_F(HomeScreenTest, AnAlertLeftUnansweredIsCancelled) {
  // Replaces the default timeout so that the alert runs out during the test.
  startServer(300ms);
  ASSERT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The 409 serves as the sign that the alert still waits. That works because no content was
  // requested before the action; with an earlier answer to repeat, the status would be 200 from
  // the start. The deadline keeps a timeout that does not happen from looping for ever.
  while (get("/api/content").status == 409 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // A late answer, even one that confirms, must not delete anything.
  EXPECT_EQ(post("/api/alert", {{"response", "default"}}).status, 409);
  EXPECT_EQ(rejected("M1"), "0");
  // The cancelled alert leaves its host free to raise the next one.
  EXPECT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
}

TEST_F(HomeScreenTest, AHostThatEndsIsStartedAgain) {
  startServer();
  ASSERT_EQ(get("/api/content").status, 200);
  std::vector<pid_t> first = home_->hostProcesses();
  ASSERT_EQ(first.size(), 1u);
  // SIGKILL cannot be caught, so the host gets no chance to finish or say goodbye.
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  Answer again = get("/api/content");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, extensionContent("en_US"));
  std::vector<pid_t> second = home_->hostProcesses();
  ASSERT_EQ(second.size(), 1u);
  // A different process id shows that the 200 came from a new host.
  EXPECT_NE(second[0], first[0]);
  // Ended while an alert waited: the action is answered as the host's failure, the next goes on.
  ASSERT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
  ASSERT_EQ(::kill(second[0], SIGKILL), 0);
  // The alert was lost with its host, so the answer is 502 and not the 409 for an alert that does
  // not exist. The next action starts over with a new host.
  EXPECT_EQ(post("/api/alert", {{"response", "default"}}).status, 502);
  EXPECT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
  EXPECT_EQ(post("/api/alert", {{"response", "default"}}).body, kRemovedM1);
}

// The system menu: its modules file, read by the server, and menu-service behind it.
const std::string kMenuModules =
    "{\"modules\":[\n"
    "{\"class\":\"QorlPeoplePickerPersonModule\",\"selected\":true,\"user\":{\"firstName\":\"Ada\","
    "\"lastName\":\"Byron\"}},\n"
    "{\"class\":\"QorlNowPlayingModule\",\"buttonViewController\":{\"titleText\":\"Song\","
    "\"secondaryText\":\"Band\"}},\n"
    "{\"class\":\"QorlPeoplePickerPersonModule\",\"user\":{\"firstName\":\"<b>Eve</"
    "b>\",\"lastName\":\"&amp;\"},\"extra\":[1,2]}\n"
    "]}\n";

// What is left in the folder speech is made in: nothing may stay behind.
std::vector<std::string> Entries(const std::string& folder) {
  // Holds bare file names, so a failed expectation lists what was left without the temporary
  // folder's path.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

// espeak-ng's own speech of the words, made as the server must make it.
std::string EspeakWav(const std::string& words, const std::string& voice) {
  // The words go in through standard input, so text that looks like an option is still spoken. The
  // file is read into the return value before the temporary folder is removed.
  TemporaryFolder folder;
  RunProcess({"/usr/bin/espeak-ng", "-v", voice, "-w", folder / "speech.wav"}, {.input = words});
  return ReadFile(folder / "speech.wav");
}

// Adds a modules file and the menu service to the fixture. Its tests start the server with
// startMenu, and stopServer and TearDown work as before.
class SystemMenuTest : public HomeScreenTest {
 protected:
  void SetUp() override {
    // Comes first because it sets the locale and builds the library that the menu tests use as
    // well.
    HomeScreenTest::SetUp();
    menu_ = folder_.write("modules.json", kMenuModules);
    // A folder with nothing else in it, so an entry found there after a test must come from making
    // speech.
    speechFolder_ = folder_ / "speech";
    MakeDirs(speechFolder_);
  }
  // Each test can adjust the options through `change`, which runs last and so overrides the
  // defaults set here. The modules are loaded before the port is bound, and a failure of either
  // leaves no serving thread behind.
  void startMenu(const std::function<void(HomeScreenOptions&)>& change = {}) {
    // The local variable hides the method of the same name, so the call needs this->.
    HomeScreenOptions options = this->options();
    options.menuPath = menu_;
    options.bundlesPath = AXBUNDLES_DIR;
    options.menuServicePath = MENU_SERVICE_EXECUTABLE;
    options.speechFolderParent = speechFolder_;
    if (change) change(options);
    home_ = std::make_unique<HomeScreen>(options);
    std::string error;
    ASSERT_TRUE(home_->loadMenu(&error)) << error;
    ASSERT_TRUE(home_->bind(&error)) << error;
    port_ = home_->port();
    serving_ = std::thread([this] { home_->serve(); });
  }
  // The menu answer made from the file's modules (with their state changed by `change`) and the
  // announcements menu-service --serve itself gives for them.
  std::string expectedMenu(const std::string& language,
                           const std::function<void(nlohmann::ordered_json&)>& change = {}) {
    // ordered_json keeps the keys as the file has them. The answer is compared as text, and plain
    // json would sort them.
    nlohmann::ordered_json modules = nlohmann::ordered_json::parse(kMenuModules)["modules"];
    if (change) change(modules);
    std::string lines;
    // The service reads one module per line and prints one announcement per line, so line i of its
    // output belongs to module i.
    for (const auto& module : modules) lines += module.dump() + "\n";
    ProcessResult served = RunProcess(
        {MENU_SERVICE_EXECUTABLE, "--bundles", AXBUNDLES_DIR, "--serve"},
        {.input = lines, .environment = {{"LANG", language + ".UTF-8"}, {"LC_ALL", std::nullopt}}});
    std::vector<std::string> announcements = Lines(served.out);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < modules.size(); ++i) {
      // at(i) throws when the service printed fewer lines than there are modules, which fails the
      // test instead of reading past the end.
      list.push_back({{"index", i},
                      {"module", modules[i]},
                      {"announcement", nlohmann::ordered_json::parse(announcements.at(i))}});
    }
    return nlohmann::ordered_json({{"modules", list}}).dump();
  }

  std::string menu_;
  std::string speechFolder_;
};

TEST_F(SystemMenuTest, TheMenuIsEachModuleWithItsAnnouncementInTheLanguageAsked) {
  startMenu();
  // xx falls back to English and shares its service, so three requests need two services.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/menu", "en_US"}, {"/api/menu?lang=de", "de_DE"}, {"/api/menu?lang=xx", "en_US"}};
  for (const auto& [path, language] : cases) {
    SCOPED_TRACE(path);
    Answer answer = get(path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.type, "application/json");
    EXPECT_EQ(answer.body, expectedMenu(language));
  }
  EXPECT_THAT(get("/api/menu?lang=de").body, HasSubstr("\"label\":\"Aktuelle Wiedergabe\""));
  // One service per language.
  EXPECT_EQ(home_->systemMenu().serviceProcesses().size(), 2u);
}

TEST_F(SystemMenuTest, SelectingAPersonUnselectsTheOthers) {
  startMenu();
  Answer selected = post("/api/menu/select", {{"index", 2}});
  EXPECT_EQ(selected.status, 200);
  // Module 0 loses its selection explicitly, while module 2 had no "selected" key and gains one
  // after its existing keys. Module 1 is no person and stays as it was.
  auto second = [](nlohmann::ordered_json& modules) {
    modules[0]["selected"] = false;
    modules[2]["selected"] = true;
  };
  EXPECT_EQ(selected.body, expectedMenu("en_US", second));
  // The selection is shared by the languages: made through the default one, it shows in the German
  // menu too.
  EXPECT_EQ(get("/api/menu?lang=de").body, expectedMenu("de_DE", second));
  // Module 1 exists but is no person, and 3 is one past the last index. Nothing is converted to a
  // number: \"0\", 0.5 and true are refused although each could be read as a valid index.
  const std::pair<const char*, std::string> refused[] = {
      {"the now-playing module", "{\"index\":1}"},
      {"past the end", "{\"index\":3}"},
      {"negative", "{\"index\":-1}"},
      {"a string", "{\"index\":\"0\"}"},
      {"a fraction", "{\"index\":0.5}"},
      {"a boolean", "{\"index\":true}"},
      {"no index", "{}"},
      {"an array", "[0]"},
      {"not JSON", "{\"index\":"}};
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    Answer answer = call("POST", "/api/menu/select", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body, StartsWith("{\"error\":\""));
  }
  // Module 2 is still selected, so none of the refused requests cleared or moved the selection.
  EXPECT_EQ(get("/api/menu").body, expectedMenu("en_US", second));
}

TEST_F(SystemMenuTest, APlayedItemIsWhatEveryNowPlayingModuleShows) {
  startMenu();
  // No content answer yet: no item to play.
  EXPECT_EQ(post("/api/play", {{"itemIdentifier", "M1"}}).status, 404);
  // This request does two jobs: it supplies the expected titles, and it makes its items playable.
  json content = json::parse(get("/api/content").body)["content"];
  ASSERT_TRUE(content.is_object());
  json item = content["items"][1];
  // Guards the assumption that the feed's order puts M2 second.
  ASSERT_EQ(item["identifier"], "M2");
  Answer played = post("/api/play", {{"itemIdentifier", "M2"}});
  EXPECT_EQ(played.status, 200);
  // The whole button description is replaced, not merged: the item's title becomes the title text
  // and its context title the secondary text.
  auto playing = [&](nlohmann::ordered_json& modules) {
    modules[1]["buttonViewController"] = {{"titleText", item["title"]},
                                          {"secondaryText", item["contextTitle"]}};
  };
  EXPECT_EQ(played.body, expectedMenu("en_US", playing));
  // Shows that the new title reached the spoken announcement as well as the module's own data.
  EXPECT_THAT(played.body, HasSubstr("\"value\":\"" + item["title"].get<std::string>() + ", "));
  // Only the items of that language's last content answer can be played.
  EXPECT_EQ(post("/api/play?lang=de", {{"itemIdentifier", "M1"}}).status, 404);
  // An unknown identifier is 404, while one of the wrong type, or a body that is no object, is
  // 400.
  EXPECT_EQ(post("/api/play", {{"itemIdentifier", "M3"}}).status, 404);
  EXPECT_EQ(post("/api/play", {{"itemIdentifier", 7}}).status, 400);
  EXPECT_EQ(call("POST", "/api/play", "\"M1\"").status, 400);
  EXPECT_EQ(get("/api/menu").body, expectedMenu("en_US", playing));
}

TEST_F(SystemMenuTest, SpeechIsTheScreenReadersWordsSpokenByEspeak) {
  // The expected sound is made by the installed program, so without it there is nothing to compare
  // with.
  if (::access("/usr/bin/espeak-ng", X_OK) != 0) GTEST_SKIP() << "espeak-ng is not installed";
  startMenu();
  // The words are the announcement's parts joined with a comma and a space. The last row must
  // reach the speech program as written, with its tags and its entity neither removed nor decoded.
  const struct {
    const char* path;
    const char* words;
    const char* voice;
  } cases[] = {
      {"/api/speech?index=0", "Ada Byron, selected", "en"},
      {"/api/speech?index=1&lang=en", "Now Playing, button, Song, Band", "en"},
      {"/api/speech?lang=de&index=0", "Ada Byron, ausgewählt", "de"},
      {"/api/speech?lang=de&index=1", "Aktuelle Wiedergabe, Schalter, Song, Band", "de"},
      {"/api/speech?index=2", "<b>Eve</b> &amp;", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = get(c.path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.type, "audio/wav");
    // Keeps two empty or nearly empty results from passing as equal.
    EXPECT_GT(answer.body.size(), 1000u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary sound data.
    EXPECT_TRUE(answer.body == EspeakWav(c.words, c.voice));
  }
  // A selection changes what is said.
  post("/api/menu/select", {{"index", 2}});
  // Module 2 now holds the selection, so the first person is announced without "selected".
  EXPECT_TRUE(get("/api/speech?index=0").body == EspeakWav("Ada Byron", "en"));
  // A bad index is 404 here, where selecting gives 400. 99999999999 does not fit in 32 bits and
  // must not wrap round to an index that exists.
  for (const char* path : {"/api/speech?index=3", "/api/speech?index=-1", "/api/speech?index=x",
                           "/api/speech", "/api/speech?index=99999999999"}) {
    SCOPED_TRACE(path);
    Answer answer = get(path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "{\"error\":\"no such module\"}");
  }
  EXPECT_THAT(Entries(speechFolder_), ::testing::IsEmpty());
}

TEST_F(SystemMenuTest, EspeakThatIsMissingFailsOrHangsIs503AndLeavesNothing) {
  TemporaryFolder bin;
  std::string pids = bin / "pids";
  // Each script first notes its process id, so the end of the test can check that it is gone. The
  // speech program is called with -v, a voice, -w and a file, which makes the output file \"$4\".
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = bin.write(name, "#!/bin/sh\necho $$ >> " + pids + "\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  };
  // The cases differ in what is left to clean up: nothing was started, a partial file with a
  // failing status, a partial file with a program still running, and a successful status without a
  // file. "exec" lets sleep keep the noted process id.
  const struct {
    const char* name;
    std::string program;
  } cases[] = {
      {"missing", bin / "absent"},
      {"failing", script("failing", "cat > /dev/null; echo partial > \"$4\"; exit 1\n")},
      {"hanging", script("hanging", "echo partial > \"$4\"; exec sleep 60\n")},
      {"writing nothing", script("silent", "cat > /dev/null\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startMenu([&](HomeScreenOptions& options) {
      options.speechProgram = c.program;
      options.speechTimeout = 300ms;
    });
    auto started = std::chrono::steady_clock::now();
    Answer answer = get("/api/speech?index=0");
    EXPECT_EQ(answer.status, 503);
    EXPECT_THAT(answer.body, StartsWith("{\"error\":\""));
    // Well under the 60 seconds of the hanging script, so the 300 ms limit must have cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    stopServer();
  }
  EXPECT_THAT(Entries(speechFolder_), ::testing::IsEmpty());
  // Every program that was started has ended.
  for (const std::string& pid : Lines(ReadFile(pids)))
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << pid;
}

TEST_F(SystemMenuTest, AServiceThatIsGoneIsStartedAgainAndAStuckOneIsEnded) {
  startMenu([](HomeScreenOptions& options) { options.menuAnswerTimeout = 500ms; });
  std::string before = get("/api/menu").body;
  std::vector<pid_t> first = home_->systemMenu().serviceProcesses();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  // Reaped by the server before any request comes (no zombie is left waiting for one).
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A process that ended but was not reaped still has its /proc entry, so the entry's absence
  // proves the reaping. No request is sent in the loop, since one could cause it.
  while (fs::exists("/proc/" + std::to_string(first[0])) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(fs::exists("/proc/" + std::to_string(first[0])));
  EXPECT_THAT(home_->systemMenu().serviceProcesses(), ::testing::IsEmpty());
  Answer again = get("/api/menu");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, before);
  std::vector<pid_t> second = home_->systemMenu().serviceProcesses();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  // A service that stops answering is ended; the next request starts a new one.
  ASSERT_EQ(::kill(second[0], SIGSTOP), 0);
  // The stopped process still exists but cannot answer, so the request runs into the 500 ms limit
  // and gives 504 rather than the 502 of a service that ended.
  Answer stuck = get("/api/menu");
  EXPECT_EQ(stuck.status, 504);
  EXPECT_THAT(stuck.body, StartsWith("{\"error\":\""));
  // A stopped process does not act on SIGTERM until it is continued, so ending it takes SIGKILL.
  // It is already gone when the 504 arrives.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(second[0])));
  EXPECT_EQ(get("/api/menu").body, before);
  stopServer();

  // A service that cannot serve (here: a bundles folder without bundles) ends at once, twice.
  TemporaryFolder empty;
  // Each entry breaks one option on top of the normal setup. The first service starts and gives
  // up, the second cannot be started at all, and both are reported as 502.
  const std::pair<const char*, std::function<void(HomeScreenOptions&)>> failing[] = {
      {"no bundles", [&](HomeScreenOptions& options) { options.bundlesPath = empty.path(); }},
      {"no program",
       [&](HomeScreenOptions& options) { options.menuServicePath = empty / "menu-service"; }},
  };
  for (const auto& [name, change] : failing) {
    SCOPED_TRACE(name);
    startMenu(change);
    for (const char* path : {"/api/menu", "/api/speech?index=0"}) {
      Answer answer = get(path);
      EXPECT_EQ(answer.status, 502) << path;
      EXPECT_THAT(answer.body, StartsWith("{\"error\":\"the menu service ")) << path;
    }
    // Index 0 is a person and would be accepted; the answer needs announcements, though, and those
    // need the service.
    EXPECT_EQ(call("POST", "/api/menu/select", "{\"index\":0}").status, 502);
    stopServer();
  }
}

TEST_F(SystemMenuTest, AStuckServiceHoldsUpOnlyItsOwnLanguage) {
  // Long enough for the other requests below to finish while the English one is still waiting.
  startMenu([](HomeScreenOptions& options) { options.menuAnswerTimeout = 3s; });
  ASSERT_EQ(get("/api/menu").status, 200);
  std::vector<pid_t> english = home_->systemMenu().serviceProcesses();
  ASSERT_EQ(english.size(), 1u);
  std::string german = get("/api/menu?lang=de").body;
  ASSERT_EQ(::kill(english[0], SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto stuck = std::async(std::launch::async, [&] { return get("/api/menu"); });
  // Gives the request on the other thread time to reach the stopped service before the rest are
  // sent.
  std::this_thread::sleep_for(200ms);
  // Nothing else waits for it: not the page, the photos, the content, nor the other language.
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get("/api/photo?asset=A1").status, 200);
  EXPECT_EQ(get("/api/content").status, 200);
  EXPECT_EQ(get("/api/menu?lang=de").body, german);
  // Asks without waiting: the English request must still be open after the others were answered,
  // which shows that they did not queue behind it.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
  Answer answer = stuck.get();
  EXPECT_EQ(answer.status, 504);
  // The limit is 3 seconds; the lower bound of 2 shows that the request really waited for it, with
  // room for timing differences.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 2s);
  // Killed, reaped and replaced at once.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(english[0])));
  // The German service and a new English one, counted before another request could have started
  // it.
  EXPECT_EQ(home_->systemMenu().serviceProcesses().size(), 2u);
  EXPECT_EQ(get("/api/menu").status, 200);
}

TEST_F(SystemMenuTest, TheMenuPathsAreCheckedAsEveryOther) {
  startMenu();
  std::string port = std::to_string(port_);
  // Some rows test the body's end. {\"index\":2} is 11 characters, so the length 12 takes in the
  // NUL after it, which a plain C string would have lost; neither that nor text after a complete
  // value is accepted. A trailing slash makes an unknown path.
  const struct {
    const char* name;
    std::string method, path, body, type;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"foreign Host", "GET", "/api/menu", "", "", {{"Host", "evil.example:" + port}}, 403},
      {"foreign Origin",
       "POST",
       "/api/menu/select",
       "{\"index\":2}",
       "application/json",
       {{"Origin", "http://evil.example"}},
       403},
      {"foreign Origin for speech",
       "GET",
       "/api/speech?index=0",
       "",
       "",
       {{"Origin", "http://evil.example"}},
       403},
      {"unknown path", "GET", "/api/menu/", "", "", {}, 404},
      {"POST of the menu", "POST", "/api/menu", "{}", "application/json", {}, 405},
      {"GET of select", "GET", "/api/menu/select", "", "", {}, 405},
      {"GET of play", "GET", "/api/play", "", "", {}, 405},
      {"POST of speech", "POST", "/api/speech", "{}", "application/json", {}, 405},
      {"text/plain", "POST", "/api/menu/select", "{\"index\":2}", "text/plain", {}, 415},
      {"no media type", "POST", "/api/play", "{\"itemIdentifier\":\"M1\"}", "", {}, 415},
      {"a NUL after the value",
       "POST",
       "/api/menu/select",
       std::string("{\"index\":2}\0", 12),
       "application/json",
       {},
       400},
      {"something after the value",
       "POST",
       "/api/play",
       "{\"itemIdentifier\":\"M1\"} x",
       "application/json",
       {},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call(c.method, c.path, c.body, c.headers, c.type);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.type, "application/json");
    EXPECT_THAT(answer.body, StartsWith("{\"error\":\""));
  }
  std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // One byte over the bound, announced and not sent, as for the action path.
  std::string tooLarge =
      RawExchange(port_, "POST /api/menu/select HTTP/1.1\r\n" + host +
                             "Content-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_THAT(tooLarge, StartsWith("HTTP/1.1 413 "));
  // Nothing refused changed the menu.
  EXPECT_EQ(get("/api/menu").body, expectedMenu("en_US"));
}

TEST_F(SystemMenuTest, WithoutAModulesFileTheMenuIsEmpty) {
  startMenu([](HomeScreenOptions& options) { options.menuPath.clear(); });
  EXPECT_EQ(get("/api/menu").body, "{\"modules\":[]}");
  // With no modules even index 0 is out of range: 400 for selecting, 404 for speech.
  EXPECT_EQ(post("/api/menu/select", {{"index", 0}}).status, 400);
  EXPECT_EQ(get("/api/speech?index=0").status, 404);
  // Makes M1 playable, so the play request below succeeds although no module can show the item.
  ASSERT_EQ(get("/api/content").status, 200);
  EXPECT_EQ(post("/api/play", {{"itemIdentifier", "M1"}}).body, "{\"modules\":[]}");
  // No module, no service.
  EXPECT_TRUE(home_->systemMenu().serviceProcesses().empty());
}

// The program itself.
class HomeScreenProgramTest : public HomeScreenTest {
 protected:
  // The extra arguments go last, so a test can end the command line with an option that lacks its
  // value.
  std::vector<std::string> arguments(std::vector<std::string> more) {
    std::vector<std::string> all = {
        HOME_SCREEN_EXECUTABLE, "--photo-library",          library_,
        "--defaults",           folder_ / "defaults.plist", "--extension",
        EXTENSION_EXECUTABLE};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
};

// Finds direct children by reading the parent's id from each process's stat entry; grandchildren
// are not included.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // /proc also holds entries that are not processes; those have names that are not purely
    // digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself contain spaces or a
    // parenthesis, so the last one marks its end. From "42 (a) b) S 7" this leaves "S 7", the
    // state and then the parent, 7. A process that ended in the meantime gives an empty line and
    // is skipped.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

TEST_F(HomeScreenProgramTest, SigtermEndsTheServerAndItsHosts) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ChildProcess server(arguments({"--port", "0"}));
    // The ready line carries the port that the system chose, so nothing can be requested before it
    // is read.
    std::optional<std::string> ready = server.readLine(30s);
    ASSERT_TRUE(ready) << server.errorText();
    ASSERT_THAT(*ready, StartsWith("home-screen: http://127.0.0.1:"));
    port_ = std::stoi(ready->substr(ready->rfind(':') + 1));
    EXPECT_EQ(get("/api/content?lang=de").status, 200);
    // An alert waits when the signal comes: it is answered with a cancel.
    EXPECT_EQ(post("/api/action", DeleteBody("M1")).body, kAlertEn);
    // Taken before the signal, because afterwards the parent is gone and its children could no
    // longer be found through it. There are two, the German host from the content request and the
    // English one from the action.
    std::vector<pid_t> hosts = Children(server.pid());
    EXPECT_EQ(hosts.size(), 2u);
    ASSERT_EQ(::kill(server.pid(), signal), 0);
    EXPECT_EQ(server.wait(60s), 0);
    for (pid_t host : hosts) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(host))) << host;
    EXPECT_EQ(rejected("M1"), "0");
    // The host's own log line proves that the cancel reached it. The unrejected memory alone would
    // look the same if the host had simply been killed.
    EXPECT_THAT(server.errorText(),
                HasSubstr("default: Custom action response received: User canceled\n"));
  }
}

TEST_F(HomeScreenProgramTest, SigtermEndsTheMenuServicesToo) {
  std::string menu = folder_.write("modules.json", kMenuModules);
  ChildProcess server(arguments({"--port", "0", "--menu", menu, "--bundles", AXBUNDLES_DIR}));
  std::optional<std::string> ready = server.readLine(30s);
  ASSERT_TRUE(ready) << server.errorText();
  port_ = std::stoi(ready->substr(ready->rfind(':') + 1));
  EXPECT_EQ(get("/api/menu").status, 200);
  EXPECT_EQ(get("/api/menu?lang=de").status, 200);
  EXPECT_EQ(get("/api/content").status, 200);
  // Collected while the server still runs, so that the check after its end knows which processes
  // to look for.
  std::vector<pid_t> children = Children(server.pid());
  // Two menu services and one extension host.
  EXPECT_EQ(children.size(), 3u);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(60s), 0);
  for (pid_t child : children) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child))) << child;
}

TEST_F(HomeScreenProgramTest, AModulesFileThatCannotServeIsOneLineAndStatus64) {
  std::string huge = folder_ / "huge.json";
  // Extends an empty file with zeros to 17 MiB, one more than the 16777216 bytes allowed. The
  // message is about size and not malformed JSON, so the size has to be checked before parsing.
  fs::resize_file(folder_.write("huge.json", ""), 17 * 1024 * 1024);
  // The messages are prefixes, which leaves the parser's own details open. Modules are counted
  // from zero, so "module 1" is the second, whose class is a number. The newline in the unknown
  // class appears as \\x0a, which keeps the message on one line.
  const std::pair<std::string, std::string> cases[] = {
      {folder_ / "absent.json",
       "home-screen: cannot open " + folder_ / "absent.json" + ": No such file or directory"},
      {folder_.write("bad.json", "{\"modules\":["),
       "home-screen: " + folder_ / "bad.json" + ": malformed JSON: "},
      {folder_.write("nul.json", std::string("{\"modules\":[]}\0", 15)),
       "home-screen: " + folder_ / "nul.json" + ": malformed JSON: "},
      {folder_.write("object.json", "{\"modules\":{}}"),
       "home-screen: " + folder_ / "object.json" +
           ": malformed: expected an object with a \"modules\" array"},
      {folder_.write("classless.json",
                     "{\"modules\":[{\"class\":\"QorlNowPlayingModule\"},{\"class\":1}]}"),
       "home-screen: " + folder_ / "classless.json" +
           ": malformed: module 1 has no \"class\" string"},
      {folder_.write("unknown.json", "{\"modules\":[{\"class\":\"QorlWeather\\n\"}]}"),
       "home-screen: " + folder_ / "unknown.json" + ": unknown class QorlWeather\\x0a"},
      {huge, "home-screen: " + huge + " is larger than 16777216 bytes"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    ProcessResult result = RunProcess(arguments({"--port", "0", "--menu", file}));
    EXPECT_EQ(result.status, 64);
    EXPECT_THAT(result.err, StartsWith(message));
    // Exactly one newline, so a script can treat the message as a single line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
    // No ready line may appear for a server that does not serve.
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(HomeScreenProgramTest, BadOptionsAndABusyPortAreOneLine) {
  // 65536 is one more than the highest port. A lone --port or --menu has no value because it ends
  // the command line, and --bundles has a value that is empty.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "-1"}, {"--port", "http"}, {"--bogus"},
      {"--port"},          {"--menu"},       {"--bundles", ""}};
  for (const auto& more : bad) {
    SCOPED_TRACE(more.front());
    ProcessResult result = RunProcess(arguments(more));
    EXPECT_EQ(result.status, 64);
    EXPECT_THAT(result.err, StartsWith("home-screen: "));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  }
  ProcessResult noLibrary = RunProcess({HOME_SCREEN_EXECUTABLE});
  EXPECT_EQ(noLibrary.status, 64);
  EXPECT_EQ(noLibrary.err, "home-screen: option --photo-library is required\n");

  // The server in this process holds the port, so the program started next is certain to find it
  // taken.
  startServer();
  ProcessResult busy = RunProcess(arguments({"--port", std::to_string(port_)}));
  // A port in use gives status 1, apart from the 64 for a wrong command line.
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "home-screen: cannot listen on 127.0.0.1:" + std::to_string(port_) +
                          " (is the port in use?)\n");

  ProcessResult help = RunProcess({HOME_SCREEN_EXECUTABLE, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("usage: home-screen --photo-library PATH"));
}

}  // namespace
