#pragma once

// The tiers and what each one promises about the fields it does not model: the
// one list the native tests, fuzzers and benchmarks share. A new tier is one
// row in kTierContracts.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::testing {

// Every tier the enumeration names, built or not.
inline constexpr Tier kAllTiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack,
                                     Tier::L3_Extended};

// Whether this build's factory creates the tier: refused tiers are skipped,
// never substituted.
inline bool tier_built(Tier tier) {
  return VehicleModel::try_create(tier, VehicleParams{}, Integrator::kRK4, nullptr) != nullptr;
}

inline std::vector<Tier> built_tiers() {
  std::vector<Tier> tiers;
  for (Tier t : kAllTiers) {
    if (tier_built(t)) tiers.push_back(t);
  }
  return tiers;
}

// A tier's promise. Each list names fields, separated by spaces: state fields
// as in kStateFields, diagnostics as in kDiagnosticFields.
struct TierContract {
  Tier tier;
  // State fields a step leaves with their bits, NaN payloads included.
  const char* untouched;
  // State fields a step always sets to +0.0.
  const char* zeroed;
  // Diagnostics that read NaN after every step, whatever went in.
  const char* nan_diagnostics;
  // Diagnostic flags that read false after every step.
  const char* false_flags;
};

inline const TierContract kTierContracts[] = {
    {Tier::L0_Kinematic, "pos.z pitch roll omega_w soc pack_v Fz alpha_lag",
     "vel_body.z rates.x rates.y steer_rate",
     "alpha kappa fx fy fz alpha_front alpha_rear fy_front fy_rear fz_front fz_rear "
     "load_transfer_long load_transfer_lat drive_torque pack_current",
     "tyre_saturated esc_saturated"},
    {Tier::L1_Bicycle, "pos.z pitch roll omega_w soc pack_v Fz alpha_lag",
     "vel_body.z rates.x rates.y steer_rate",
     "alpha kappa fx fy fz load_transfer_long load_transfer_lat drive_torque pack_current",
     "esc_saturated"},
    {Tier::L2_DoubleTrack, "pos.z pitch roll", "vel_body.z rates.x rates.y", "", ""},
};

// The contract row of a tier, or null for a tier without one.
inline const TierContract* contract_of(Tier tier) {
  for (const TierContract& row : kTierContracts) {
    if (row.tier == tier) return &row;
  }
  return nullptr;
}

// A named run of doubles inside a record.
struct DoubleField {
  const char* name;
  std::size_t offset;
  std::size_t count;
};

inline const DoubleField kStateFields[] = {
    {"pos.x", offsetof(VehicleState, pos) + offsetof(Vec3, x), 1},
    {"pos.y", offsetof(VehicleState, pos) + offsetof(Vec3, y), 1},
    {"pos.z", offsetof(VehicleState, pos) + offsetof(Vec3, z), 1},
    {"yaw", offsetof(VehicleState, yaw), 1},
    {"pitch", offsetof(VehicleState, pitch), 1},
    {"roll", offsetof(VehicleState, roll), 1},
    {"vel_body.x", offsetof(VehicleState, vel_body) + offsetof(Vec3, x), 1},
    {"vel_body.y", offsetof(VehicleState, vel_body) + offsetof(Vec3, y), 1},
    {"vel_body.z", offsetof(VehicleState, vel_body) + offsetof(Vec3, z), 1},
    {"rates.x", offsetof(VehicleState, rates) + offsetof(Vec3, x), 1},
    {"rates.y", offsetof(VehicleState, rates) + offsetof(Vec3, y), 1},
    {"rates.z", offsetof(VehicleState, rates) + offsetof(Vec3, z), 1},
    {"omega_w", offsetof(VehicleState, omega_w), kWheelCount},
    {"steer", offsetof(VehicleState, steer), 1},
    {"steer_rate", offsetof(VehicleState, steer_rate), 1},
    {"soc", offsetof(VehicleState, soc), 1},
    {"pack_v", offsetof(VehicleState, pack_v), 1},
    {"Fz", offsetof(VehicleState, Fz), kWheelCount},
    {"alpha_lag", offsetof(VehicleState, alpha_lag), kWheelCount},
};

inline const DoubleField kDiagnosticFields[] = {
    {"alpha", offsetof(StepDiagnostics, alpha), kWheelCount},
    {"kappa", offsetof(StepDiagnostics, kappa), kWheelCount},
    {"fx", offsetof(StepDiagnostics, fx), kWheelCount},
    {"fy", offsetof(StepDiagnostics, fy), kWheelCount},
    {"fz", offsetof(StepDiagnostics, fz), kWheelCount},
    {"alpha_front", offsetof(StepDiagnostics, alpha_front), 1},
    {"alpha_rear", offsetof(StepDiagnostics, alpha_rear), 1},
    {"fy_front", offsetof(StepDiagnostics, fy_front), 1},
    {"fy_rear", offsetof(StepDiagnostics, fy_rear), 1},
    {"fz_front", offsetof(StepDiagnostics, fz_front), 1},
    {"fz_rear", offsetof(StepDiagnostics, fz_rear), 1},
    {"ax", offsetof(StepDiagnostics, ax), 1},
    {"ay", offsetof(StepDiagnostics, ay), 1},
    {"load_transfer_long", offsetof(StepDiagnostics, load_transfer_long), 1},
    {"load_transfer_lat", offsetof(StepDiagnostics, load_transfer_lat), 1},
    {"drive_torque", offsetof(StepDiagnostics, drive_torque), 1},
    {"pack_current", offsetof(StepDiagnostics, pack_current), 1},
};

// The flags as a name and the flag's first byte.
struct FlagField {
  const char* name;
  std::size_t offset;
  std::size_t count;
};

inline const FlagField kDiagnosticFlags[] = {
    {"tyre_saturated", offsetof(StepDiagnostics, tyre_saturated), kWheelCount},
    {"steer_saturated", offsetof(StepDiagnostics, steer_saturated), 1},
    {"accel_saturated", offsetof(StepDiagnostics, accel_saturated), 1},
    {"speed_saturated", offsetof(StepDiagnostics, speed_saturated), 1},
    {"esc_saturated", offsetof(StepDiagnostics, esc_saturated), 1},
};

namespace detail {

// Whether name is one of the space-separated words of list.
inline bool listed(const char* list, const char* name) {
  const std::size_t n = std::strlen(name);
  for (const char* p = list; *p != '\0';) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (static_cast<std::size_t>(end - p) == n && std::strncmp(p, name, n) == 0) return true;
    p = end;
  }
  return false;
}

template <typename Field>
inline bool names_known(const char* list, const Field* fields, std::size_t count) {
  for (const char* p = list; *p != '\0';) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    bool found = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t n = std::strlen(fields[i].name);
      if (static_cast<std::size_t>(end - p) == n && std::strncmp(p, fields[i].name, n) == 0) {
        found = true;
      }
    }
    if (!found) return false;
    p = end;
  }
  return true;
}

inline double double_at(const void* record, std::size_t offset, std::size_t k) {
  double v;
  std::memcpy(&v, static_cast<const unsigned char*>(record) + offset + k * sizeof v, sizeof v);
  return v;
}

inline std::string describe(const char* what, const char* name, std::size_t k, std::size_t count,
                            double got, double before) {
  char text[192];
  if (count > 1) {
    std::snprintf(text, sizeof text, "%s %s[%zu] is %a, was %a", what, name, k, got, before);
  } else {
    std::snprintf(text, sizeof text, "%s %s is %a, was %a", what, name, got, before);
  }
  return text;
}

}  // namespace detail

// Whether every name in the row is a field the tables know: a misspelt row
// would otherwise promise nothing.
inline bool contract_names_known(const TierContract& row) {
  using detail::names_known;
  constexpr std::size_t kStates = sizeof kStateFields / sizeof kStateFields[0];
  constexpr std::size_t kDiags = sizeof kDiagnosticFields / sizeof kDiagnosticFields[0];
  constexpr std::size_t kFlags = sizeof kDiagnosticFlags / sizeof kDiagnosticFlags[0];
  return names_known(row.untouched, kStateFields, kStates) &&
         names_known(row.zeroed, kStateFields, kStates) &&
         names_known(row.nan_diagnostics, kDiagnosticFields, kDiags) &&
         names_known(row.false_flags, kDiagnosticFlags, kFlags);
}

// Empty when a step from before to after, with diagnostics d, kept the row's
// promise; otherwise what broke it, the field named and the values in %a.
inline std::string contract_violation(const TierContract& row, const VehicleState& before,
                                      const VehicleState& after, const StepDiagnostics& d) {
  using detail::double_at;
  using detail::listed;
  if (d.tier != static_cast<std::int32_t>(row.tier)) return "diagnostics tier is not the model's";
  for (const DoubleField& f : kStateFields) {
    const bool keep = listed(row.untouched, f.name);
    const bool zero = listed(row.zeroed, f.name);
    for (std::size_t k = 0; k < f.count; ++k) {
      const double was = double_at(&before, f.offset, k);
      const double now = double_at(&after, f.offset, k);
      if (keep && std::memcmp(&was, &now, sizeof now) != 0) {
        return detail::describe("untouched state field", f.name, k, f.count, now, was);
      }
      const double plus_zero = 0.0;
      if (zero && std::memcmp(&now, &plus_zero, sizeof now) != 0) {
        return detail::describe("zeroed state field", f.name, k, f.count, now, was);
      }
    }
  }
  for (const DoubleField& f : kDiagnosticFields) {
    if (!listed(row.nan_diagnostics, f.name)) continue;
    for (std::size_t k = 0; k < f.count; ++k) {
      const double now = double_at(&d, f.offset, k);
      if (!std::isnan(now)) {
        return detail::describe("unrepresented diagnostic", f.name, k, f.count, now, NAN);
      }
    }
  }
  for (const FlagField& f : kDiagnosticFlags) {
    if (!listed(row.false_flags, f.name)) continue;
    for (std::size_t k = 0; k < f.count; ++k) {
      bool flag;
      std::memcpy(&flag, reinterpret_cast<const unsigned char*>(&d) + f.offset + k, sizeof flag);
      if (flag) return std::string("unrepresented flag ") + f.name + " is true";
    }
  }
  return {};
}

// A state with every field away from its default, so a step that writes a
// field it should leave alone shows it.
inline VehicleState state_with_every_field_set(double vy, double yaw_rate) {
  VehicleState s;
  s.pos.z = 1.5;
  s.pitch = 0.1;
  s.roll = -0.2;
  s.vel_body = {2.0, vy, 7.0};
  s.rates = {3.0, 4.0, yaw_rate};
  s.omega_w = {1.0, 2.0, 3.0, 4.0};
  s.steer_rate = 9.0;
  s.soc = 0.5;
  s.pack_v = 10.0;
  s.Fz = {5.0, 6.0, 7.0, 8.0};
  s.alpha_lag = {0.1, 0.2, 0.3, 0.4};
  return s;
}

}  // namespace vorne::testing
