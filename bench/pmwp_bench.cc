// The stand-in's three calls on their own, each one write transaction, on a
// desktop in memory (argument 0) and on a profile file (argument 1).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pmwp/store.h"
#include "testing/profile.h"
#include "workplace/pmwp.h"

namespace {

// A new profile for each benchmark: in memory, or a file in a scratch
// folder, whose path is returned for Finish to remove.
std::filesystem::path Start(const benchmark::State& state) {
  StoreClose();
  if (state.range(0) == 0) {
    setenv("PMWP_PROFILE", ":memory:", 1);
    return {};
  }
  std::filesystem::path scratch = ScratchFolder();
  setenv("PMWP_PROFILE", (scratch / "desktop.db").c_str(), 1);
  return scratch;
}

void Finish(const std::filesystem::path& scratch) {
  StoreClose();
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
}

void BmCreateObject(benchmark::State& state) {
  std::filesystem::path scratch = Start(state);
  std::size_t n = 0;
  for (auto _ : state) {
    std::string title = "Object" + std::to_string(n++);
    if (WinCreateObject("WPFolder", title.c_str(), nullptr, "<WP_DESKTOP>", 0) == 0) {
      state.SkipWithError("creation failed");
    }
  }
  Finish(scratch);
}
BENCHMARK(BmCreateObject)->ArgName("file")->Arg(0)->Arg(1);

void BmRegisterClass(benchmark::State& state) {
  std::filesystem::path scratch = Start(state);
  std::size_t n = 0;
  for (auto _ : state) {
    std::string name = "Class" + std::to_string(n++);
    if (WinRegisterObjectClass(name.c_str(), "MYDLL") != 1) state.SkipWithError("refused");
  }
  Finish(scratch);
}
BENCHMARK(BmRegisterClass)->ArgName("file")->Arg(0)->Arg(1);

void BmDeregisterClass(benchmark::State& state) {
  std::filesystem::path scratch = Start(state);
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string name = "Class" + std::to_string(n++);
    WinRegisterObjectClass(name.c_str(), "MYDLL");
    state.ResumeTiming();
    if (WinDeregisterObjectClass(name.c_str()) != 1) state.SkipWithError("refused");
  }
  Finish(scratch);
}
BENCHMARK(BmDeregisterClass)->ArgName("file")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
