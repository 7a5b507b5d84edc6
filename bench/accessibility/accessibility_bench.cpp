// What one question of the screen reader costs on a loaded bundle: label, traits and value of
// a person-picker and of a now-playing module, each asked by name as menu-service asks it.
// Target: at most 1 µs per question.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "hosts/menu-service/service_classes.h"
#include "platform/accessibility.h"

namespace {

Ref<RTObject> gPerson;
Ref<RTObject> gNowPlaying;

bool LoadBundles() {
  RegisterServiceClasses();
  for (const char* name : {"Selvane", "Tonvale"}) {
    std::string reason;
    if (!AXLoadBundle(std::string(AXBUNDLES_DIR) + "/" + name + ".axbundle", &reason)) {
      std::fprintf(stderr, "accessibility_bench: %s: %s\n", name, reason.c_str());
      return false;
    }
  }
  gPerson = MakeServiceObject(
      "QorlPeoplePickerPersonModule",
      nlohmann::json::parse(R"({"selected":true,"user":{"firstName":"Ada","lastName":"Byron"}})"));
  gNowPlaying = MakeServiceObject(
      "QorlNowPlayingModule",
      nlohmann::json::parse(
          R"({"buttonViewController":{"titleText":"Song","secondaryText":"Band"}})"));
  return true;
}

void Ask(benchmark::State& state, const Ref<RTObject>& module, const char* question) {
  for (auto _ : state) {
    RTValue answer = RTSendMessage(module, question);
    benchmark::DoNotOptimize(answer);
  }
}

void BM_PersonLabel(benchmark::State& state) {
  Ask(state, gPerson, "accessibilityLabel");
}
void BM_PersonTraits(benchmark::State& state) {
  Ask(state, gPerson, "accessibilityTraits");
}
void BM_PersonValue(benchmark::State& state) {
  Ask(state, gPerson, "accessibilityValue");
}
void BM_NowPlayingLabel(benchmark::State& state) {
  Ask(state, gNowPlaying, "accessibilityLabel");
}
void BM_NowPlayingTraits(benchmark::State& state) {
  Ask(state, gNowPlaying, "accessibilityTraits");
}
void BM_NowPlayingValue(benchmark::State& state) {
  Ask(state, gNowPlaying, "accessibilityValue");
}

// The one file check the object library's string-table cache makes per lookup, alone: the
// floor under the now-playing label.
void BM_StringTableFileCheck(benchmark::State& state) {
  std::string table =
      std::string(AXBUNDLES_DIR) + "/Tonvale.axbundle/Resources/en.lproj/Accessibility.strings";
  struct stat info {};
  for (auto _ : state) benchmark::DoNotOptimize(stat(table.c_str(), &info));
}

BENCHMARK(BM_PersonLabel);
BENCHMARK(BM_PersonTraits);
BENCHMARK(BM_PersonValue);
BENCHMARK(BM_NowPlayingLabel);
BENCHMARK(BM_NowPlayingTraits);
BENCHMARK(BM_NowPlayingValue);
// The screen reader asks from any thread it likes.
BENCHMARK(BM_NowPlayingLabel)->Threads(4);
BENCHMARK(BM_PersonLabel)->Threads(4);
BENCHMARK(BM_StringTableFileCheck);

}  // namespace

int main(int argc, char** argv) {
  if (!LoadBundles()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
