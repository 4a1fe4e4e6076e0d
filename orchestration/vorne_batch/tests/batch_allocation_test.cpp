// Stepping and rolling out a batch allocates nothing, on one thread or many.
#include <gtest/gtest.h>

#include <vector>

#include "random_cars.hpp"
#include "support/allocation_counter.hpp"
#include "vorne/batch/batch.hpp"

namespace vorne::batch {
namespace {

// Reads the allocation counter once both batches of a pass are built and again after 50 step calls
// and one rollout, so construction stays outside the measured span. The out buffer is sized
// beforehand for the start plus kHorizon states of each car, and the same buffers serve every
// tier, integrator and thread count.
TEST(BatchAllocation, StepAndRolloutNeverAllocate) {
  constexpr std::size_t kCars = 9;
  constexpr std::size_t kHorizon = 5;
  testing::RandomCars r(11);
  const std::vector<VehicleParams> params = r.params(kCars);
  const std::vector<DriveInput> inputs = r.inputs(kHorizon * kCars);
  std::vector<VehicleState> out((kHorizon + 1) * kCars);
  for (Tier tier : testing::kTiers) {
    for (Integrator integ : testing::kIntegrators) {
      for (unsigned threads : {1u, 3u}) {
        auto per_car = Batch::create(tier, params, integ, threads);
        auto shared = Batch::create(tier, params[0], kCars, integ, threads);
        for (Batch* batch : {per_car.get(), shared.get()}) {
          const long before = vorne::testing::allocation_count();
          // Each call reads the first 9 of the 45 inputs; the rollout reads all 45, 9 per step.
          for (int k = 0; k < 50; ++k) batch->step(inputs.data(), 0.002, 4);
          batch->rollout(inputs.data(), kHorizon, 0.002, out.data());
          EXPECT_EQ(vorne::testing::allocation_count() - before, 0)
              << to_string(tier) << " " << to_string(integ) << " threads " << threads;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorne::batch
