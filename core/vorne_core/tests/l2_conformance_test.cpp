// The double-track tier against bit patterns produced independently by the
// Python model in reference/ (l2_reference_cases.py, which also documents how
// to regenerate them). The patterns belong to the C library they were made
// with; a mismatch on another C library is expected, one on the same library
// is a fault.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

struct Segment {
  int steps;
  double steer_cmd;
  double accel_cmd;
};

// Mirrors SCENARIOS of l2_reference_cases.py.
struct Scenario {
  const char* name;
  Integrator integrator;
  std::function<void(VehicleParams&)> params;
  std::function<void(VehicleState&)> state;
  double dt;
  std::vector<Segment> schedule;
};

void rolling(VehicleState& s, double vx, double omega) {
  s.vel_body.x = vx;
  s.omega_w = {omega, omega, omega, omega};
}

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> list = {
      {"a_full_throttle_rk4",
       Integrator::kRK4,
       [](VehicleParams&) {},
       [](VehicleState&) {},
       0.001,
       {{200, 0.0, 8.0}}},
      {"b_step_steer_rk4",
       Integrator::kRK4,
       [](VehicleParams&) {},
       [](VehicleState&) {},
       0.001,
       {{800, 0.0, 4.0}, {700, 0.2, 2.0}}},
      {"c_braking_rk4",
       Integrator::kRK4,
       [](VehicleParams&) {},
       [](VehicleState& s) {
         rolling(s, 6.0, 120.0);
         s.vel_body.y = 0.1;
         s.rates.z = 0.5;
         s.yaw = 3.1;
         s.soc = 0.9;
       },
       0.001,
       {{300, 0.05, -12.0}}},
      {"d_spool_rk4",
       Integrator::kRK4,
       [](VehicleParams& p) { p.differential = Differential::kSpool; },
       [](VehicleState& s) { rolling(s, 3.0, 60.0); },
       0.001,
       {{300, 0.15, 6.0}}},
      {"d_lsd_rk4",
       Integrator::kRK4,
       [](VehicleParams& p) {
         p.differential = Differential::kLsd;
         p.lsd_preload = 0.5;
       },
       [](VehicleState& s) { rolling(s, 3.0, 60.0); },
       0.001,
       {{300, 0.15, 6.0}}},
      {"e_fwd_rk4",
       Integrator::kRK4,
       [](VehicleParams& p) { p.layout = DriveLayout::kFrontWheelDrive; },
       [](VehicleState& s) { rolling(s, 3.0, 60.0); },
       0.001,
       {{300, 0.15, 6.0}}},
      {"e_awd_rk4",
       Integrator::kRK4,
       [](VehicleParams& p) { p.layout = DriveLayout::kAllWheelDrive; },
       [](VehicleState& s) { rolling(s, 3.0, 60.0); },
       0.001,
       {{300, 0.15, 6.0}}},
      {"f_full_throttle_sie",
       Integrator::kSemiImplicitEuler,
       [](VehicleParams&) {},
       [](VehicleState&) {},
       0.001,
       {{200, 0.0, 8.0}}},
      {"f_step_steer_sie",
       Integrator::kSemiImplicitEuler,
       [](VehicleParams&) {},
       [](VehicleState&) {},
       0.001,
       {{800, 0.0, 4.0}, {700, 0.2, 2.0}}},
      {"g_steer_limit_rk4",
       Integrator::kRK4,
       [](VehicleParams&) {},
       [](VehicleState& s) {
         rolling(s, 2.0, 40.0);
         s.soc = 1.2;
       },
       0.001,
       {{150, 0.6, 3.0}, {150, -0.6, -12.0}}},
      {"h_speed_limit_rk4",
       Integrator::kRK4,
       [](VehicleParams& p) { p.v_max = 2.5; },
       [](VehicleState& s) { rolling(s, 2.0, 40.0); },
       0.001,
       {{300, 0.05, 8.0}}},
      {"i_no_regen_sie",
       Integrator::kSemiImplicitEuler,
       [](VehicleParams& p) { p.regen_current_max = 0.0; },
       [](VehicleState& s) { rolling(s, 3.0, 60.0); },
       0.002,
       {{100, 0.1, -12.0}}},
  };
  return list;
}

struct StateRow {
  const char* name;
  std::array<std::uint64_t, 28> bits;
};

struct DiagnosticsRow {
  const char* name;
  std::array<std::uint64_t, 32> bits;
  std::array<bool, 8> flags;
  int tier;
};

// Generated from the reference by l2_reference_cases.py --write.
#include "l2_conformance_expected.inc"

const char* const kStateNames[28] = {
    "pos.x",        "pos.y",        "pos.z",        "yaw",         "pitch",   "roll",
    "vel_body.x",   "vel_body.y",   "vel_body.z",   "rates.x",     "rates.y", "rates.z",
    "omega_w[0]",   "omega_w[1]",   "omega_w[2]",   "omega_w[3]",  "steer",   "steer_rate",
    "soc",          "pack_v",       "Fz[0]",        "Fz[1]",       "Fz[2]",   "Fz[3]",
    "alpha_lag[0]", "alpha_lag[1]", "alpha_lag[2]", "alpha_lag[3]"};

std::uint64_t bits_of(double v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

std::array<double, 28> state_doubles(const VehicleState& s) {
  static_assert(sizeof(VehicleState) == 28 * sizeof(double));
  std::array<double, 28> out{};
  std::memcpy(out.data(), &s, sizeof s);
  return out;
}

std::vector<double> diagnostics_doubles(const StepDiagnostics& d) {
  std::vector<double> out;
  for (const auto* a : {&d.alpha, &d.kappa, &d.fx, &d.fy, &d.fz}) {
    out.insert(out.end(), a->begin(), a->end());
  }
  out.insert(out.end(),
             {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
              d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current});
  return out;
}

// Runs a scenario, with diagnostics on the last step only.
VehicleState run(const Scenario& sc, StepDiagnostics* last) {
  VehicleParams p;
  sc.params(p);
  VehicleState s;
  sc.state(s);
  auto model = VehicleModel::create(Tier::L2_DoubleTrack, p, sc.integrator);
  int total = 0;
  for (const Segment& seg : sc.schedule) total += seg.steps;
  int k = 0;
  for (const Segment& seg : sc.schedule) {
    const DriveInput u{seg.steer_cmd, seg.accel_cmd};
    for (int i = 0; i < seg.steps; ++i) {
      ++k;
      model->step(s, u, sc.dt, k == total ? last : nullptr);
    }
  }
  return s;
}

const Scenario& scenario(const std::string& name) {
  for (const Scenario& sc : scenarios()) {
    if (name == sc.name) return sc;
  }
  ADD_FAILURE() << "no scenario " << name;
  return scenarios().front();
}

TEST(L2Conformance, FinalStatesMatchTheReferenceBitForBit) {
  ASSERT_EQ(std::size(kFinalStates), scenarios().size());
  for (const StateRow& row : kFinalStates) {
    const VehicleState s = run(scenario(row.name), nullptr);
    const std::array<double, 28> got = state_doubles(s);
    for (int i = 0; i < 28; ++i) {
      EXPECT_EQ(bits_of(got[i]), row.bits[i])
          << row.name << " " << kStateNames[i] << " = " << got[i];
    }
  }
}

TEST(L2Conformance, LastDiagnosticsMatchTheReferenceBitForBit) {
  for (const DiagnosticsRow& row : kLastDiagnostics) {
    StepDiagnostics d;
    run(scenario(row.name), &d);
    const std::vector<double> got = diagnostics_doubles(d);
    ASSERT_EQ(got.size(), 32u);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(bits_of(got[i]), row.bits[i]) << row.name << " double " << i << " = " << got[i];
    }
    const std::array<bool, 8> flags = {
        d.tyre_saturated[0], d.tyre_saturated[1], d.tyre_saturated[2], d.tyre_saturated[3],
        d.steer_saturated,   d.accel_saturated,   d.speed_saturated,   d.esc_saturated};
    EXPECT_EQ(flags, row.flags) << row.name;
    EXPECT_EQ(d.tier, row.tier) << row.name;
  }
}

}  // namespace
