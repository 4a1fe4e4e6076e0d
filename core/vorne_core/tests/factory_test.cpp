/*
 * Exercises the model factory from both entrances: create, which throws, and try_create, which
 * returns null and reports through a pointer. The refusal tests pin the exact message and the
 * order of the checks, with an unbuildable tier winning over bad parameters. The remaining tests
 * read back what a built model stores, including an integrator value outside its enumerators.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "vorne/vehicle_model.hpp"

namespace {

using vorne::Integrator;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;

// Turns a refusal into its text. The sentinel makes a missing throw show up as a string mismatch,
// while an exception of another type escapes and fails the test.
std::string create_error(Tier tier, const VehicleParams& p) {
  try {
    VehicleModel::create(tier, p, Integrator::kRK4);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no throw>";
}

// Zero mass is the single departure from the defaults, so a parameter refusal can only be about
// the mass.
VehicleParams invalid_params() {
  VehicleParams p;
  p.mass = 0.0;
  return p;
}

TEST(Factory, RefusalsCarryTheirReason) {
  const std::string l3 = "Tier L3_Extended is not implemented yet (CORE-16, P4).";
  EXPECT_EQ(create_error(Tier::L3_Extended, VehicleParams{}), l3);
  // The tier is judged before the parameters.
  EXPECT_EQ(create_error(Tier::L3_Extended, invalid_params()), l3);
  EXPECT_EQ(create_error(static_cast<Tier>(9), VehicleParams{}), "Unknown tier.");
  EXPECT_EQ(create_error(static_cast<Tier>(-1), invalid_params()), "Unknown tier.");
  // L0 never reads the mass, yet impossible parameters are refused.
  EXPECT_EQ(create_error(Tier::L0_Kinematic, invalid_params()), "mass must be positive [kg]");
}

TEST(Factory, TryCreateReportsThroughReason) {
  // Starting from "stale" tells a pointer that was written, with a message or with null, from one
  // left untouched.
  const char* reason = "stale";
  auto m = VehicleModel::try_create(Tier::L3_Extended, VehicleParams{}, Integrator::kRK4, &reason);
  EXPECT_EQ(m, nullptr);
  EXPECT_STREQ(reason, "Tier L3_Extended is not implemented yet (CORE-16, P4).");

  reason = "stale";
  m = VehicleModel::try_create(Tier::L0_Kinematic, VehicleParams{}, Integrator::kRK4, &reason);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(reason, nullptr);

  // A null reason pointer is allowed and nothing is written.
  EXPECT_EQ(VehicleModel::try_create(Tier::L3_Extended, VehicleParams{}, Integrator::kRK4, nullptr),
            nullptr);
  EXPECT_EQ(
      VehicleModel::try_create(Tier::L0_Kinematic, invalid_params(), Integrator::kRK4, nullptr),
      nullptr);
}

TEST(Factory, L0ModelReportsItsConfiguration) {
  VehicleParams p;
  p.lf = 0.2;
  auto m = VehicleModel::create(Tier::L0_Kinematic, p, Integrator::kSemiImplicitEuler);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->tier(), Tier::L0_Kinematic);
  EXPECT_EQ(m->integrator(), Integrator::kSemiImplicitEuler);
  EXPECT_EQ(m->state_dimension(), 4u);
  EXPECT_EQ(m->params().lf, 0.2);
  // The model holds its own copy.
  p.lf = 0.3;
  EXPECT_EQ(m->params().lf, 0.2);
  EXPECT_NE(&m->params(), &p);
}

TEST(Factory, OutOfRangeIntegratorIsStoredAndReportedUnknown) {
  auto m = VehicleModel::create(Tier::L0_Kinematic, VehicleParams{}, static_cast<Integrator>(5));
  EXPECT_EQ(static_cast<int>(m->integrator()), 5);
  EXPECT_STREQ(to_string(m->integrator()), "unknown");
}

}  // namespace
