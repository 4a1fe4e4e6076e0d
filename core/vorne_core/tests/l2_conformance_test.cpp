// The double-track tier against bit patterns produced independently by the
// Python model in reference/. The scenarios and the expected patterns are both
// generated from reference/l2_reference_cases.py into
// l2_conformance_expected.inc (reference/README.md says how to regenerate).
// The patterns belong to the C library they were made with; a mismatch on
// another C library is expected, one on the same library is a fault.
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

// A row of SCENARIOS of l2_reference_cases.py: the overrides of the default
// parameters and state, and the schedule of held inputs.
struct Scenario {
  const char* name;
  Integrator integrator;
  std::function<void(VehicleParams&)> params;
  std::function<void(VehicleState&)> state;
  double dt;
  std::vector<Segment> schedule;
};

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

// kScenarios, kFinalStates and kLastDiagnostics, generated from the reference.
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
  for (const Scenario& sc : kScenarios) {
    if (name == sc.name) return sc;
  }
  ADD_FAILURE() << "no scenario " << name;
  return kScenarios[0];
}

TEST(L2Conformance, FinalStatesMatchTheReferenceBitForBit) {
  ASSERT_EQ(std::size(kFinalStates), std::size(kScenarios));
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
