// What the home screen adds to a content request: GET /api/content over loopback (on a new
// connection each time, as a page's first request comes, and on one kept connection, as the
// page's refreshes come; a bare socket client, so that only the server's side is measured)
// against the same request sent straight to an extension host over its pipes, on the demo's
// library of four memories. Both run in one process, in turn; the targets are at most 2.0 times
// the host's own time on a new connection and 1.3 times on a kept one. Beside them, in the same
// turns, a bare forwarder: the least that any server in front of a host over pipes can add on
// this machine (the loopback connection and one more wake-up), so that what the home screen
// adds above that can be told apart from what the socket itself costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
  explicit Connection(int port) : fd_(ConnectLoopback(port)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The whole answer (head and a body of its Content-Length); empty when the connection failed.
  std::string exchange(const std::string& request) {
    ssize_t sent = fd_ >= 0 ? ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) : -1;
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
};

// One thread that takes a connection, reads a request in one blocking call, asks its own host
// over the pipes and sends a head and the answer in one call, judging and parsing nothing; on a
// connection it does not keep, it shuts its side after the answer and closes once the client has.
class BareForwarder {
 public:
  BareForwarder(ExtensionHostProcess* host, bool kept)
      : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      throw std::runtime_error("the forwarder cannot listen");
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this, host, kept] { serve(host, kept); });
  }
  ~BareForwarder() {
    // Ends the blocking accept.
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  BareForwarder(const BareForwarder&) = delete;
  BareForwarder& operator=(const BareForwarder&) = delete;
  int port() const { return port_; }

 private:
  void serve(ExtensionHostProcess* host, bool kept) {
    int client;
    while ((client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      char request[4096];
      while (::recv(client, request, sizeof request, 0) > 0 && answer(client, host)) {
        if (!kept) break;
      }
      if (!kept) {
        ::shutdown(client, SHUT_WR);
        while (::recv(client, request, sizeof request, 0) > 0) {
        }
      }
      ::close(client);
    }
  }

  static bool answer(int client, ExtensionHostProcess* host) {
    std::optional<std::string> body =
        host->send(kLoad) ? host->receive(std::chrono::seconds(30)) : std::nullopt;
    if (!body) return false;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body->size()) + "\r\n\r\n";
    iovec parts[2] = {{head.data(), head.size()}, {body->data(), body->size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    return ::sendmsg(client, &message, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(head.size() + body->size());
  }

  int listener_;
  int port_ = 0;
  std::thread thread_;
};

// The host, the bare forwarder and the server in turn, so that the machine's load falls on all
// alike: the medians of each, in microseconds, the server's time over the host's (ratio), the
// forwarder's over the host's (floor) and the server's over the forwarder's. Argument 0 asks each
// request on a new connection that the server closes, 1 all of them on one kept connection.
void BM_InTurn(benchmark::State& state) {
  bool kept = state.range(0) == 1;
  std::string error;
  std::vector<std::string> hostArguments = {EXTENSION_EXECUTABLE,
                                            "--alert",
                                            "host",
                                            "--photo-library",
                                            Library().library,
                                            "--defaults",
                                            Library().folder + "/defaults.plist"};
  auto host = ExtensionHostProcess::start(hostArguments, "en", &error);
  auto forwarderHost = ExtensionHostProcess::start(hostArguments, "en", &error);
  HomeScreen home(ServerOptions());
  if (!host || !forwarderHost || !home.bind(&error)) return state.SkipWithError(error.c_str());
  BareForwarder forwarder(forwarderHost.get(), kept);
  std::thread serving([&] { home.serve(); });
  std::string request =
      "GET /api/content?lang=en HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(home.port()) +
      (kept ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  std::unique_ptr<Connection> connection;
  // Made after the forwarder and gone before it, whose thread reads it until it closes.
  std::unique_ptr<Connection> forwarded;
  if (kept) forwarded = std::make_unique<Connection>(forwarder.port());
  std::vector<double> hostTimes, forwarderTimes, serverTimes;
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
    Clock::time_point hosted = Clock::now();
    std::string bare = kept ? forwarded->exchange(request) : Exchange(forwarder.port(), request);
    Clock::time_point middle = Clock::now();
    std::string answer = kept ? connection->exchange(request) : Exchange(home.port(), request);
    Clock::time_point end = Clock::now();
    if (!answered || answer.compare(0, 15, "HTTP/1.1 200 OK") != 0 ||
        bare.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      state.SkipWithError("no answer");
      break;
    }
    auto micros = [](Clock::duration time) {
      return std::chrono::duration<double, std::micro>(time).count();
    };
    hostTimes.push_back(micros(hosted - start));
    forwarderTimes.push_back(micros(middle - hosted));
    serverTimes.push_back(micros(end - middle));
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
  double forwarderMedian = median(forwarderTimes);
  state.counters["host_us"] = hostMedian;
  state.counters["forwarder_us"] = forwarderMedian;
  state.counters["server_us"] = serverMedian;
  state.counters["ratio"] = serverMedian / hostMedian;
  state.counters["floor"] = forwarderMedian / hostMedian;
  state.counters["over_floor"] = serverMedian / forwarderMedian;
}
BENCHMARK(BM_InTurn)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
