// What a run of "vorn -h" costs as a whole process, against a C++ main that only returns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

void Spawn(const char* path, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void VornHelp() {
  Spawn(VORN_PATH, {"vorn", "-h"});
}

void BareMain() {
  Spawn(BARE_MAIN_PATH, {"bare_main"});
}

void BM_VornHelp(benchmark::State& state) {
  for (auto _ : state) VornHelp();
}

void BM_BareMain(benchmark::State& state) {
  for (auto _ : state) BareMain();
}

// Both in turn, so that the machine's load falls on each alike; "ratio" is vorn's time over the
// bare program's (the target is at most 1.15).
void BM_VornHelpOverBareMain(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration vorn{}, bare{};
  for (auto _ : state) {
    auto start = Clock::now();
    BareMain();
    auto middle = Clock::now();
    VornHelp();
    auto end = Clock::now();
    bare += middle - start;
    vorn += end - middle;
  }
  state.counters["ratio"] = static_cast<double>(vorn.count()) / static_cast<double>(bare.count());
}

}  // namespace

BENCHMARK(BM_VornHelp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VornHelpOverBareMain)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK_MAIN();
