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

// Rows printed by reference/l1_reference.py, which steps the tier straight from
// its formulas with the C maths library; regenerate them with that script.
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

const Reference kReferences[] = {
    {"moving_steering_rk4",
     Integrator::kRK4,
     {0x1.8000000000000p+1, 0x1.999999999999ap-3, 0x1.0000000000000p-1, 0x1.0000000000000p+0,
      -0x1.0000000000000p+1, 0x1.8cccccccccccdp+1},
     {0x1.3333333333333p-3, 0x1.0000000000000p+1},
     0x1.47ae147ae147bp-7,
     4,
     {0x1.886a80db6f1e0p+1, 0x1.6db61f53803afp-3, 0x1.6b62ede18f5a8p+0, 0x1.c1dd0f85fbb29p-1,
      -0x1.00aa6080ec152p+1, -0x1.9105b52026b1ep+1},
     {-0x1.2e0d1c169d030p-6, -0x1.036bb9813a334p-6, 0x1.ef8d82151998fp+2, 0x1.cd1476b4ae711p+2,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, 0x1.7b65b3d59c430p+0, 0x1.0fbbd80d6902dp+2},
     false,
     false},
    {"moving_steering_euler",
     Integrator::kSemiImplicitEuler,
     {0x1.8000000000000p+1, 0x1.999999999999ap-3, 0x1.0000000000000p-1, 0x1.0000000000000p+0,
      -0x1.0000000000000p+1, 0x1.8cccccccccccdp+1},
     {0x1.3333333333333p-3, 0x1.0000000000000p+1},
     0x1.47ae147ae147bp-7,
     4,
     {0x1.88725defa50f8p+1, 0x1.67dd15cea04bbp-3, 0x1.66160d85e9db4p+0, 0x1.c1b4275a5c529p-1,
      -0x1.009e481d1b3fdp+1, -0x1.8ffbb72dd1a57p+1},
     {-0x1.4e9ebc6242480p-6, -0x1.00f512644c3fbp-6, 0x1.127e36889a5f1p+3, 0x1.c8b393b043853p+2,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, 0x1.72451d8dc9662p+0, 0x1.1d93f79f4f88ep+2},
     false,
     false},
    {"braking_countersteer_rk4",
     Integrator::kRK4,
     {0x1.a000000000000p+2, -0x1.999999999999ap-2, -0x1.3333333333333p+0, -0x1.8000000000000p+1,
      0x1.0000000000000p+2, -0x1.0000000000000p+0},
     {-0x1.3333333333333p-2, -0x1.4000000000000p+2},
     0x1.47ae147ae147bp-8,
     3,
     {0x1.99f1b6329204dp+2, -0x1.24f10466d17a1p-2, -0x1.203b57e8947c7p+1, -0x1.79fe8a3b97a95p+1,
      0x1.f524de8ba3060p+1, -0x1.06ee9148686bap+0},
     {0x1.986f16a0e5e9ap-3, 0x1.7ba3e47d03c9dp-7, -0x1.2e0b7952d234ep+4, -0x1.5160258d18ddep+2,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, -0x1.baae0a1b8e000p+2, -0x1.aa2b65bf95d67p+2},
     true,
     false},
    {"friction_clip_rk4",
     Integrator::kRK4,
     {0x1.4000000000000p+2, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
     {0x1.999999999999ap-2, 0x0.0p+0},
     0x1.47ae147ae147bp-7,
     1,
     {0x1.3e7f886bf8cb8p+2, 0x1.566953e7f7a62p-5, 0x1.fffb9251d0e13p-2, 0x1.98a27f94de07cp-5,
      0x1.163abdc6eecdep-12, 0x1.53b2247dcaab1p-9},
     {-0x1.808b2cbfeeceep-2, -0x1.f70884e7be91ep-8, 0x1.2e0b7952d234ep+4, 0x1.bf08121bf1daap+1,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, -0x1.2d43b262a4de9p+1, 0x1.7dce73722e16fp+2},
     true,
     false},
    {"friction_clip_euler",
     Integrator::kSemiImplicitEuler,
     {0x1.4000000000000p+2, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
     {0x1.999999999999ap-2, 0x0.0p+0},
     0x1.47ae147ae147bp-7,
     1,
     {0x1.3e7e3795e4acdp+2, 0x1.96f827224081ep-5, 0x1.1ce0e831938e1p-1, 0x1.97abcc44fbbe8p-5,
      0x1.0475db9b0a909p-11, 0x1.6ca5003f7530cp-8},
     {-0x1.7d11077900557p-2, -0x1.0312082200128p-7, 0x1.2e0b7952d234ep+4, 0x1.cc750c746e20ep+1,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, -0x1.2d4395a63dd1ep+1, 0x1.7fb972a3646a2p+2},
     true,
     false},
    {"reversing_rk4",
     Integrator::kRK4,
     {-0x1.0000000000000p+1, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
     {0x0.0p+0, -0x1.0000000000000p+0},
     0x1.47ae147ae147bp-7,
     1,
     {-0x1.0111de886ce14p+1, 0x0.0p+0, 0x0.0p+0, -0x1.485d5c88e7448p-6, -0x1.790b42bd52f04p-13,
      0x0.0p+0},
     {0x1.921fb54442d18p+1, 0x1.921fb54442d18p+1, -0x1.2e0b7952d234ep+4, -0x1.2e0b7952d234ep+4,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, -0x1.abe214a613f78p-1, -0x1.5931af3a14cebp+3},
     true,
     true},
    {"reversing_euler",
     Integrator::kSemiImplicitEuler,
     {-0x1.0000000000000p+1, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0, 0x0.0p+0},
     {0x0.0p+0, -0x1.0000000000000p+0},
     0x1.47ae147ae147bp-7,
     1,
     {-0x1.0111e4b00d70fp+1, -0x1.b9d93235dd318p-4, 0x0.0p+0, -0x1.490ca9d71b71ep-6,
      -0x1.1ac8720dfe343p-10, 0x0.0p+0},
     {-0x1.8b415c164aaaap+1, -0x1.8b415c164aaaap+1, 0x1.2e0b7952d234ep+4, 0x1.2e0b7952d234ep+4,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, -0x1.abe214372dc49p-1, 0x1.5931af3a14cebp+3},
     true,
     true},
};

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

// A longer drive through a schedule of commands (forward, hard steer, braking
// into reverse), so that a formula regrouped anywhere shows in the final bits.
struct Segment {
  int steps;
  double steer_cmd, accel_cmd;
};
const Segment kSchedule[] = {{80, 0x1.0000000000000p-2, 0x1.8000000000000p+2},
                             {80, -0x1.999999999999ap-2, 0x1.0000000000000p+1},
                             {80, 0x1.999999999999ap-5, -0x1.8000000000000p+3},
                             {120, 0x1.999999999999ap-2, -0x1.8000000000000p+1},
                             {40, -0x1.999999999999ap-3, 0x1.4000000000000p+4}};

// Mirrors P_ALT of the reference script: no ratio is a power of two and the
// speed limit is reached, so regroupings the defaults happen to round alike show.
VehicleParams alternative_params() {
  VehicleParams p;
  p.mass = 2.9;
  p.izz = 0.043;
  p.lf = 0.13;
  p.lr = 0.18;
  p.c_alpha_f = 390.0;
  p.c_alpha_r = 470.0;
  p.mu_clip = 0.95;
  p.accel_max = 7.0;
  p.decel_max = 10.0;
  p.v_max = 2.0;
  p.steer_max = 0.35;
  p.drag_coeff = 0.017;
  p.roll_resist = 0.027;
  p.v_eps = 0.45;
  return p;
}

struct ScheduleReference {
  const char* name;
  Integrator integrator;
  bool alternative;  // alternative_params() instead of the defaults
  double dt;
  double end[6];
  double diag[8];
  bool front_saturated, rear_saturated;
};

const ScheduleReference kScheduleReferences[] = {
    {"schedule_rk4",
     Integrator::kRK4,
     false,
     0x1.47ae147ae147bp-8,
     {-0x1.164f6c80d8294p+1, 0x1.5ab44e9894ebep-8, -0x1.fbda80c064b94p-6, -0x1.e0d051172d3a4p-2,
      0x1.631eb18581633p+0, -0x1.4ea6976f8d77ap-1},
     {0x1.abb452b044476p+1, 0x1.91853d149731fp+1, -0x1.2e0b7952d234ep+4, -0x1.2e0b7952d234ep+4,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, 0x1.c620e351f5095p+2, -0x1.55c0edeaf8643p+3},
     true,
     true},
    {"schedule_euler",
     Integrator::kSemiImplicitEuler,
     false,
     0x1.47ae147ae147bp-8,
     {-0x1.1055a344bcb03p+1, 0x1.afdb83ff45ca9p-6, -0x1.45eb534f49098p-3, -0x1.f93138c4ed23cp-2,
      0x1.4d39f5d5f62a1p+0, -0x1.332937a640cfap-1},
     {0x1.abab81fd395d9p+1, 0x1.8f01c1a86370ap+1, -0x1.2e0b7952d234ep+4, -0x1.2e0b7952d234ep+4,
      0x1.1296113404ea4p+4, 0x1.1296113404ea4p+4, 0x1.c6129edc5def3p+2, -0x1.55c0edeaf8643p+3},
     true,
     true},
    {"schedule_alternative_rk4",
     Integrator::kRK4,
     true,
     0x1.47ae147ae147bp-8,
     {-0x1.129c9198d369ap+1, -0x1.20dfeb89df794p-7, 0x1.15acef497ac82p-4, -0x1.d57ebe5607fc4p-1,
      0x1.d94928a1db94ap-1, -0x1.7f0f6945e2dd5p-2},
     {-0x1.788610ac07720p+1, -0x1.90deb190c282ep+1, 0x1.f5ffceda2b9f6p+3, 0x1.6a8e1564adba4p+3,
      0x1.0835cb2f75467p+4, 0x1.7da3090ba965cp+3, 0x1.0bb9b5b95b902p+3, 0x1.26abef5b4f8f1p+3},
     true,
     true},
    {"schedule_alternative_euler",
     Integrator::kSemiImplicitEuler,
     true,
     0x1.47ae147ae147bp-8,
     {-0x1.11f3b9ae7c57ap+1, 0x1.db39f4e0a0400p-7, -0x1.d8693e2003d74p-4, -0x1.da42571b8c6e5p-1,
      0x1.cf0062a0c065dp-1, -0x1.6e49bef5076bcp-2},
     {-0x1.787e982a2ba02p+1, 0x1.9003de197ddbbp+1, 0x1.f5ffceda2b9f6p+3, -0x1.6a8e1564adba4p+3,
      0x1.0835cb2f75467p+4, 0x1.7da3090ba965cp+3, 0x1.0bb8a46383056p+3, 0x1.6511c7074b376p+0},
     true,
     true},
};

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

// Straight-line speeds probed with a step of length zero: the reported ax is
// then -f_resist / mass, the resistance formulas at full precision.
struct ResistanceProbe {
  double vx, ax;
};
const ResistanceProbe kResistanceProbes[] = {
    {0x1.1eb851eb851ecp-4, -0x1.4ef38f7bf8d7ap-5}, {0x1.c28f5c28f5c29p-3, -0x1.ecd1dc698c7a3p-4},
    {0x1.d70a3d70a3d71p-2, -0x1.a4813640a50f7p-3}, {0x1.6b851eb851eb8p+0, -0x1.1a41575e7961dp-2},
    {0x1.428f5c28f5c29p+1, -0x1.353f2bd4c5da6p-2}, {0x1.2cccccccccccdp+2, -0x1.93bc35d95c5ecp-2},
    {0x1.7cccccccccccdp+3, -0x1.184bd5862a675p+0}, {-0x1.d70a3d70a3d71p-3, 0x1.ffe1aefeed521p-4},
    {-0x1.747ae147ae148p+1, 0x1.41f7044b51a00p-2},
};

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
