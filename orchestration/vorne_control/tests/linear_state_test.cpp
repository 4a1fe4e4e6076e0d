// The linear state vector carries everything a tier's step reads: stepping a
// state rebuilt from its vector gives the same bits as stepping the state.
#include "vorne/control/linear_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "random_cars.hpp"
#include "support/bit_equal.hpp"

namespace vorne::control {
namespace {

using batch::testing::kTiers;
using batch::testing::RandomCars;

TEST(LinearState, NamesArePoseIndexedAndSizedPerTier) {
  const std::size_t sizes[] = {4, 6, 13};
  for (Tier tier : kTiers) {
    const std::size_t n = linear_state_size(tier);
    // The sizes are indexed by the enumerator's value, so this relies on the tiers counting up
    // from zero.
    ASSERT_EQ(n, sizes[static_cast<int>(tier)]);
    const PoseIndices pose = pose_indices(tier);
    EXPECT_STREQ(linear_state_name(tier, pose.x), "pos.x");
    EXPECT_STREQ(linear_state_name(tier, pose.y), "pos.y");
    EXPECT_STREQ(linear_state_name(tier, pose.yaw), "yaw");
    // The index n is one past the last entry, the first that must be refused.
    EXPECT_EQ(linear_state_name(tier, n), nullptr);
  }
  // A tier without a linear layout reports size zero instead of failing.
  EXPECT_EQ(linear_state_size(Tier::L3_Extended), 0u);
}

TEST(LinearState, TheVectorCarriesWhatTheStepReads) {
  RandomCars r(7);
  for (Tier tier : kTiers) {
    const std::size_t n = linear_state_size(tier);
    for (int trial = 0; trial < 50; ++trial) {
      const auto model = VehicleModel::create(tier, r.params());
      const VehicleState s = r.state();
      const DriveInput u = r.input();
      double x[kMaxLinearState];
      to_linear(tier, s, x);
      // Rebuilt on a default state, the L2 wheel speeds carried beside it.
      VehicleState rebuilt{};
      // from_linear leaves the wheel speeds alone, so without this copy the L2 step would start
      // from different wheels and the comparison would fail for that reason alone.
      rebuilt.omega_w = s.omega_w;
      from_linear(tier, x, &rebuilt);
      double again[kMaxLinearState];
      to_linear(tier, rebuilt, again);
      // The round trip is checked before stepping, which separates a packing error from a field
      // the vector lacks.
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_SAME_BITS(again[i], x[i]) << to_string(tier) << " " << linear_state_name(tier, i);
      }
      // Both cars get the same model, input and time step. They can differ at the start only in
      // fields the vector leaves out, so a differing bit afterwards shows that the step reads one
      // of those.
      VehicleState stepped = s;
      model->step(stepped, u, 0.01, nullptr);
      model->step(rebuilt, u, 0.01, nullptr);
      double want[kMaxLinearState];
      double got[kMaxLinearState];
      to_linear(tier, stepped, want);
      to_linear(tier, rebuilt, got);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_SAME_BITS(got[i], want[i]) << to_string(tier) << " " << linear_state_name(tier, i);
      }
    }
  }
}

}  // namespace
}  // namespace vorne::control
