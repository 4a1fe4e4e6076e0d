#pragma once

namespace vorne::bench {

void register_step_benchmarks();
void register_simulation_benchmarks();
void register_batch_benchmarks();

}  // namespace vorne::bench
