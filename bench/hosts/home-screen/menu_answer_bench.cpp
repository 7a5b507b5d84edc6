// What the home screen adds to a menu request: GET /api/menu over loopback (a new connection
// each time; a bare socket client) against the same modules sent straight to a
// `menu-service --serve`, one line each and its answer, on the demo's three modules. Both in
// turn in one run, so that the machine's load falls on both alike.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/hosts/home-screen/loopback_client.h"
#include "hosts/home-screen/extension_host.h"
#include "hosts/home-screen/home_screen.h"

namespace {

const std::string kModules = std::string(DEMO_DIR) + "/modules.json";

std::vector<std::string> ModuleLines() {
  std::ifstream in(kModules);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(text.str());
  std::vector<std::string> lines;
  for (const auto& module : document["modules"]) lines.push_back(module.dump());
  return lines;
}

// The photo library is not asked for a menu: a path that does not exist yet serves.
HomeScreenOptions ServerOptions() {
  HomeScreenOptions options;
  options.photoLibraryPath = "/nonexistent/photos.sqlite";
  options.port = 0;
  options.extensionPath = EXTENSION_EXECUTABLE;
  options.menuPath = kModules;
  options.bundlesPath = AXBUNDLES_DIR;
  options.menuServicePath = MENU_SERVICE_EXECUTABLE;
  return options;
}

bool AskService(ExtensionHostProcess& service, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!service.send(line) || !service.receive(std::chrono::seconds(10))) return false;
  }
  return true;
}

void BM_MenuServiceAnswers(benchmark::State& state) {
  std::string error;
  auto service = ExtensionHostProcess::start(
      {MENU_SERVICE_EXECUTABLE, "--bundles", AXBUNDLES_DIR, "--serve"}, "en", &error);
  if (!service) return state.SkipWithError(error.c_str());
  std::vector<std::string> lines = ModuleLines();
  for (auto _ : state) {
    if (!AskService(*service, lines)) return state.SkipWithError("no answer");
  }
}
BENCHMARK(BM_MenuServiceAnswers)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_HomeScreenMenu(benchmark::State& state) {
  HomeScreen home(ServerOptions());
  std::string error;
  if (!home.loadMenu(&error) || !home.bind(&error)) return state.SkipWithError(error.c_str());
  std::thread serving([&] { home.serve(); });
  std::string request =
      "GET /api/menu?lang=en HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(home.port()) +
      "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    std::string answer = Exchange(home.port(), request);
    if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  home.stop();
  serving.join();
  home.shutdown();
}
BENCHMARK(BM_HomeScreenMenu)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Both in turn: the medians of each, in microseconds, and the server's time over the service's.
void BM_MenuInTurn(benchmark::State& state) {
  std::string error;
  auto service = ExtensionHostProcess::start(
      {MENU_SERVICE_EXECUTABLE, "--bundles", AXBUNDLES_DIR, "--serve"}, "en", &error);
  HomeScreen home(ServerOptions());
  if (!service || !home.loadMenu(&error) || !home.bind(&error))
    return state.SkipWithError(error.c_str());
  std::thread serving([&] { home.serve(); });
  std::string request =
      "GET /api/menu?lang=en HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(home.port()) +
      "\r\nConnection: close\r\n\r\n";
  std::vector<std::string> lines = ModuleLines();
  std::vector<double> serviceTimes, serverTimes;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    bool answered = AskService(*service, lines);
    Clock::time_point middle = Clock::now();
    answered = answered && Exchange(home.port(), request).compare(0, 15, "HTTP/1.1 200 OK") == 0;
    Clock::time_point end = Clock::now();
    if (!answered) {
      state.SkipWithError("no answer");
      break;
    }
    serviceTimes.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    serverTimes.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  home.stop();
  serving.join();
  home.shutdown();
  if (serviceTimes.empty()) return;
  auto median = [](std::vector<double> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  double serviceMedian = median(serviceTimes), serverMedian = median(serverTimes);
  state.counters["service_us"] = serviceMedian;
  state.counters["server_us"] = serverMedian;
  state.counters["ratio"] = serverMedian / serviceMedian;
}
BENCHMARK(BM_MenuInTurn)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();
