// What the trial load adds to the service's start, per bundle: a child forked, the bundle
// loaded and initialized in it, its answer read and the child reaped. This process never loads
// a bundle itself, so every child loads it afresh, as the service's children do.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "hosts/menu-service/service_classes.h"
#include "platform/accessibility.h"

namespace {

void TrialLoad(benchmark::State& state, const char* bundle) {
  std::string path = std::string(AXBUNDLES_DIR) + "/" + bundle + ".axbundle";
  for (auto _ : state) {
    std::string reason = AXTrialLoadBundle(path);
    if (!reason.empty()) {
      state.SkipWithError(reason.c_str());
      break;
    }
  }
}

void BM_TrialLoadSelvane(benchmark::State& state) {
  TrialLoad(state, "Selvane");
}
void BM_TrialLoadTonvale(benchmark::State& state) {
  TrialLoad(state, "Tonvale");
}

// The floor: a child that does nothing but end.
void BM_ForkAndReap(benchmark::State& state) {
  for (auto _ : state) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
  }
}

BENCHMARK(BM_TrialLoadSelvane)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrialLoadTonvale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForkAndReap)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The children validate against the service's classes, as in the service.
  RegisterServiceClasses();
  AXSetPerformValidationChecks(true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
