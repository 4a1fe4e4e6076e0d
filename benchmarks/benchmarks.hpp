/*
 * Declares the registration functions that main calls before running the benchmarks.
 */
#pragma once

namespace vorne::bench {

void register_step_benchmarks();
void register_simulation_benchmarks();
void register_batch_benchmarks();
void register_linearize_benchmarks();
void register_race_benchmarks();

}  // namespace vorne::bench
