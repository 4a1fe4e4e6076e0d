// Counts heap allocations made while models step, in each maths backend the
// build has.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/tier_contract.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/vehicle_model.hpp"
#if defined(VORNE_TEST_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif

namespace {

using vorne::Integrator;
using vorne::Tier;

// Takes the addresses of what the accessors return, so those objects must outlive the vector; the
// portable entry exists only when its macro is defined.
std::vector<const vorne::MathsBackend*> backends() {
  std::vector<const vorne::MathsBackend*> out{&vorne::libm_maths()};
#if defined(VORNE_TEST_PORTABLE_MATH)
  out.push_back(&vorne::portable_maths());
#endif
  return out;
}

TEST(StepAllocation, StepNeverAllocates) {
  const std::vector<Tier> tiers = vorne::testing::built_tiers();
  // With no tiers the loops below would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(tiers.empty());
  for (const vorne::MathsBackend* maths : backends()) {
    for (Tier tier : tiers) {
      for (Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
        auto model = maths->create(tier, vorne::VehicleParams{}, integrator);
        for (bool with_diagnostics : {false, true}) {
          vorne::VehicleState s;
          vorne::StepDiagnostics d;
          // Read after the model, state and record exist, so only what step itself allocates is
          // counted, the first call included.
          const long before = vorne::testing::allocation_count();
          for (int k = 0; k < 2000; ++k) {
            // Over 2000 steps of 5 ms, 10 s in all, steering swings through about three cycles (20
            // rad) and acceleration through nearly one (6 rad), covering both signs of each.
            const vorne::DriveInput u{0.3 * std::sin(0.01 * k), 4.0 * std::cos(0.003 * k)};
            model->step(s, u, 0.005, with_diagnostics ? &d : nullptr);
          }
          EXPECT_EQ(vorne::testing::allocation_count() - before, 0)
              << maths->name << " " << to_string(tier) << " " << to_string(integrator)
              << " diagnostics " << with_diagnostics;
          EXPECT_TRUE(std::isfinite(s.pos.x)) << to_string(tier);
        }
      }
    }
  }
}

// The control for the test above: a counter stuck at one value would make its zero difference
// meaningless.
TEST(StepAllocation, TheCounterSeesAllocations) {
  const long before = vorne::testing::allocation_count();
  auto model = vorne::VehicleModel::create(Tier::L0_Kinematic, vorne::VehicleParams{});
  EXPECT_GT(vorne::testing::allocation_count() - before, 0);
}

}  // namespace
