// The native benchmark suite. Registered at run time so that only the tiers
// this build implements appear.
#include <benchmark/benchmark.h>

#include "benchmarks.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorne::bench::register_step_benchmarks();
  vorne::bench::register_simulation_benchmarks();
  vorne::bench::register_batch_benchmarks();
  vorne::bench::register_linearize_benchmarks();
  vorne::bench::register_race_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
