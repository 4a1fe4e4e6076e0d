#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "support/bit_equal.hpp"
#include "support/tier_contract.hpp"
#include "vorne/conventions.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

using vorne::DriveInput;
using vorne::Integrator;
using vorne::kGravity;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;

std::unique_ptr<VehicleModel> l1(Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, i);
}

const Integrator kBothIntegrators[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};

using vorne::testing::same_bits;

bool same_state(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

// Static axle load with the default, equal axle distances.
double default_axle_load() {
  const VehicleParams p;
  return ((p.mass * kGravity) * p.lr) / p.wheelbase();
}

TEST(L1, FactoryBuildsTheBicycleTier) {
  for (Integrator i : kBothIntegrators) {
    const char* reason = "stale";
    VehicleParams p;
    p.mass = 4.25;
    auto m = VehicleModel::try_create(Tier::L1_Bicycle, p, i, &reason);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reason, nullptr);
    EXPECT_EQ(m->tier(), Tier::L1_Bicycle);
    EXPECT_EQ(m->state_dimension(), 6u);
    EXPECT_EQ(m->integrator(), i);
    p.mass = 1.0;  // the model holds its own copy
    EXPECT_EQ(m->params().mass, 4.25);
  }
  VehicleParams bad;
  bad.mass = 0.0;
  EXPECT_THROW(VehicleModel::create(Tier::L1_Bicycle, bad), std::invalid_argument);
}

// Expected values computed by reference/l1_reference.py, which steps the tier
// straight from its formulas with the C maths library. The cases and the
// values are generated into l1_bicycle_expected.inc (reference/README.md says
// how to regenerate).
struct Reference {
  const char* name;
  Integrator integrator;
  double start[6];  // vx, vy, r, x, y, yaw
  DriveInput u;
  double dt;
  int steps;
  double end[6];  // vx, vy, r, x, y, wrapped yaw
  // alpha_front, alpha_rear, fy_front, fy_rear, fz_front, fz_rear, ax, ay of the last step
  double diag[8];
  bool front_saturated, rear_saturated;
};

// A longer drive through a schedule of commands (forward, hard steer, braking
// into reverse), so that a formula regrouped anywhere shows in the final bits.
struct Segment {
  int steps;
  double steer_cmd, accel_cmd;
};

// The end of the schedule drive, with the defaults or with alternative_params():
// no ratio a power of two and the speed limit reached, so regroupings the
// defaults happen to round alike show.
struct ScheduleReference {
  const char* name;
  Integrator integrator;
  bool alternative;  // alternative_params() instead of the defaults
  double dt;
  double end[6];
  double diag[8];
  bool front_saturated, rear_saturated;
};

// Straight-line speeds probed with a step of length zero: the reported ax is
// then -f_resist / mass, the resistance formulas at full precision.
struct ResistanceProbe {
  double vx, ax;
};

// kReferences, kSchedule, alternative_params(), kScheduleReferences and
// kResistanceProbes.
#include "l1_bicycle_expected.inc"

TEST(L1, MatchesIndependentlyComputedStepsBitForBit) {
  for (const Reference& r : kReferences) {
    SCOPED_TRACE(r.name);
    VehicleState s;
    s.vel_body = {r.start[0], r.start[1], 0.0};
    s.rates = {0.0, 0.0, r.start[2]};
    s.pos = {r.start[3], r.start[4], 0.0};
    s.yaw = r.start[5];
    VehicleState quiet = s;
    const auto model = l1(r.integrator);
    StepDiagnostics d;
    for (int k = 0; k < r.steps; ++k) {
      model->step(s, r.u, r.dt, &d);
      model->step(quiet, r.u, r.dt, nullptr);
    }
    EXPECT_PRED_FORMAT2(same_bits, s.vel_body.x, r.end[0]);
    EXPECT_PRED_FORMAT2(same_bits, s.vel_body.y, r.end[1]);
    EXPECT_PRED_FORMAT2(same_bits, s.rates.z, r.end[2]);
    EXPECT_PRED_FORMAT2(same_bits, s.pos.x, r.end[3]);
    EXPECT_PRED_FORMAT2(same_bits, s.pos.y, r.end[4]);
    EXPECT_PRED_FORMAT2(same_bits, s.yaw, r.end[5]);
    EXPECT_PRED_FORMAT2(same_bits, d.alpha_front, r.diag[0]);
    EXPECT_PRED_FORMAT2(same_bits, d.alpha_rear, r.diag[1]);
    EXPECT_PRED_FORMAT2(same_bits, d.fy_front, r.diag[2]);
    EXPECT_PRED_FORMAT2(same_bits, d.fy_rear, r.diag[3]);
    EXPECT_PRED_FORMAT2(same_bits, d.fz_front, r.diag[4]);
    EXPECT_PRED_FORMAT2(same_bits, d.fz_rear, r.diag[5]);
    EXPECT_PRED_FORMAT2(same_bits, d.ax, r.diag[6]);
    EXPECT_PRED_FORMAT2(same_bits, d.ay, r.diag[7]);
    EXPECT_EQ(d.tyre_saturated[vorne::kFrontLeft], r.front_saturated);
    EXPECT_EQ(d.tyre_saturated[vorne::kFrontRight], r.front_saturated);
    EXPECT_EQ(d.tyre_saturated[vorne::kRearLeft], r.rear_saturated);
    EXPECT_EQ(d.tyre_saturated[vorne::kRearRight], r.rear_saturated);
    // The diagnostics evaluation never touches the trajectory.
    EXPECT_TRUE(same_state(s, quiet));
  }
}

TEST(L1, MatchesAnIndependentlyComputedDriveBitForBit) {
  for (const ScheduleReference& r : kScheduleReferences) {
    SCOPED_TRACE(r.name);
    const auto model = VehicleModel::create(
        Tier::L1_Bicycle, r.alternative ? alternative_params() : VehicleParams{}, r.integrator);
    VehicleState s;
    StepDiagnostics d;
    for (const Segment& seg : kSchedule) {
      for (int k = 0; k < seg.steps; ++k) {
        model->step(s, DriveInput{seg.steer_cmd, seg.accel_cmd}, r.dt, &d);
      }
    }
    EXPECT_PRED_FORMAT2(same_bits, s.vel_body.x, r.end[0]);
    EXPECT_PRED_FORMAT2(same_bits, s.vel_body.y, r.end[1]);
    EXPECT_PRED_FORMAT2(same_bits, s.rates.z, r.end[2]);
    EXPECT_PRED_FORMAT2(same_bits, s.pos.x, r.end[3]);
    EXPECT_PRED_FORMAT2(same_bits, s.pos.y, r.end[4]);
    EXPECT_PRED_FORMAT2(same_bits, s.yaw, r.end[5]);
    const double got[8] = {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear,
                           d.fz_front,    d.fz_rear,    d.ax,       d.ay};
    for (int i = 0; i < 8; ++i) EXPECT_PRED_FORMAT2(same_bits, got[i], r.diag[i]) << i;
    EXPECT_EQ(d.tyre_saturated[vorne::kFrontLeft], r.front_saturated);
    EXPECT_EQ(d.tyre_saturated[vorne::kRearLeft], r.rear_saturated);
  }
}

TEST(L1, ResistanceMatchesIndependentlyComputedValuesBitForBit) {
  const auto model = VehicleModel::create(Tier::L1_Bicycle, alternative_params());
  for (const ResistanceProbe& r : kResistanceProbes) {
    VehicleState s;
    s.vel_body.x = r.vx;
    StepDiagnostics d;
    model->step(s, DriveInput{}, 0.0, &d);
    EXPECT_EQ(s.vel_body.x, r.vx);
    EXPECT_PRED_FORMAT2(same_bits, d.ax, r.ax) << r.vx;
  }
}

TEST(L1, StandstillWithZeroCommandsStaysAtRest) {
  for (Integrator i : kBothIntegrators) {
    const auto model = l1(i);
    VehicleState s;
    StepDiagnostics d;
    for (int k = 0; k < 50; ++k) model->step(s, DriveInput{}, 0.01, &d);
    EXPECT_TRUE(same_state(s, VehicleState{})) << to_string(i);
    EXPECT_EQ(d.alpha_front, 0.0);
    EXPECT_EQ(d.alpha_rear, 0.0);
    EXPECT_EQ(d.fy_front, 0.0);
    EXPECT_EQ(d.fy_rear, 0.0);
    EXPECT_EQ(d.ax, 0.0);  // rolling resistance vanishes at vx = 0
    EXPECT_EQ(d.ay, 0.0);
  }
}

// A step of length zero leaves the state as it was, so its diagnostics show
// the derivative at the start state itself.
StepDiagnostics diagnostics_at(const VehicleState& start, const DriveInput& u,
                               VehicleState* after = nullptr) {
  VehicleState s = start;
  StepDiagnostics d;
  l1()->step(s, u, 0.0, &d);
  if (after != nullptr) *after = s;
  return d;
}

TEST(L1, SlipAnglesAtStandstillUseTheSpeedFloor) {
  VehicleState s;
  const StepDiagnostics d = diagnostics_at(s, DriveInput{0.01, 0.0});
  EXPECT_EQ(d.alpha_front, -0.01);
  EXPECT_EQ(d.alpha_rear, 0.0);
  EXPECT_EQ(d.fy_front, 420.0 * 0.01);  // below the cap: linear
  EXPECT_FALSE(d.tyre_saturated[vorne::kFrontLeft]);

  // A yaw rate at standstill: the slip angles are formed against v_eps.
  s.rates.z = 0.5;
  const StepDiagnostics spin = diagnostics_at(s, DriveInput{});
  EXPECT_EQ(spin.alpha_front, std::atan2(0.16 * 0.5, 0.5));
  EXPECT_EQ(spin.alpha_rear, std::atan2(0.0 - 0.16 * 0.5, 0.5));

  // Creeping backwards takes the reversing floor -v_eps: the angles sit at pi.
  VehicleState creeping;
  creeping.vel_body.x = -1e-3;
  const StepDiagnostics back = diagnostics_at(creeping, DriveInput{});
  EXPECT_EQ(back.alpha_front, M_PI);
  EXPECT_EQ(back.alpha_rear, M_PI);

  // A negative zero counts as standing, not reversing.
  VehicleState negative_zero;
  negative_zero.vel_body.x = -0.0;
  EXPECT_EQ(diagnostics_at(negative_zero, DriveInput{}).alpha_rear, 0.0);
}

TEST(L1, FromRestTheDriveForceGivesTheCommandedAcceleration) {
  const StepDiagnostics at_start = diagnostics_at(VehicleState{}, DriveInput{0.0, 2.0});
  EXPECT_EQ(at_start.ax, 2.0);
  EXPECT_EQ(at_start.fz_front, default_axle_load());
  EXPECT_EQ(at_start.fz_rear, default_axle_load());
  EXPECT_NEAR(at_start.fz_front, 3.5 * 9.80665 / 2.0, 1e-12);

  for (Integrator i : kBothIntegrators) {
    VehicleState s;
    StepDiagnostics d;
    l1(i)->step(s, DriveInput{0.0, 2.0}, 0.01, &d);
    // Evaluated at the end-of-step speed, where rolling resistance has begun.
    EXPECT_LT(d.ax, 2.0);
    EXPECT_GT(d.ax, 1.9);
    EXPECT_EQ(d.ay, 0.0);
    if (i == Integrator::kSemiImplicitEuler) {
      EXPECT_EQ(s.vel_body.x, 0.01 * 2.0);  // the velocity uses the start derivative only
    } else {
      EXPECT_GT(s.vel_body.x, 0.0199);
      EXPECT_LT(s.vel_body.x, 0.02);
    }
  }
}

TEST(L1, FrontForceSitsAtItsCapInALargeSteer) {
  VehicleState s;
  s.vel_body.x = 5.0;
  const VehicleParams p;
  const double cap = default_axle_load() * p.mu_clip;
  for (double steer : {0.4, -0.4}) {
    const StepDiagnostics d = diagnostics_at(s, DriveInput{steer, 0.0});
    EXPECT_EQ(d.fy_front, std::copysign(cap, steer));
    EXPECT_EQ(d.fy_rear, 0.0);
    EXPECT_TRUE(d.tyre_saturated[vorne::kFrontLeft]);
    EXPECT_TRUE(d.tyre_saturated[vorne::kFrontRight]);
    EXPECT_FALSE(d.tyre_saturated[vorne::kRearLeft]);
    EXPECT_FALSE(d.tyre_saturated[vorne::kRearRight]);
  }
}

TEST(L1, ReversingStraightPutsBothAxlesAtTheirCaps) {
  const VehicleParams p;
  const double cap = default_axle_load() * p.mu_clip;
  VehicleState s;
  s.vel_body.x = -2.0;
  const StepDiagnostics d = diagnostics_at(s, DriveInput{});
  EXPECT_EQ(d.alpha_front, M_PI);  // atan2(+0, negative)
  EXPECT_EQ(d.alpha_rear, M_PI);
  EXPECT_EQ(d.fy_front, -cap);
  EXPECT_EQ(d.fy_rear, -cap);
  for (bool sat : d.tyre_saturated) EXPECT_TRUE(sat);

  // After a real step the angles stay near +-pi and the forces at their caps.
  for (Integrator i : kBothIntegrators) {
    VehicleState moving = s;
    StepDiagnostics e;
    l1(i)->step(moving, DriveInput{0.0, -1.0}, 0.01, &e);
    EXPECT_GT(std::fabs(e.alpha_front), 3.0) << to_string(i);
    EXPECT_GT(std::fabs(e.alpha_rear), 3.0);
    EXPECT_EQ(std::fabs(e.fy_front), cap);
    EXPECT_EQ(std::fabs(e.fy_rear), cap);
    EXPECT_LT(moving.vel_body.x, -2.0);
  }
}

TEST(L1, RollingResistanceIsOddAndSmoothThroughStandstill) {
  const VehicleParams p;
  const double full = (p.roll_resist * p.mass) * kGravity;
  for (double v : {0.1, 0.5, 3.0}) {
    VehicleState fwd, back;
    fwd.vel_body.x = v;
    back.vel_body.x = -v;
    const double ax_fwd = diagnostics_at(fwd, DriveInput{}).ax;
    EXPECT_EQ(diagnostics_at(back, DriveInput{}).ax, -ax_fwd) << v;
    EXPECT_LT(ax_fwd, 0.0);
  }
  VehicleState at_v_eps;
  at_v_eps.vel_body.x = p.v_eps;
  const double resist = -diagnostics_at(at_v_eps, DriveInput{}).ax * p.mass;
  const double drag = (p.drag_coeff * p.v_eps) * p.v_eps;
  EXPECT_NEAR((resist - drag) / full, 0.76, 0.005);
}

TEST(L1, CommandLimits) {
  struct Case {
    double steer_cmd, accel_cmd, vx, vy;
    double steer;
    bool steer_sat, accel_sat, speed_sat;
  };
  const Case cases[] = {
      {1.0, 0.0, 0.0, 0.0, 0.4, true, false, false},
      {-0.4, 0.0, 0.0, 0.0, -0.4, false, false, false},
      {-2.0, 0.0, 0.0, 0.0, -0.4, true, false, false},
      {0.0, 20.0, 0.0, 0.0, 0.0, false, true, false},
      {0.0, -15.0, 0.0, 0.0, 0.0, false, true, false},
      {0.0, 1.0, 20.0, 0.0, 0.0, false, false, true},
      {0.0, 50.0, 25.0, 0.0, 0.0, false, true, true},
      {0.0, -1.0, 20.0, 0.0, 0.0, false, false, false},
      // No reverse limit, and only the longitudinal velocity counts.
      {0.0, -5.0, -30.0, 0.0, 0.0, false, false, false},
      {0.0, 1.0, 19.9, 5.0, 0.0, false, false, false},
  };
  for (const Case& c : cases) {
    VehicleState s;
    s.vel_body = {c.vx, c.vy, 0.0};
    StepDiagnostics d;
    const DriveInput u{c.steer_cmd, c.accel_cmd};
    VehicleState after;
    const StepDiagnostics at_start = diagnostics_at(s, u, &after);
    l1()->step(s, u, 0.01, &d);
    EXPECT_EQ(s.steer, c.steer) << c.steer_cmd;
    EXPECT_EQ(after.steer, c.steer);
    EXPECT_EQ(d.steer_saturated, c.steer_sat) << c.steer_cmd;
    EXPECT_EQ(d.accel_saturated, c.accel_sat) << c.accel_cmd;
    EXPECT_EQ(d.speed_saturated, c.speed_sat) << c.accel_cmd << " at " << c.vx;
    if (c.speed_sat) {
      // Only resistance acts: the drive force is zero.
      EXPECT_LT(at_start.ax, 0.0);
      EXPECT_LT(s.vel_body.x, c.vx);
    }
  }
}

TEST(L1, NaNCommandsPropagateAndFlag) {
  VehicleState s;
  s.vel_body.x = 1.0;
  StepDiagnostics d;
  l1()->step(s, DriveInput{NAN, 0.0}, 0.01, &d);
  EXPECT_TRUE(d.steer_saturated);
  EXPECT_FALSE(d.accel_saturated);
  EXPECT_TRUE(std::isnan(s.steer));
  EXPECT_TRUE(std::isnan(s.vel_body.y));
  EXPECT_TRUE(d.tyre_saturated[vorne::kFrontLeft]);  // NaN differs from itself

  // A NaN speed reaches the state; it does not stop the step.
  VehicleState nan_speed;
  nan_speed.vel_body.x = NAN;
  l1()->step(nan_speed, DriveInput{}, 0.01, &d);
  EXPECT_TRUE(std::isnan(nan_speed.vel_body.x));
  EXPECT_TRUE(std::isnan(d.ax));
}

// The fields L1 leaves alone are checked by the tier contract suite.
TEST(L1, WritesItsOwnFields) {
  VehicleState s = vorne::testing::state_with_every_field_set(0.1, 0.2);
  l1()->step(s, DriveInput{0.2, 1.0}, 0.01, nullptr);
  EXPECT_EQ(s.steer, 0.2);
  EXPECT_GT(s.rates.z, 0.2);  // left steer, forward: the yaw rate builds
}

// What L1 cannot represent is checked by the tier contract suite.
TEST(L1, DiagnosticsReportTheAxleQuantities) {
  VehicleState s;
  s.vel_body.x = 2.0;
  StepDiagnostics d;
  d.tyre_saturated = {true, true, true, true};
  l1()->step(s, DriveInput{0.05, 1.0}, 0.01, &d);
  for (unsigned w = 0; w < vorne::kWheelCount; ++w) EXPECT_FALSE(d.tyre_saturated[w]);
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay}) {
    EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(L1, DiagnosticsNeverChangeTheTrajectory) {
  for (Integrator i : kBothIntegrators) {
    const auto model = l1(i);
    VehicleState with, without;
    StepDiagnostics d;
    for (int k = 0; k < 3000; ++k) {
      const DriveInput u{0.45 * std::sin(0.004 * k), 9.0 * std::cos(0.0013 * k)};
      model->step(with, u, 0.005, &d);
      model->step(without, u, 0.005, nullptr);
      ASSERT_TRUE(same_state(with, without)) << to_string(i) << " step " << k;
    }
    EXPECT_LE(std::fabs(with.yaw), M_PI);
    EXPECT_TRUE(std::isfinite(with.pos.x));
  }
}

}  // namespace
