// The promise every tier makes about what it does not model, checked over the
// contract rows of tests/support/tier_contract.hpp: the state fields it leaves
// with their bits, those it zeroes, and the diagnostics it leaves NaN or false.
#include "support/tier_contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "vorne/vehicle_model.hpp"

namespace {

using vorne::DriveInput;
using vorne::Integrator;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::testing::TierContract;

struct Case {
  const char* name;
  VehicleState start;
  DriveInput input;
  double dt;
};

// Starts away from every default, so a write shows, and commands from the
// ordinary to the unusable.
std::vector<Case> cases() {
  const VehicleState every = vorne::testing::state_with_every_field_set(0.1, 0.2);
  VehicleState at_rest = every;
  at_rest.vel_body = {0.0, 0.0, 7.0};
  at_rest.rates = {3.0, 4.0, 0.0};
  VehicleState nan_payload = every;
  const std::uint64_t payload = 0x7FF8DEADBEEF0001ULL;
  std::memcpy(&nan_payload.pitch, &payload, sizeof payload);
  std::memcpy(&nan_payload.Fz[2], &payload, sizeof payload);
  return {
      {"cornering", every, DriveInput{0.2, 1.0}, 0.01},
      {"braking", every, DriveInput{-0.3, -6.0}, 0.005},
      {"at_rest", at_rest, DriveInput{0.0, 0.0}, 0.001},
      {"nan_commands", every, DriveInput{NAN, NAN}, 0.01},
      {"huge_commands", every, DriveInput{1e300, -1e300}, 0.01},
      {"nan_payloads_kept", nan_payload, DriveInput{0.1, 2.0}, 0.01},
  };
}

class TierContractTest : public ::testing::TestWithParam<TierContract> {};

TEST_P(TierContractTest, StepsKeepTheContract) {
  const TierContract& row = GetParam();
  ASSERT_TRUE(vorne::testing::contract_names_known(row)) << to_string(row.tier);
  if (!vorne::testing::tier_built(row.tier)) GTEST_SKIP() << "not built";
  for (Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto model = VehicleModel::create(row.tier, VehicleParams{}, integrator);
    for (const Case& c : cases()) {
      VehicleState s = c.start;
      // Primed with what a stale record would hold: a tier must overwrite it.
      StepDiagnostics d;
      d.tier = 7;
      d.esc_saturated = true;
      d.tyre_saturated = {true, true, true, true};
      for (int k = 0; k < 3; ++k) {
        const VehicleState before = s;
        model->step(s, c.input, c.dt, &d);
        EXPECT_EQ(vorne::testing::contract_violation(row, before, s, d), "")
            << to_string(integrator) << " " << c.name << " step " << k;
        // Any tier flags a NaN command as saturated: NaN differs from its clamp.
        if (std::isnan(c.input.steer_cmd)) {
          EXPECT_TRUE(d.steer_saturated) << c.name;
        }
        if (std::isnan(c.input.accel_cmd)) {
          EXPECT_TRUE(d.accel_saturated) << c.name;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, TierContractTest,
                         ::testing::ValuesIn(vorne::testing::kTierContracts),
                         [](const ::testing::TestParamInfo<TierContract>& row) {
                           return std::string(to_string(row.param.tier));
                         });

// A built tier without a row would escape the suite.
TEST(TierContract, EveryBuiltTierHasOneRow) {
  const std::vector<Tier> built = vorne::testing::built_tiers();
  EXPECT_FALSE(built.empty());
  for (Tier tier : built) {
    int rows = 0;
    for (const TierContract& row : vorne::testing::kTierContracts) rows += row.tier == tier;
    EXPECT_EQ(rows, 1) << to_string(tier);
  }
}

// The checker itself: a write to a promised field, a number where NaN was
// promised and a raised flag are each reported, naming the field.
TEST(TierContract, TheCheckerNamesWhatBrokeThePromise) {
  const TierContract row{Tier::L0_Kinematic, "pitch Fz", "rates.x", "drive_torque",
                         "esc_saturated"};
  const VehicleState before = vorne::testing::state_with_every_field_set(0.0, 0.0);
  VehicleState after = before;
  after.rates.x = 0.0;
  StepDiagnostics d;
  d.tier = 0;
  d.drive_torque = NAN;
  EXPECT_EQ(vorne::testing::contract_violation(row, before, after, d), "");

  struct Fault {
    const char* expected;
    void (*apply)(VehicleState&, StepDiagnostics&);
  };
  const Fault faults[] = {
      {"untouched state field pitch is 0x1.999999999999bp-4, was 0x1.999999999999ap-4",
       [](VehicleState& s, StepDiagnostics&) { s.pitch = std::nextafter(s.pitch, 1.0); }},
      {"untouched state field Fz[3] is 0x0p+0, was 0x1p+3",
       [](VehicleState& s, StepDiagnostics&) { s.Fz[3] = 0.0; }},
      {"zeroed state field rates.x is -0x0p+0, was 0x1.8p+1",
       [](VehicleState& s, StepDiagnostics&) { s.rates.x = -0.0; }},
      {"unrepresented diagnostic drive_torque is 0x0p+0, was nan",
       [](VehicleState&, StepDiagnostics& diag) { diag.drive_torque = 0.0; }},
      {"unrepresented flag esc_saturated is true",
       [](VehicleState&, StepDiagnostics& diag) { diag.esc_saturated = true; }},
      {"diagnostics tier is not the model's",
       [](VehicleState&, StepDiagnostics& diag) { diag.tier = 1; }},
  };
  for (const Fault& f : faults) {
    VehicleState s = after;
    StepDiagnostics diag = d;
    f.apply(s, diag);
    EXPECT_EQ(vorne::testing::contract_violation(row, before, s, diag), f.expected);
  }
  const TierContract misspelt{Tier::L0_Kinematic, "pich", "", "", ""};
  EXPECT_FALSE(vorne::testing::contract_names_known(misspelt));
}

}  // namespace
