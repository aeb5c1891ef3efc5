// Wall time of the hot paths, receiver included, for comparing a change
// against the code before it within one run on one machine. The instruction
// counts of `make bench` are the figures to quote; these are noisy.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_setup.h"

namespace {

void RunScene(benchmark::State &state, const bench::Scene &scene) {
  tapsim::Receiver rx(bench::receiver_options());
  const std::string error = scene.setup(rx);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  int64_t delivered = 0;
  for (auto _ : state) {
    scene.once(rx);
    ++delivered;
  }
  state.SetItemsProcessed(delivered);
  // A scene that left its state mid-run measured something else.
  const std::string wrong = scene.verify(rx, static_cast<int>(delivered));
  if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  static const std::vector<bench::Scene> all = bench::scenes();
  for (const bench::Scene &s : all) benchmark::RegisterBenchmark(s.name.c_str(), RunScene, s);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
