#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "vorne/load_transfer.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

using vorne::Differential;
using vorne::DriveInput;
using vorne::DriveLayout;
using vorne::Integrator;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;

constexpr double kDt = 0.005;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<VehicleModel> l2(const VehicleParams& p = VehicleParams{},
                                 Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L2_DoubleTrack, p, i);
}

bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

// One step from s with diagnostics; returns them.
StepDiagnostics step(const VehicleModel& m, VehicleState& s, const DriveInput& u, double dt = kDt) {
  StepDiagnostics d;
  m.step(s, u, dt, &d);
  return d;
}

// Only the stored wheel speeds reach the ESC; the body speed stays below v_max.
VehicleState rolling_at(double omega, double soc = 1.0) {
  VehicleState s;
  s.vel_body.x = 8.0;
  s.omega_w = {omega, omega, omega, omega};
  s.soc = soc;
  return s;
}

std::string create_error(const VehicleParams& p, Tier tier = Tier::L2_DoubleTrack) {
  const char* reason = nullptr;
  auto m = VehicleModel::try_create(tier, p, Integrator::kRK4, &reason);
  if (m) return "<built>";
  return reason == nullptr ? "<null>" : reason;
}

TEST(L2Factory, BuildsAndReportsItsConfiguration) {
  VehicleParams p;
  p.h_cog = 0.07;
  auto m = l2(p, Integrator::kSemiImplicitEuler);
  EXPECT_EQ(m->tier(), Tier::L2_DoubleTrack);
  EXPECT_EQ(m->integrator(), Integrator::kSemiImplicitEuler);
  EXPECT_EQ(m->state_dimension(), 13u);
  EXPECT_EQ(m->params().h_cog, 0.07);
  // Invalid parameters are refused with validate's reason.
  p.mass = 0.0;
  EXPECT_EQ(create_error(p), "mass must be positive [kg]");
}

// validate passes drivetrain values outside their enumerators; only L2 reads
// them, so only L2 refuses them, after the parameter checks.
TEST(L2Factory, RefusesUnknownLayoutAndDifferential) {
  const std::string bad_layout =
      "Tier L2_DoubleTrack needs layout to be RearWheelDrive, FrontWheelDrive or AllWheelDrive; "
      "any other value would drive no axle.";
  const std::string bad_diff =
      "Tier L2_DoubleTrack needs differential to be Open, Spool or Lsd; any other value would "
      "leave the driven wheels without any tyre force.";

  VehicleParams layout;
  layout.layout = static_cast<DriveLayout>(7);
  VehicleParams diff;
  diff.differential = static_cast<Differential>(-1);
  VehicleParams both = layout;
  both.differential = static_cast<Differential>(3);

  EXPECT_EQ(vorne::validate(layout), nullptr);
  EXPECT_EQ(vorne::validate(diff), nullptr);
  EXPECT_EQ(create_error(layout), bad_layout);
  EXPECT_EQ(create_error(diff), bad_diff);
  EXPECT_EQ(create_error(both), bad_layout);
  try {
    l2(diff);
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), bad_diff);
  }

  VehicleParams invalid = both;
  invalid.izz = -1.0;
  EXPECT_EQ(create_error(invalid), "izz must be positive [kg m^2]");

  // The lower tiers do not read them and build as with the defaults.
  EXPECT_EQ(create_error(both, Tier::L0_Kinematic), "<built>");
  EXPECT_EQ(create_error(both, Tier::L1_Bicycle), create_error(VehicleParams{}, Tier::L1_Bicycle));
}

TEST(L2Step, AtRestWithoutCommandsNothingMoves) {
  for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto m = l2(VehicleParams{}, integ);
    VehicleState s;
    const StepDiagnostics d = step(*m, s, DriveInput{});
    EXPECT_EQ(s.vel_body.x, 0.0);
    EXPECT_EQ(s.vel_body.y, 0.0);
    EXPECT_EQ(s.rates.z, 0.0);
    EXPECT_EQ(s.pos.x, 0.0);
    EXPECT_EQ(s.pos.y, 0.0);
    EXPECT_EQ(s.yaw, 0.0);
    EXPECT_EQ(s.steer, 0.0);
    EXPECT_EQ(s.steer_rate, 0.0);
    EXPECT_EQ(s.soc, 1.0);
    EXPECT_EQ(s.pack_v, 12.6);
    const vorne::WheelLoads statics = vorne::static_loads(VehicleParams{});
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.alpha_lag[i], 0.0) << i;
      EXPECT_EQ(s.omega_w[i], 0.0) << i;
      EXPECT_EQ(s.Fz[i], statics.fz[i]) << i;
      EXPECT_EQ(d.alpha[i], 0.0) << i;
      EXPECT_EQ(d.kappa[i], 0.0) << i;
      EXPECT_EQ(d.fx[i], 0.0) << i;
      EXPECT_FALSE(d.tyre_saturated[i]) << i;
    }
    EXPECT_EQ(d.ax, 0.0);
    EXPECT_EQ(d.ay, 0.0);
    EXPECT_EQ(d.load_transfer_long, 0.0);
    EXPECT_EQ(d.load_transfer_lat, 0.0);
    EXPECT_EQ(d.drive_torque, 0.0);
    EXPECT_EQ(d.pack_current, 0.0);
    EXPECT_FALSE(d.esc_saturated);
    EXPECT_EQ(d.tier, 2);
  }
}

// The drivetrain numbers with the default car (rear drive, open differential).
TEST(L2Step, EscCurveCurrentCapsAndBatterySag) {
  auto m = l2();
  const double capacity_as = 5.2 * 3600.0;

  {  // Full throttle from rest: the drive current cap, a stalled motor.
    VehicleState s;
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, 8.0});
    EXPECT_DOUBLE_EQ(d.drive_torque, 1.2);  // t_cmd 1.4, curve about 2.27
    EXPECT_TRUE(d.esc_saturated);
    EXPECT_FALSE(d.accel_saturated);
    EXPECT_EQ(d.pack_current, 0.0);
    EXPECT_DOUBLE_EQ(s.pack_v, 12.6);
    EXPECT_EQ(s.soc, 1.0);
    EXPECT_GT(s.vel_body.x, 0.0);
    EXPECT_GT(d.fx[vorne::kRearLeft], 0.0);
    EXPECT_EQ(d.fx[vorne::kFrontLeft], 0.0);  // an undriven axle has no fx at all
    EXPECT_EQ(d.fx[vorne::kFrontRight], 0.0);
    EXPECT_GT(s.omega_w[vorne::kRearLeft], 0.0);  // what the ESC sees next step
  }
  {  // Full throttle at 200 rad/s: the current cap still, and sag.
    VehicleState s = rolling_at(200.0);
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, 8.0});
    EXPECT_DOUBLE_EQ(d.drive_torque, 1.2);
    EXPECT_NEAR(s.pack_v, 12.1, 0.05);
    EXPECT_NEAR(d.pack_current, 23.3, 0.05);
    EXPECT_NEAR(d.pack_current * s.pack_v, 1.2 * 200.0 / 0.85, 1e-9);
    EXPECT_NEAR(s.soc, 1.0 - d.pack_current * kDt / capacity_as, 1e-15);
  }
  {  // Full braking at 200 rad/s: the regen cap; the voltage rises.
    VehicleState s = rolling_at(200.0);
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, -12.0});
    EXPECT_DOUBLE_EQ(d.drive_torque, -0.4);  // t_cmd -2.1
    EXPECT_TRUE(d.esc_saturated);
    EXPECT_GT(s.pack_v, 12.6);
    EXPECT_NEAR(s.pack_v, 12.7, 0.01);
    EXPECT_NEAR(d.pack_current, -5.35, 0.005);
    EXPECT_NEAR(d.pack_current * s.pack_v, -0.4 * 200.0 * 0.85, 1e-9);
    EXPECT_EQ(s.soc, 1.0);  // charging a full pack: clamped
    EXPECT_LT(d.fx[vorne::kRearLeft], 0.0);
  }
  {  // High speed at half charge: the torque-speed curve, lowered by sag.
    VehicleState s = rolling_at(400.0, 0.5);
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, 8.0});
    EXPECT_NEAR(d.drive_torque, 0.30, 0.01);
    EXPECT_NEAR(s.pack_v, 10.9, 0.05);
    EXPECT_TRUE(d.esc_saturated);
    EXPECT_LT(s.soc, 0.5);
  }
  {  // Beyond the free speed the curve allows nothing, braking still works.
    VehicleState s = rolling_at(600.0);
    EXPECT_EQ(step(*m, s, DriveInput{0.0, 8.0}).drive_torque, 0.0);
    s = rolling_at(600.0);
    EXPECT_DOUBLE_EQ(step(*m, s, DriveInput{0.0, -12.0}).drive_torque, -0.4);
  }
  {  // A small demand within every limit passes unchanged.
    VehicleState s = rolling_at(100.0);
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, 1.0});
    EXPECT_EQ(d.drive_torque, (3.5 * 1.0) * 0.05);
    EXPECT_FALSE(d.esc_saturated);
  }

  // Without regen current the motor cannot brake.
  VehicleParams no_regen;
  no_regen.regen_current_max = 0.0;
  VehicleState s = rolling_at(200.0);
  const StepDiagnostics d = step(*l2(no_regen), s, DriveInput{0.0, -12.0});
  EXPECT_EQ(d.drive_torque, 0.0);
  EXPECT_EQ(d.pack_current, 0.0);
  EXPECT_EQ(d.fx[vorne::kRearLeft], 0.0);
  EXPECT_EQ(d.fx[vorne::kRearRight], 0.0);
  EXPECT_EQ(s.pack_v, 12.6);

  // Without internal resistance there is no sag.
  VehicleParams stiff;
  stiff.pack_internal_resistance = 0.0;
  s = rolling_at(200.0);
  step(*l2(stiff), s, DriveInput{0.0, 8.0});
  EXPECT_EQ(s.pack_v, 12.6);
}

TEST(L2Step, PackBeyondItsMaximumPowerSitsAtHalfVoltage) {
  VehicleParams weak;
  weak.pack_internal_resistance = 1.0;  // 282 W asked, about 40 W available
  VehicleState s = rolling_at(200.0);
  const StepDiagnostics d = step(*l2(weak), s, DriveInput{0.0, 8.0});
  EXPECT_DOUBLE_EQ(s.pack_v, 12.6 * 0.5);
  EXPECT_GT(d.pack_current, 0.0);
  EXPECT_LT(d.drive_torque, 1.2);
}

TEST(L2Step, AllWheelDriveSplitsEvenlyAndSeesAllFourWheels) {
  VehicleParams p;
  p.layout = DriveLayout::kAllWheelDrive;
  auto m = l2(p);
  VehicleState s;
  s.vel_body.x = 10.0;
  // Rear wheels at 600 rad/s alone would stop the curve; the mean is 300.
  s.omega_w = {0.0, 0.0, 600.0, 600.0};
  StepDiagnostics d = step(*m, s, DriveInput{0.0, 8.0});
  EXPECT_GT(d.drive_torque, 0.0);
  EXPECT_GT(d.fx[vorne::kFrontLeft], 0.0);
  EXPECT_GT(d.fx[vorne::kRearLeft], 0.0);
  // Straight running, equal loads per axle: equal force on every wheel but
  // for the load transfer between the axles.
  EXPECT_EQ(d.fx[vorne::kFrontLeft], d.fx[vorne::kFrontRight]);
  EXPECT_EQ(d.fx[vorne::kRearLeft], d.fx[vorne::kRearRight]);
  EXPECT_NEAR((d.fx[0] + d.fx[1]) + (d.fx[2] + d.fx[3]), d.drive_torque / 0.05, 1e-9);
  EXPECT_NEAR(d.fx[vorne::kFrontLeft], d.fx[vorne::kRearLeft], 1e-9);

  // Front drive sees only the front wheels.
  p.layout = DriveLayout::kFrontWheelDrive;
  s = VehicleState{};
  s.vel_body.x = 10.0;
  s.omega_w = {0.0, 0.0, 600.0, 600.0};
  d = step(*l2(p), s, DriveInput{0.0, 8.0});
  EXPECT_DOUBLE_EQ(d.drive_torque, 1.2);
  EXPECT_EQ(d.fx[vorne::kRearLeft], 0.0);
  EXPECT_GT(d.fx[vorne::kFrontLeft], 0.0);
}

TEST(L2Step, CommandLimits) {
  auto m = l2();
  {  // At the speed limit a positive command gives no torque.
    VehicleState s;
    s.vel_body.x = 20.0;
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, 5.0});
    EXPECT_EQ(d.drive_torque, 0.0);
    EXPECT_TRUE(d.speed_saturated);
    EXPECT_FALSE(d.accel_saturated);
    EXPECT_LT(s.vel_body.x, 20.0);  // drag and rolling resistance remain
  }
  {  // ... a braking one passes.
    VehicleState s;
    s.vel_body.x = 25.0;
    const StepDiagnostics d = step(*m, s, DriveInput{0.0, -1.0});
    EXPECT_EQ(d.drive_torque, (3.5 * -1.0) * 0.05);
    EXPECT_FALSE(d.speed_saturated);
  }
  {  // Reversing is not speed limited.
    VehicleState s;
    s.vel_body.x = -25.0;
    EXPECT_FALSE(step(*m, s, DriveInput{0.0, -1.0}).speed_saturated);
  }
  {  // Command clamps, judged before the speed limit.
    VehicleState s;
    s.vel_body.x = 20.0;
    StepDiagnostics d = step(*m, s, DriveInput{1.0, 20.0});
    EXPECT_TRUE(d.steer_saturated);
    EXPECT_TRUE(d.accel_saturated);
    EXPECT_TRUE(d.speed_saturated);
    s = VehicleState{};
    d = step(*m, s, DriveInput{-0.4, -12.0});
    EXPECT_FALSE(d.steer_saturated);
    EXPECT_FALSE(d.accel_saturated);
    s = VehicleState{};
    d = step(*m, s, DriveInput{kNaN, kNaN});
    EXPECT_TRUE(d.steer_saturated);
    EXPECT_TRUE(d.accel_saturated);
  }
}

TEST(L2Step, SteeringServo) {
  auto m = l2();
  {  // An overshoot past the stop ends there, at rest.
    VehicleState s;
    s.steer = 0.39;
    s.steer_rate = 8.0;
    step(*m, s, DriveInput{0.4, 0.0});
    EXPECT_EQ(s.steer, 0.4);
    EXPECT_EQ(s.steer_rate, 0.0);
    s = VehicleState{};
    s.steer = -0.39;
    s.steer_rate = -8.0;
    step(*m, s, DriveInput{-0.4, 0.0});
    EXPECT_EQ(s.steer, -0.4);
    EXPECT_EQ(s.steer_rate, 0.0);
  }
  {  // The slew limit holds the angle's speed, not the rate state.
    VehicleState s;
    s.steer_rate = 50.0;
    step(*m, s, DriveInput{0.0, 0.0});
    EXPECT_NEAR(s.steer, 10.0 * kDt, 1e-12);
    EXPECT_GT(s.steer_rate, 10.0);
  }
  {  // A step command: slew-limited rise, settles on the command, never past
     // the stop.
    VehicleState s;
    double previous = 0.0;
    for (int k = 0; k < 200; ++k) {
      step(*m, s, DriveInput{0.4, 0.0});
      EXPECT_LE(s.steer, 0.4);
      EXPECT_LE(s.steer - previous, 10.0 * kDt + 1e-12);
      previous = s.steer;
    }
    EXPECT_NEAR(s.steer, 0.4, 1e-6);
    // A commanded 0.2 overshoots (damping below 1) and settles.
    s = VehicleState{};
    double peak = 0.0;
    for (int k = 0; k < 400; ++k) {
      step(*m, s, DriveInput{0.2, 0.0});
      peak = std::fmax(peak, s.steer);
    }
    EXPECT_GT(peak, 0.2);
    EXPECT_NEAR(s.steer, 0.2, 1e-6);
  }
}

TEST(L2Step, StateClampsAndUntouchedFields) {
  auto m = l2();
  VehicleState s;
  s.soc = 1.7;
  s.pos.z = 1.5;
  s.pitch = 0.1;
  s.roll = -0.2;
  s.vel_body = {3.0, 0.0, 9.0};
  s.rates = {4.0, 5.0, 0.5};
  s.pack_v = 99.0;
  s.yaw = 3.14159;
  step(*m, s, DriveInput{0.0, 0.0});
  EXPECT_EQ(s.soc, 1.0);
  EXPECT_EQ(s.pack_v, 12.6);  // solved, not read
  EXPECT_EQ(s.pos.z, 1.5);
  EXPECT_EQ(s.pitch, 0.1);
  EXPECT_EQ(s.roll, -0.2);
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.rates.y, 0.0);
  // The heading passed pi and was wrapped.
  EXPECT_LT(s.yaw, -3.0);
  EXPECT_GE(s.yaw, -M_PI);

  // Below empty is read as empty: the open-circuit voltage is pack_v_empty.
  s = VehicleState{};
  s.soc = -0.3;
  step(*m, s, DriveInput{0.0, 0.0});
  EXPECT_EQ(s.soc, 0.0);
  EXPECT_EQ(s.pack_v, 9.9);
  // An empty pack that is drained stays at 0.
  s = rolling_at(200.0, 0.0);
  step(*m, s, DriveInput{0.0, 8.0});
  EXPECT_EQ(s.soc, 0.0);
}

TEST(L2Step, DiagnosticsDoNotChangeTheTrajectory) {
  for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto m = l2(VehicleParams{}, integ);
    VehicleState a;
    VehicleState b;
    StepDiagnostics d;
    for (int k = 0; k < 600; ++k) {
      const DriveInput u{0.35 * std::sin(0.01 * k), 6.0 * std::cos(0.004 * k)};
      m->step(a, u, kDt, nullptr);
      m->step(b, u, kDt, &d);
      ASSERT_TRUE(same_bits(a, b)) << to_string(integ) << " step " << k;
    }
    EXPECT_GT(a.pos.xy().norm(), 1.0);
  }
}

// A left-hand turn: the diagnostics are the end-of-step forces and agree
// with the stored state.
TEST(L2Step, DiagnosticsDescribeTheEndState) {
  auto m = l2();
  VehicleState s;
  s.vel_body.x = 4.0;
  for (int k = 0; k < 300; ++k) step(*m, s, DriveInput{0.2, 1.0});
  const StepDiagnostics d = step(*m, s, DriveInput{0.2, 1.0});

  EXPECT_EQ(d.tier, 2);
  EXPECT_GT(s.rates.z, 0.0);
  EXPECT_GT(d.ay, 0.0);
  EXPECT_GT(d.load_transfer_lat, 0.0);  // load moves to the right wheels
  EXPECT_GT(s.Fz[vorne::kFrontRight], s.Fz[vorne::kFrontLeft]);
  EXPECT_GT(d.fy_front, 0.0);
  EXPECT_LT(d.alpha_front, 0.0);  // negative slip, positive force
  EXPECT_EQ(d.alpha_front, (d.alpha[0] + d.alpha[1]) * 0.5);
  EXPECT_EQ(d.alpha_rear, (d.alpha[2] + d.alpha[3]) * 0.5);
  EXPECT_EQ(d.fy_rear, d.fy[2] + d.fy[3]);
  EXPECT_EQ(d.fz_front, d.fz[0] + d.fz[1]);
  EXPECT_EQ(d.fz_rear, d.fz[2] + d.fz[3]);
  EXPECT_NEAR((d.fz_front + d.fz_rear), 3.5 * vorne::kGravity, 1e-12);
  EXPECT_EQ(d.drive_torque, (3.5 * 1.0) * 0.05);
  EXPECT_TRUE(std::isfinite(d.pack_current));
  EXPECT_TRUE(std::isfinite(d.load_transfer_long));
  // Centripetal: ay is about vx * r in a steady turn.
  EXPECT_NEAR(d.ay, s.vel_body.x * s.rates.z, 0.05 * d.ay);

  // Stored loads and wheel speeds come from the same evaluation: each wheel
  // speed is (1 + kappa) times its contact-patch speed.
  const double yw[4] = {0.12, -0.12, 0.12, -0.12};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.Fz[i], d.fz[i]) << i;
    EXPECT_FALSE(std::isnan(d.kappa[i])) << i;
    const double vxw = s.vel_body.x - s.rates.z * yw[i];
    EXPECT_NEAR(s.omega_w[i] * 0.05, (d.kappa[i] + 1.0) * vxw, 1e-12) << i;
  }
  EXPECT_EQ(d.kappa[vorne::kFrontLeft], 0.0);  // undriven
  EXPECT_GT(d.kappa[vorne::kRearLeft], 0.0);
}

// A tall, narrow car whose inner wheels lift in a left turn.
VehicleParams tippy(Differential diff, double preload = 0.0) {
  VehicleParams p;
  p.h_cog = 0.5;
  p.track_front = 0.05;
  p.track_rear = 0.05;
  p.differential = diff;
  p.lsd_preload = preload;
  return p;
}

TEST(L2Differential, OpenAxleLosesDriveToALiftedWheel) {
  VehicleState s;
  s.vel_body.x = 3.0;
  s.rates.z = 1.0;
  s.alpha_lag = {-0.1, -0.1, -0.1, -0.1};  // leftward tyre forces
  VehicleState open_s = s;
  const StepDiagnostics open = step(*l2(tippy(Differential::kOpen)), open_s, DriveInput{0.0, 1.0});
  ASSERT_EQ(open.fz[vorne::kRearLeft], 0.0);
  EXPECT_EQ(open.fx[vorne::kRearLeft], 0.0);
  EXPECT_EQ(open.fx[vorne::kRearRight], 0.0);

  VehicleState spool_s = s;
  const StepDiagnostics spool =
      step(*l2(tippy(Differential::kSpool)), spool_s, DriveInput{0.0, 1.0});
  ASSERT_EQ(spool.fz[vorne::kRearLeft], 0.0);
  EXPECT_EQ(spool.fx[vorne::kRearLeft], 0.0);
  EXPECT_GT(spool.fx[vorne::kRearRight], 0.0);
}

// Turning left at speed: the right contact patches move faster.
VehicleState turning() {
  VehicleState s;
  s.vel_body.x = 5.0;
  s.rates.z = 2.0;
  return s;
}

TEST(L2Differential, LockedAxleFavoursTheSlowerWheel) {
  VehicleState s = turning();
  const StepDiagnostics open = step(*l2(), s, DriveInput{0.0, 1.0});
  EXPECT_EQ(open.fx[vorne::kRearLeft], open.fx[vorne::kRearRight]);

  VehicleParams spool_p;
  spool_p.differential = Differential::kSpool;
  s = turning();
  const StepDiagnostics spool = step(*l2(spool_p), s, DriveInput{0.0, 1.0});
  EXPECT_GT(spool.fx[vorne::kRearLeft], spool.fx[vorne::kRearRight]);
  // With no demand the faster wheel is braked, the slower one driven.
  s = turning();
  const StepDiagnostics coast = step(*l2(spool_p), s, DriveInput{0.0, 0.0});
  EXPECT_GT(coast.fx[vorne::kRearLeft], 0.0);
  EXPECT_LT(coast.fx[vorne::kRearRight], 0.0);

  // An LSD whose preload is never exceeded is a spool, bit for bit.
  VehicleParams lsd_p = spool_p;
  lsd_p.differential = Differential::kLsd;
  lsd_p.lsd_preload = 100.0;
  auto spool_m = l2(spool_p);
  auto lsd_m = l2(lsd_p);
  VehicleState a = turning();
  VehicleState b = turning();
  for (int k = 0; k < 200; ++k) {
    const DriveInput u{0.3, 3.0 * std::sin(0.02 * k)};
    spool_m->step(a, u, kDt, nullptr);
    lsd_m->step(b, u, kDt, nullptr);
  }
  EXPECT_TRUE(same_bits(a, b));

  // Without preload a slipping LSD splits equally; with a small one the
  // slower wheel gets preload / radius more.
  lsd_p.lsd_preload = 0.0;
  s = turning();
  const StepDiagnostics slipping = step(*l2(lsd_p), s, DriveInput{0.0, 1.0});
  EXPECT_EQ(slipping.fx[vorne::kRearLeft], slipping.fx[vorne::kRearRight]);
  lsd_p.lsd_preload = 0.01;
  s = turning();
  const StepDiagnostics biased = step(*l2(lsd_p), s, DriveInput{0.0, 1.0});
  ASSERT_FALSE(biased.tyre_saturated[vorne::kRearLeft]);
  ASSERT_FALSE(biased.tyre_saturated[vorne::kRearRight]);
  EXPECT_NEAR(biased.fx[vorne::kRearLeft] - biased.fx[vorne::kRearRight], 0.01 / 0.05, 1e-12);
}

TEST(L2Differential, LockedAxleMovingBackwardsDeliversNothing) {
  for (Differential diff : {Differential::kSpool, Differential::kLsd}) {
    VehicleParams p;
    p.differential = diff;
    VehicleState s;
    s.vel_body.x = -3.0;
    const StepDiagnostics d = step(*l2(p), s, DriveInput{0.0, 4.0});
    EXPECT_GT(d.drive_torque, 0.0);
    EXPECT_EQ(d.fx[vorne::kRearLeft], 0.0);
    EXPECT_EQ(d.fx[vorne::kRearRight], 0.0);
  }
}

TEST(L2Step, IntegratorsAgreeOverAShortRun) {
  auto rk4 = l2(VehicleParams{}, Integrator::kRK4);
  auto euler = l2(VehicleParams{}, Integrator::kSemiImplicitEuler);
  VehicleState a;
  VehicleState b;
  for (int k = 0; k < 400; ++k) {
    const DriveInput u{0.2, 4.0};
    rk4->step(a, u, 0.002, nullptr);
    euler->step(b, u, 0.002, nullptr);
  }
  EXPECT_GT(a.vel_body.x, 2.0);
  EXPECT_GT(a.pos.y, 0.0);
  EXPECT_NEAR(a.vel_body.x, b.vel_body.x, 0.02 * a.vel_body.x);
  EXPECT_NEAR(a.pos.x, b.pos.x, 0.02 * a.pos.x);
  EXPECT_NEAR(a.yaw, b.yaw, 0.02);
  EXPECT_FALSE(same_bits(a, b));
}

}  // namespace
