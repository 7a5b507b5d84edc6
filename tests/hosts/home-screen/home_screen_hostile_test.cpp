// The home-screen server under hostile clients and a stuck host, on real sockets: slow and idle
// connections, heads past their bounds, repeated fields, kept connections, bodies at the bound,
// a stopped host and a host that ends while idle, and descriptors that run out.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "hosts/home-screen/home_screen.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One client connection spoken to in raw bytes.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(Connection&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) {
    other.fd_ = -1;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  // One whole answer (head and a body of its Content-Length, none for a HEAD), or what came
  // before the timeout or the end.
  std::string answer(std::chrono::milliseconds timeout = 30s, bool head = false) {
    Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
      std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        std::size_t field = buffer_.find("\r\nContent-Length: ");
        if (!head && field != std::string::npos && field < end)
          length = std::stoul(buffer_.substr(field + 18));
        if (buffer_.size() >= end + 4 + length) {
          std::string whole = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, whole.size());
          return whole;
        }
      }
      if (!receive(deadline)) return std::exchange(buffer_, {});
    }
  }
  // True when the server closes the connection before the deadline.
  bool closedBy(Clock::time_point deadline) {
    while (receive(deadline)) buffer_.clear();
    return ended_;
  }

 private:
  bool receive(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd_, POLLIN, 0};
    if (fd_ < 0 || left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

int Status(const std::string& answer) {
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

std::string Body(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User and system time the process has used, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    // As the program does: a host that ended must not end the test when the server writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    // Our side and the server's of a thousand connections, in one process.
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    folder_.write("real.png", ReadFile(fs::path(FIXTURES_DIR) / "key-photo.png"));
    json description = {
        {"library", {{"cloud_photo_library_enabled", "1"}}},
        {"assets", {{{"local_identifier", "A1"}, {"resource_path", folder_ / "real.png"}}}},
        {"memories",
         {{{"local_identifier", "M1"},
           {"title", "summer"},
           {"date_text", "june 2024"},
           {"key_asset", "A1"}}}},
        {"feed", json::array({json::array({"M1"})})}};
    library_ = folder_ / "library.sqlite";
    ProcessResult made = RunProcess({PHOTO_LIBRARY_EXECUTABLE, "create", library_,
                                     folder_.write("library.json", description.dump())});
    ASSERT_EQ(made.status, 0) << made.err;
  }
  void TearDown() override {
    if (!home_) return;
    home_->stop();
    if (serving_.joinable()) serving_.join();
    home_->shutdown();
  }

  void startServer(const std::string& extension = EXTENSION_EXECUTABLE) {
    HomeScreenOptions options;
    options.photoLibraryPath = library_;
    options.defaultsPath = folder_ / "defaults.plist";
    options.port = 0;
    options.extensionPath = extension;
    home_ = std::make_unique<HomeScreen>(options);
    std::string error;
    ASSERT_TRUE(home_->bind(&error)) << error;
    port_ = home_->port();
    serving_ = std::thread([this] { home_->serve(); });
  }
  std::string hostField() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string get(const std::string& path, const std::string& more = "") const {
    return "GET " + path + " HTTP/1.1\r\n" + hostField() + more + "\r\n";
  }
  std::string post(const std::string& path, const std::string& body,
                   const std::string& more = "") const {
    return "POST " + path + " HTTP/1.1\r\n" + hostField() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + more + "\r\n" + body;
  }
  // One request on a connection of its own.
  std::string exchange(const std::string& request, std::chrono::milliseconds timeout = 30s) {
    Connection connection(port_);
    connection.send(request);
    return connection.answer(timeout);
  }
  pid_t hostOf(const std::string& language) {
    std::set<pid_t> before(hostPids_.begin(), hostPids_.end());
    EXPECT_EQ(Status(exchange(get("/api/content?lang=" + language))), 200);
    hostPids_ = home_->hostProcesses();
    for (pid_t pid : hostPids_) {
      if (before.count(pid) == 0) return pid;
    }
    return -1;
  }

  TemporaryFolder folder_;
  std::string library_;
  std::unique_ptr<HomeScreen> home_;
  std::thread serving_;
  int port_ = 0;
  std::vector<pid_t> hostPids_;
};

TEST_F(HostileClientsTest, SlowAndIdleConnectionsHoldNoRequestUpAndAreClosed) {
  startServer();
  std::vector<Connection> idle, dripping;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(port_);
    dripping.emplace_back(port_);
    ASSERT_TRUE(idle.back().open() && dripping.back().open());
    dripping.back().send("GET / HTTP/1.1\r\n" + hostField());
  }
  // A body that comes slower than 1 KiB/s.
  Connection slowBody(port_);
  slowBody.send("POST /api/action HTTP/1.1\r\n" + hostField() +
                "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
  Clock::time_point opened = Clock::now();
  std::atomic<bool> stop = false;
  std::thread drip([&] {
    for (int line = 0; !stop; ++line) {
      for (Connection& connection : dripping)
        connection.send("X-Drip-" + std::to_string(line) + ": x\r\n");
      slowBody.send("\"");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::this_thread::sleep_for(2s);
  // Answered as on a quiet server (the bound is generous; a server of threads took over 10 s).
  Clock::time_point asked = Clock::now();
  std::string page = exchange(get("/"), 3s);
  EXPECT_EQ(Status(page), 200);
  EXPECT_EQ(Status(exchange(get("/api/content"), 5s)), 200);
  EXPECT_LT(Clock::now() - asked, 5s);

  // None got a whole head or body in 10 s: each is closed, none much before.
  EXPECT_FALSE(dripping.front().closedBy(opened + 8s));
  Clock::time_point deadline = opened + 20s;
  EXPECT_TRUE(slowBody.closedBy(deadline));
  int closed = 0;
  for (Connection& connection : dripping) closed += connection.closedBy(deadline);
  for (Connection& connection : idle) closed += connection.closedBy(deadline);
  stop = true;
  drip.join();
  EXPECT_EQ(closed, 1000);
}

TEST_F(HostileClientsTest, HeadsAreBoundedInSizeAndInFields) {
  startServer();
  auto fields = [](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": x\r\n";
    return text;
  };
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"99 fields and Host", get("/api/photo?asset=A1", fields(99)), 200},
      {"101 fields", get("/api/photo?asset=A1", fields(100)), 431},
      {"150 fields", get("/api/photo?asset=A1", fields(150)), 431},
      {"a field of 63 KiB",
       get("/api/photo?asset=A1", "X-Big: " + std::string(63 * 1024, 'a') + "\r\n"), 200},
      {"a field of 65 KiB",
       get("/api/photo?asset=A1", "X-Big: " + std::string(65 * 1024, 'a') + "\r\n"), 431},
      {"a target of 65 KiB", get("/api/photo?asset=" + std::string(65 * 1024, 'a')), 431},
      // Judged before the Host: the fields are never looked at.
      {"151 fields, foreign Host",
       "GET / HTTP/1.1\r\nHost: evil.example\r\n" + fields(150) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(c.request);
    EXPECT_EQ(Status(answer), c.status);
    if (c.status == 431) {
      EXPECT_THAT(Body(answer), StartsWith("{\"error\":\""));
      EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    }
  }
}

TEST_F(HostileClientsTest, RepeatedFieldsAreRefusedBeforeEveryOtherCheck) {
  startServer();
  std::string port = std::to_string(port_);
  std::string own = "Host: 127.0.0.1:" + port + "\r\n";
  std::string body = "{\"itemIdentifier\":\"M9\"}";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"two Hosts", "GET / HTTP/1.1\r\n" + own + own + "\r\n", 400},
      {"two Hosts, one foreign", "GET / HTTP/1.1\r\n" + own + "Host: evil.example\r\n\r\n", 400},
      {"a foreign Host first", "GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n" + own + "\r\n",
       400},
      {"two Content-Lengths",
       "POST /api/action HTTP/1.1\r\n" + own +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       400},
      {"two Content-Lengths on no path",
       "POST /nowhere HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 2\r\n"
       "Content-Length: 3\r\n\r\n{}",
       400},
      {"a list of lengths",
       "POST /api/action HTTP/1.1\r\n" + own +
           "Content-Type: application/json\r\nContent-Length: 2, 2\r\n\r\n{}",
       400},
      {"two own Origins",
       get("/",
           "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n"),
       403},
      {"two Origins on no path",
       get("/nowhere", "Origin: http://127.0.0.1:" + port + "\r\nOrigin: http://evil.example\r\n"),
       403},
      {"one own Origin", get("/api/photo?asset=A1", "Origin: http://localhost:" + port + "\r\n"),
       200},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = exchange(c.request);
    EXPECT_EQ(Status(answer), c.status);
    if (c.status != 200) {
      EXPECT_THAT(Body(answer), StartsWith("{\"error\":\""));
    }
  }
  // Nothing reached the host.
  EXPECT_TRUE(home_->hostProcesses().empty());
}

TEST_F(HostileClientsTest, ConnectionsAreKeptUntilARefusalLeavesItsBodyUnread) {
  startServer();
  Connection kept(port_);
  std::string content = kept.send(get("/api/content")) ? kept.answer() : "";
  EXPECT_EQ(Status(content), 200);
  EXPECT_THAT(content, Not(HasSubstr("Connection: close")));
  EXPECT_EQ(Status(kept.send(get("/api/photo?asset=A1")) ? kept.answer() : ""), 200);
  // A refusal of a request without a body keeps the connection too; a HEAD has no body, even
  // when refused.
  EXPECT_EQ(Status(kept.send(get("/nowhere")) ? kept.answer() : ""), 404);
  const std::pair<std::string, int> heads[] = {
      {"HEAD /api/photo?asset=A1 HTTP/1.1\r\n" + hostField() + "\r\n", 200},
      {"HEAD /api/photo HTTP/1.1\r\n" + hostField() + "Origin: null\r\n\r\n", 403}};
  for (const auto& [request, status] : heads) {
    std::string answer = kept.send(request) ? kept.answer(30s, true) : "";
    EXPECT_EQ(Status(answer), status) << request;
    EXPECT_THAT(answer, Not(HasSubstr("Content-Length: 0\r\n")));
    EXPECT_EQ(Body(answer), "");
  }
  std::string action =
      post("/api/action", "{\"itemIdentifier\":\"M1\",\"url\":\"com.obrix.Vantrell://elsewhere\"}",
           "Connection: close\r\n");
  std::string last = kept.send(action) ? kept.answer() : "";
  EXPECT_EQ(Status(last), 200);
  EXPECT_EQ(Body(last), "{\"result\":{\"success\":false,\"contentChange\":null}}");
  EXPECT_THAT(last, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(kept.closedBy(Clock::now() + 5s));

  // A body that is a request of its own, after refusals that never read it: one answer, then
  // the end, whatever the body says.
  std::string inner = post(
      "/api/action", "{\"itemIdentifier\":\"M1\",\"url\":\"VantrellDeleteMemoryActionURLString\"}");
  const std::pair<const char*, std::string> refusals[] = {
      {"no such path", "POST /nowhere HTTP/1.1\r\n" + hostField()},
      {"foreign Origin",
       "POST /api/action HTTP/1.1\r\n" + hostField() + "Origin: http://evil.example\r\n"},
      {"other method", "PUT /api/content HTTP/1.1\r\n" + hostField()},
  };
  for (const auto& [name, head] : refusals) {
    SCOPED_TRACE(name);
    Connection connection(port_);
    connection.send(head + "Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
    std::string answer = connection.answer();
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
    EXPECT_TRUE(connection.closedBy(Clock::now() + 5s));
  }
  EXPECT_EQ(Status(exchange(post("/api/alert", "{\"response\":\"default\"}"))), 409);
  // A refusal the client asked to be the last is.
  Connection closing(port_);
  std::string refused =
      closing.send(get("/nowhere", "Connection: close\r\n")) ? closing.answer() : "";
  EXPECT_EQ(Status(refused), 404);
  EXPECT_THAT(refused, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(closing.closedBy(Clock::now() + 5s));

  // A hundred requests at most on one connection.
  Connection many(port_);
  for (int i = 1; i <= 100; ++i) {
    std::string answer = many.send(get("/api/photo?asset=A1")) ? many.answer() : "";
    ASSERT_EQ(Status(answer), 200) << i;
    EXPECT_EQ(answer.find("Connection: close") != std::string::npos, i == 100) << i;
  }
  EXPECT_TRUE(many.closedBy(Clock::now() + 5s));
}

TEST_F(HostileClientsTest, AnswersLargerThanTheSocketTakesGoOutWholeAndInOrder) {
  // A photo far larger than a socket's buffer, so that its answer is sent in parts.
  std::string photo = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(24);
  while (photo.size() < (12u << 20)) photo += static_cast<char>(random());
  folder_.write("real.png", photo);
  startServer();
  Connection kept(port_);
  // Sent at once: each is answered after the one before, on the same connection.
  std::string twice = get("/api/photo?asset=A1") + get("/api/content");
  std::string length = "\r\nContent-Length: " + std::to_string(photo.size()) + "\r\n";
  std::string head = "HEAD /api/photo?asset=A1 HTTP/1.1\r\n" + hostField() + "\r\n";
  ASSERT_TRUE(kept.send(twice + twice + head + get("/api/content")));
  for (int i = 0; i < 2; ++i) {
    std::string large = kept.answer();
    EXPECT_EQ(Status(large), 200) << i;
    EXPECT_THAT(large, HasSubstr(length)) << i;
    EXPECT_EQ(Body(large).size(), photo.size()) << i;
    EXPECT_TRUE(Body(large) == photo) << i;
    std::string content = kept.answer();
    EXPECT_EQ(Status(content), 200) << i;
    EXPECT_THAT(Body(content), StartsWith("{\"content\":{\"style\":")) << i;
  }
  std::string headOnly = kept.answer(30s, true);
  EXPECT_EQ(Status(headOnly), 200);
  EXPECT_THAT(headOnly, HasSubstr(length));
  EXPECT_EQ(Body(headOnly), "");
  std::string last = kept.answer();
  EXPECT_EQ(Status(last), 200);
  EXPECT_THAT(Body(last), StartsWith("{\"content\":{\"style\":"));
}

TEST_F(HostileClientsTest, AHostKilledJustBeforeARequestIsReplacedForIt) {
  startServer();
  pid_t host = hostOf("en");
  // Killed and asked at once: the request may reach the host before its end is seen, or find
  // it ended and not yet reaped; either way a new host answers it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_GT(host, 0) << i;
    ASSERT_EQ(::kill(host, SIGKILL), 0) << i;
    std::string answer = exchange(get("/api/content?lang=en"));
    EXPECT_EQ(Status(answer), 200) << i;
    EXPECT_THAT(Body(answer), StartsWith("{\"content\":{\"style\":")) << i;
    std::vector<pid_t> now = home_->hostProcesses();
    ASSERT_EQ(now.size(), 1u) << i;
    EXPECT_NE(now[0], host) << i;
    host = now[0];
  }
}

TEST_F(HostileClientsTest, BodiesAtTheBound) {
  startServer();
  // Just under 1 MiB: accepted by the server, but its line to the host would be over the host's
  // bound. Refused as too large, and the host goes on.
  std::string item(HttpServer::kMaxBodyBytes - 40, 'm');
  std::string body = json({{"itemIdentifier", item}, {"url", "x"}}).dump();
  ASSERT_LE(body.size(), HttpServer::kMaxBodyBytes);
  std::string answer = exchange(post("/api/action", body));
  EXPECT_EQ(Status(answer), 413);
  EXPECT_EQ(Body(answer), "{\"error\":\"body too large\"}");
  // One that fits the host's line is the host's to answer.
  body = json({{"itemIdentifier", std::string(HttpServer::kMaxBodyBytes - 200, 'm')}, {"url", "x"}})
             .dump();
  answer = exchange(post("/api/action", body));
  EXPECT_EQ(Status(answer), 200);
  EXPECT_EQ(Body(answer), "{\"result\":{\"success\":false,\"contentChange\":null}}");

  const std::pair<const char*, std::string> trailing[] = {
      {"other bytes", "{\"itemIdentifier\":\"M1\"} x"},
      {"a NUL", std::string("{\"itemIdentifier\":\"M1\"}\0garbage", 31)},
      {"a second value", "{\"itemIdentifier\":\"M1\"}{}"},
  };
  for (const auto& [name, text] : trailing) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Status(exchange(post("/api/action", text))), 400);
  }
  EXPECT_EQ(
      Status(exchange(post("/api/action", "{\"itemIdentifier\":\"M1\",\"url\":\"x\"} \r\n\t"))),
      200);
}

TEST_F(HostileClientsTest, AStuckHostIsReplacedAndHoldsUpNoOneElse) {
  startServer();
  pid_t english = hostOf("en");
  pid_t german = hostOf("de");
  ASSERT_GT(english, 0);
  ASSERT_GT(german, 0);
  ASSERT_EQ(::kill(english, SIGSTOP), 0);

  Clock::time_point sent = Clock::now();
  auto stuck = std::async(std::launch::async, [&] {
    std::string answer = exchange(get("/api/content?lang=en"), 60s);
    return std::make_pair(answer, Clock::now() - sent);
  });
  std::this_thread::sleep_for(200ms);
  // Queued behind it: waits for its own host only, and is served by the new one.
  auto queued =
      std::async(std::launch::async, [&] { return exchange(get("/api/content?lang=en"), 60s); });
  std::this_thread::sleep_for(200ms);
  for (const std::string& path : {std::string("/"), std::string("/api/photo?asset=A1"),
                                  std::string("/api/content?lang=de")}) {
    SCOPED_TRACE(path);
    Clock::time_point asked = Clock::now();
    EXPECT_EQ(Status(exchange(get(path), 5s)), 200);
    EXPECT_LT(Clock::now() - asked, 3s);
  }
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);

  auto [answer, took] = stuck.get();
  EXPECT_EQ(Status(answer), 504);
  EXPECT_THAT(Body(answer), StartsWith("{\"error\":\""));
  EXPECT_GT(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(Status(queued.get()), 200);
  // Killed and reaped; a new host in its place, the other language's untouched.
  EXPECT_FALSE(Running(english));
  std::vector<pid_t> now = home_->hostProcesses();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_THAT(now, ::testing::Contains(german));
  EXPECT_THAT(now, Not(::testing::Contains(english)));
  EXPECT_EQ(Status(exchange(get("/api/content?lang=en"))), 200);
}

TEST_F(HostileClientsTest, AHostThatEndsWhileIdleIsReapedAtOnce) {
  startServer();
  pid_t english = hostOf("en");
  ASSERT_GT(english, 0);
  ASSERT_EQ(::kill(english, SIGKILL), 0);
  // No request comes: the server reaps it by itself (a zombie would still show in /proc).
  Clock::time_point deadline = Clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(english)) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(english)));
  EXPECT_TRUE(home_->hostProcesses().empty());
  EXPECT_EQ(Status(exchange(get("/api/content"))), 200);

  // Ended and reaped while its alert waited: the alert's response is the host's failure, and
  // the next action goes to a new host.
  std::string remove =
      "{\"itemIdentifier\":\"M1\",\"url\":\"VantrellDeleteMemoryActionURLString\"}";
  ASSERT_THAT(Body(exchange(post("/api/action", remove))), StartsWith("{\"alert\":"));
  pid_t alerting = home_->hostProcesses().at(0);
  ASSERT_EQ(::kill(alerting, SIGKILL), 0);
  deadline = Clock::now() + 10s;
  while (fs::exists("/proc/" + std::to_string(alerting)) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(alerting)));
  EXPECT_EQ(Status(exchange(post("/api/alert", "{\"response\":\"default\"}"))), 502);
  EXPECT_THAT(Body(exchange(post("/api/action", remove))), StartsWith("{\"alert\":"));
}

// Hosts that answer the second request badly, each answering a request started anew in full: a
// line that comes in pieces is put together, a host that ends in the middle of its line or writes
// past the bound is replaced and the request answered by the new host.
TEST_F(HostileClientsTest, AnAnswerInPiecesIsWholeAndABrokenOneIsAskedAgain) {
  const struct {
    const char* name;
    const char* second;  // what the host does with the second request
    bool replaced;
  } cases[] = {
      {"in pieces", "printf '{\"content\":'; sleep 0.3; printf '1}\\n'", false},
      {"ends mid-line", "printf '{\"content\":'; exit 0", true},
      {"past the bound", "head -c 17000000 /dev/zero | tr '\\0' a; exec sleep 30", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string script = "#!/bin/sh\nread -r line\nprintf '{\"content\":1}\\n'\nread -r line\n" +
                         std::string(test.second) +
                         "\nwhile read -r line; do printf '{\"content\":1}\\n'; done\n";
    std::string host = folder_.write(std::string("host-") + test.name, script);
    ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
    startServer(host);
    ASSERT_EQ(Body(exchange(get("/api/content"))), "{\"content\":1}");
    std::vector<pid_t> first = home_->hostProcesses();
    ASSERT_EQ(first.size(), 1u);

    std::string answer = exchange(get("/api/content"));
    EXPECT_EQ(Status(answer), 200);
    EXPECT_EQ(Body(answer), "{\"content\":1}");
    std::vector<pid_t> now = home_->hostProcesses();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0] != first[0], test.replaced);
    if (test.replaced) {
      EXPECT_FALSE(Running(first[0]));
    }
    EXPECT_EQ(Body(exchange(get("/api/content"))), "{\"content\":1}");
    TearDown();
    home_.reset();
  }
}

// The program itself: its descriptor limit, its backlog, its memory, and descriptors that run out.
class HostileClientsProgramTest : public HostileClientsTest {
 protected:
  void startProgram() {
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        HOME_SCREEN_EXECUTABLE, "--photo-library", library_, "--defaults",
        folder_ / "defaults.plist", "--extension", EXTENSION_EXECUTABLE, "--port", "0"});
    std::optional<std::string> ready = program_->readLine(30s);
    ASSERT_TRUE(ready) << program_->errorText();
    port_ = std::stoi(ready->substr(ready->rfind(':') + 1));
  }
  void TearDown() override {
    if (program_) {
      ::kill(program_->pid(), SIGTERM);
      EXPECT_EQ(program_->wait(60s), 0);
    }
    HostileClientsTest::TearDown();
  }
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(HostileClientsProgramTest, TheProgramTakesItsDescriptorsAndBacklog) {
  // Started with a low soft limit, as a login shell gives.
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit low = {256, limit.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &low);
  startProgram();
  ::setrlimit(RLIMIT_NOFILE, &limit);
  rlimit its;
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, nullptr, &its), 0);
  EXPECT_EQ(its.rlim_cur, limit.rlim_max);

  // The listening socket's backlog is its send queue in ss's listing.
  if (!fs::exists("/usr/bin/ss")) GTEST_SKIP() << "no /usr/bin/ss to list the listening socket";
  ProcessResult listed = RunProcess({"/usr/bin/ss", "-Hltn", "sport = :" + std::to_string(port_)});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::istringstream columns(listed.out);
  std::string state, received, backlog;
  columns >> state >> received >> backlog;
  EXPECT_GE(std::atoi(backlog.c_str()), 128) << listed.out;
}

TEST_F(HostileClientsProgramTest, AHeadOfMegabytesIsRefusedWithoutMemory) {
  startProgram();
  Connection warm(port_);
  warm.send(get("/"));
  ASSERT_EQ(Status(warm.answer()), 200);
  long before = ResidentKib(program_->pid());

  Connection connection(port_);
  std::string chunk;
  for (int i = 0; i < 1024; ++i)
    chunk += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  std::atomic<std::size_t> sent = 0;
  std::thread sender([&] {
    connection.send("GET / HTTP/1.1\r\n" + hostField());
    while (sent < (64u << 20) && connection.send(chunk)) sent += chunk.size();
  });
  std::string answer = connection.answer(30s);
  sender.join();
  EXPECT_EQ(Status(answer), 431);
  EXPECT_GT(sent.load(), 32u << 20);
  // What was sent is 32 MiB or more; what the server kept is its bounded head, and (in a
  // sanitized build) the memory its runtime holds back.
  long after = ResidentKib(program_->pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
}

TEST_F(HostileClientsProgramTest, RunningOutOfDescriptorsNeitherSpinsNorStopsTheServer) {
  if (kSanitizersNeedDescriptors) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks an object's type through a pipe of its own, "
                    "and out of "
                    "descriptors reports every such check as failed";
  }
  startProgram();
  // Its descriptors made few, while it runs.
  rlimit few = {32, 32};
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<Connection> crowd;
  for (int i = 0; i < 64; ++i) crowd.emplace_back(port_);
  std::this_thread::sleep_for(500ms);
  long ticks = CpuTicks(program_->pid());
  std::this_thread::sleep_for(2s);
  long used = CpuTicks(program_->pid()) - ticks;
  // A spinning accept would use all of the two seconds.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks";

  crowd.clear();
  // Once descriptors are free again, those waiting are accepted and a new one is served.
  std::string answer = exchange(get("/"), 10s);
  EXPECT_EQ(Status(answer), 200) << program_->errorText();
}

TEST_F(HostileClientsProgramTest, KeptConnectionsYieldTheirDescriptorsToNewClients) {
  if (kSanitizersNeedDescriptors) {
    GTEST_SKIP() << "UndefinedBehaviorSanitizer checks an object's type through a pipe of its "
                    "own, and out of descriptors reports every such check as failed";
  }
  startProgram();
  rlimit few = {32, 32};
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  // More clients than the server has descriptors, each keeping its connection after an answer:
  // each new one is served all the same, and the connections kept longest are closed for them.
  std::vector<Connection> kept;
  for (int i = 0; i < 48; ++i) {
    kept.emplace_back(port_);
    std::string answer = kept.back().send(get("/")) ? kept.back().answer(5s) : "";
    ASSERT_EQ(Status(answer), 200) << i << program_->errorText();
    EXPECT_THAT(answer, Not(HasSubstr("Connection: close"))) << i;
  }
  EXPECT_TRUE(kept.front().closedBy(Clock::now() + 5s));
  // The newest is still kept: its next request is served on it.
  std::string again = kept.back().send(get("/")) ? kept.back().answer(5s) : "";
  EXPECT_EQ(Status(again), 200);
}

}  // namespace
