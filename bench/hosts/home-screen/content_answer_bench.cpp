// What the home screen adds to a content request: GET /api/content over loopback (on a new
// connection each time, as a page's first request comes, and on one kept connection, as the
// page's refreshes come; a bare socket client, so that only the server's side is measured)
// against the same request sent straight to an extension host over its pipes, on the demo's
// library of four memories. Both run in one process, in turn; the targets are at most 2.0 times
// the host's own time on a new connection and 1.3 times on a kept one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/hosts/home-screen/loopback_client.h"
#include "hosts/home-screen/extension_host.h"
#include "hosts/home-screen/home_screen.h"

namespace {

constexpr const char* kLoad = "{\"request\":\"loadTopShelfContent\"}";

struct Fixture {
  std::string folder;
  std::string library;

  Fixture() {
    char pattern[] = "/tmp/vantrell-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    folder = pattern;
    library = folder + "/photos.sqlite";
    std::ifstream in(std::string(DEMO_DIR) + "/library.json.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string description = text.str();
    for (std::size_t at; (at = description.find("@PHOTOS@")) != std::string::npos;) {
      description.replace(at, 8, std::string(DEMO_DIR) + "/photos");
    }
    std::ofstream(folder + "/library.json") << description;
    pid_t child = ::fork();
    if (child == 0) {
      ::execl(PHOTO_LIBRARY_EXECUTABLE, PHOTO_LIBRARY_EXECUTABLE, "create", library.c_str(),
              (folder + "/library.json").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (status != 0) throw std::runtime_error("photo-library create failed");
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
};

Fixture& Library() {
  static Fixture fixture;
  return fixture;
}

void BM_ExtensionHostRequest(benchmark::State& state) {
  std::string error;
  auto host = ExtensionHostProcess::start(
      {EXTENSION_EXECUTABLE, "--alert", "host", "--photo-library", Library().library, "--defaults",
       Library().folder + "/defaults.plist"},
      "en", &error);
  if (!host) return state.SkipWithError(error.c_str());
  for (auto _ : state) {
    host->send(kLoad);
    std::optional<std::string> answer = host->receive(std::chrono::seconds(30));
    if (!answer) return state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer->size());
  }
}
BENCHMARK(BM_ExtensionHostRequest)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The server on the benchmark's library, on a port of the system's choosing.
HomeScreenOptions ServerOptions() {
  HomeScreenOptions options;
  options.photoLibraryPath = Library().library;
  options.defaultsPath = Library().folder + "/defaults.plist";
  options.port = 0;
  options.extensionPath = EXTENSION_EXECUTABLE;
  return options;
}

void BM_HomeScreenContent(benchmark::State& state) {
  HomeScreen home(ServerOptions());
  std::string error;
  if (!home.bind(&error)) return state.SkipWithError(error.c_str());
  std::thread serving([&] { home.serve(); });
  std::string request =
      "GET /api/content?lang=en HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(home.port()) +
      "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    std::string answer = Exchange(home.port(), request);
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(answer.size());
  }
  home.stop();
  serving.join();
  home.shutdown();
}
BENCHMARK(BM_HomeScreenContent)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A client connection to the server, kept for as many requests as it is asked.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The whole answer (head and a body of its Content-Length); empty when the connection failed.
  std::string exchange(const std::string& request) {
    ssize_t sent = connected_ ? ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) : -1;
    if (sent != static_cast<ssize_t>(request.size())) return {};
    std::string answer;
    char chunk[16384];
    while (true) {
      std::size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t at = answer.find("Content-Length: ");
        if (at == std::string::npos || at > end) return {};
        std::size_t whole = end + 4 + std::strtoul(answer.c_str() + at + 16, nullptr, 10);
        if (answer.size() >= whole) return answer;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      answer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The host and the server in turn, so that the machine's load falls on both alike: the medians
// of each, in microseconds, and the server's time over the host's. Argument 0 asks each request
// on a new connection that the server closes, 1 all of them on one kept connection.
void BM_InTurn(benchmark::State& state) {
  bool kept = state.range(0) == 1;
  std::string error;
  auto host = ExtensionHostProcess::start(
      {EXTENSION_EXECUTABLE, "--alert", "host", "--photo-library", Library().library, "--defaults",
       Library().folder + "/defaults.plist"},
      "en", &error);
  HomeScreen home(ServerOptions());
  if (!host || !home.bind(&error)) return state.SkipWithError(error.c_str());
  std::thread serving([&] { home.serve(); });
  std::string request =
      "GET /api/content?lang=en HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(home.port()) +
      (kept ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  std::unique_ptr<Connection> connection;
  std::vector<double> hostTimes, serverTimes;
  using Clock = std::chrono::steady_clock;
  int served = 0;
  for (auto _ : state) {
    // The server closes a kept connection after 100 requests: a new one is made outside the
    // measured time.
    if (kept && served++ % HttpServer::kMaxRequestsPerConnection == 0) {
      connection = std::make_unique<Connection>(home.port());
    }
    Clock::time_point start = Clock::now();
    host->send(kLoad);
    bool answered = host->receive(std::chrono::seconds(30)).has_value();
    Clock::time_point middle = Clock::now();
    std::string answer = kept ? connection->exchange(request) : Exchange(home.port(), request);
    Clock::time_point end = Clock::now();
    if (!answered || answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      state.SkipWithError("no answer");
      break;
    }
    hostTimes.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    serverTimes.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  connection.reset();
  home.stop();
  serving.join();
  home.shutdown();
  if (hostTimes.empty()) return;
  auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  double hostMedian = median(hostTimes), serverMedian = median(serverTimes);
  state.counters["host_us"] = hostMedian;
  state.counters["server_us"] = serverMedian;
  state.counters["ratio"] = serverMedian / hostMedian;
}
BENCHMARK(BM_InTurn)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
