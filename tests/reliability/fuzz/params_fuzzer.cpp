// Parameter sets, tiers and integrators from fuzzer bytes into validate and
// the factory, then states, inputs and step sizes into a few steps.
//
// Checks: the factory refuses exactly what it documents, with the documented
// text, through try_create and create alike; a created model steps without
// throwing, bit for bit the same with and without diagnostics and on a second
// model made from the same request; fields a tier never writes keep their bits;
// quantities a tier cannot represent read NaN; a NaN command reports its
// saturation flag. Models are also built past validation, as a parameter view
// mutated after creation does from Python, and stepped under the sanitizers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "models_internal.hpp"
#include "support/tier_contract.hpp"
#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

using vorne::DriveInput;
using vorne::Integrator;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleModel;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::fuzz::any_double;
using vorne::fuzz::modest_double;

constexpr std::size_t kSlots = sizeof(VehicleParams) / sizeof(double);
static_assert(sizeof(VehicleParams) % sizeof(double) == 0);

std::int32_t fuzz_enum_value(FuzzedDataProvider& in) {
  static const std::int32_t kValues[] = {0,
                                         1,
                                         2,
                                         3,
                                         -1,
                                         7,
                                         std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()};
  return in.ConsumeBool() ? in.PickValueInArray(kValues) : in.ConsumeIntegral<std::int32_t>();
}

// The defaults with a few fields replaced, scaled or nudged, or (one time in
// four) any bytes at all over the whole record.
VehicleParams fuzz_params(FuzzedDataProvider& in) {
  VehicleParams p;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(sizeof p);
    if (!bytes.empty()) std::memcpy(&p, bytes.data(), bytes.size());
    return p;
  }
  unsigned char raw[sizeof p];
  std::memcpy(raw, &p, sizeof p);
  const int edits = in.ConsumeIntegralInRange<int>(0, 6);
  for (int k = 0; k < edits; ++k) {
    const std::size_t slot = in.ConsumeIntegralInRange<std::size_t>(0, kSlots - 1);
    double v = 0.0;
    std::memcpy(&v, raw + slot * sizeof v, sizeof v);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        v = any_double(in);
        break;
      case 1: {
        static const double kFactors[] = {0.0, 0.5, 2.0, 10.0, 0.1, -1.0, 1e3, 1e-3};
        v = v * in.PickValueInArray(kFactors);
        break;
      }
      case 2:
        v = std::nextafter(v, in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                               : -std::numeric_limits<double>::infinity());
        break;
      default: {
        static const std::size_t kEnums[] = {offsetof(VehicleParams, layout),
                                             offsetof(VehicleParams, differential),
                                             offsetof(VehicleParams, provenance)};
        const std::int32_t e = fuzz_enum_value(in);
        std::memcpy(raw + in.PickValueInArray(kEnums), &e, sizeof e);
        continue;
      }
    }
    std::memcpy(raw + slot * sizeof v, &v, sizeof v);
  }
  std::memcpy(&p, raw, sizeof p);
  return p;
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// What the factory must answer, judged independently: the tier first, then
// the parameters, then (for L2 only) the drivetrain enumerations.
void check_refusal(Tier tier, const VehicleParams& p, const char* reason) {
  const char* invalid = vorne::validate(p);
  switch (static_cast<std::int32_t>(tier)) {
    case 0:
    case 1:
      VORNE_FUZZ_CHECK(reason == invalid);
      return;
    case 2: {
      if (invalid != nullptr) {
        VORNE_FUZZ_CHECK(reason == invalid);
        return;
      }
      const auto layout = static_cast<std::int32_t>(p.layout);
      const auto differential = static_cast<std::int32_t>(p.differential);
      if (layout < 0 || layout > 2) {
        VORNE_FUZZ_CHECK(reason != nullptr &&
                         starts_with(reason, "Tier L2_DoubleTrack needs layout"));
      } else if (differential < 0 || differential > 2) {
        VORNE_FUZZ_CHECK(reason != nullptr &&
                         starts_with(reason, "Tier L2_DoubleTrack needs differential"));
      } else {
        VORNE_FUZZ_CHECK(reason == nullptr);
      }
      return;
    }
    case 3:
      VORNE_FUZZ_CHECK(
          reason != nullptr &&
          std::strcmp(reason, "Tier L3_Extended is not implemented yet (CORE-16, P4).") == 0);
      return;
    default:
      VORNE_FUZZ_CHECK(reason != nullptr && std::strcmp(reason, "Unknown tier.") == 0);
  }
}

bool same_bits(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// The tier's contract row: fields it never writes keep their bits, NaN
// payloads included, and what it cannot represent reads NaN (or false),
// whatever went in. A NaN command reports its saturation flag.
void check_contract(Tier tier, const VehicleState& before, const VehicleState& after,
                    const DriveInput& u, const StepDiagnostics& d) {
  const vorne::testing::TierContract* row = vorne::testing::contract_of(tier);
  VORNE_FUZZ_CHECK(row != nullptr);
  VORNE_FUZZ_CHECK(vorne::testing::contract_violation(*row, before, after, d).empty());
  if (std::isnan(u.steer_cmd)) VORNE_FUZZ_CHECK(d.steer_saturated);
  if (std::isnan(u.accel_cmd)) VORNE_FUZZ_CHECK(d.accel_saturated);
}

double fuzz_dt(FuzzedDataProvider& in) {
  static const double kUsual[] = {0.001, 0.005, 0.01, 0.0001, 0.02};
  return in.ConsumeBool() ? in.PickValueInArray(kUsual) : any_double(in);
}

// Steps three copies of one state: with diagnostics, without, and on the twin
// model. The three must agree bit for bit after every step.
void step_and_check(Tier tier, const VehicleModel& model, const VehicleModel& twin,
                    FuzzedDataProvider& in) {
  const double dt = fuzz_dt(in);
  VehicleState with_diagnostics = vorne::fuzz::fuzz_state(in);
  VehicleState without = with_diagnostics;
  VehicleState on_twin = with_diagnostics;
  const int steps = in.ConsumeIntegralInRange<int>(1, 24);
  for (int k = 0; k < steps; ++k) {
    const DriveInput u{modest_double(in), modest_double(in)};
    const VehicleState before = with_diagnostics;
    StepDiagnostics d;
    try {
      model.step(with_diagnostics, u, dt, &d);
      model.step(without, u, dt, nullptr);
      twin.step(on_twin, u, dt, nullptr);
    } catch (...) {
      VORNE_FUZZ_CHECK(!"step threw");
    }
    VORNE_FUZZ_CHECK(same_bits(&with_diagnostics, &without, sizeof without));
    VORNE_FUZZ_CHECK(same_bits(&on_twin, &without, sizeof without));
    check_contract(tier, before, with_diagnostics, u, d);
  }
}

std::unique_ptr<VehicleModel> make_unvalidated(Tier tier, const VehicleParams& p, Integrator i) {
  switch (tier) {
    case Tier::L0_Kinematic:
      return vorne::internal::make_l0(p, i);
    case Tier::L1_Bicycle:
      return vorne::internal::make_l1(p, i);
    default:
      return vorne::internal::make_l2(p, i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Tier tier =
      static_cast<Tier>(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 3)
                                         : in.ConsumeIntegral<std::int32_t>());
  const Integrator integrator =
      static_cast<Integrator>(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 1)
                                               : in.ConsumeIntegral<std::int32_t>());
  const VehicleParams params = fuzz_params(in);

  const char* reason = "not written";
  std::unique_ptr<VehicleModel> model = VehicleModel::try_create(tier, params, integrator, &reason);
  check_refusal(tier, params, reason);
  VORNE_FUZZ_CHECK((model == nullptr) == (reason != nullptr));
  VORNE_FUZZ_CHECK((VehicleModel::try_create(tier, params, integrator, nullptr) == nullptr) ==
                   (model == nullptr));

  std::unique_ptr<VehicleModel> twin;
  try {
    twin = VehicleModel::create(tier, params, integrator);
    VORNE_FUZZ_CHECK(model != nullptr);
  } catch (const std::invalid_argument& e) {
    VORNE_FUZZ_CHECK(model == nullptr && std::strcmp(e.what(), reason) == 0);
  }

  if (model) {
    VORNE_FUZZ_CHECK(model->tier() == tier && model->integrator() == integrator);
    VORNE_FUZZ_CHECK(std::memcmp(&model->params(), &params, sizeof params) == 0);
    step_and_check(tier, *model, *twin, in);
  } else if (static_cast<std::int32_t>(tier) >= 0 && static_cast<std::int32_t>(tier) <= 2) {
    // A refused parameter set can still reach a model through a mutated view.
    const auto a = make_unvalidated(tier, params, integrator);
    const auto b = make_unvalidated(tier, params, integrator);
    step_and_check(tier, *a, *b, in);
  }
  return 0;
}
