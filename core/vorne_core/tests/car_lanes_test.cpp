// Cars stepped side by side in lanes get, bit for bit, what VehicleModel::step
// gives each of them alone: on every kernel the machine runs, for every tier,
// integrator, drive layout and differential, mixed in one group or not, in
// whichever lane a car lands, with NaN, infinite, subnormal and signed-zero
// numbers in states, inputs and parameters. The same holds in each maths
// backend the build has: the C library's, and the portable one, whose lanes
// take vector functions where one car takes scalar ones.
//
// One freedom is left to the compiler, in the one-car step as in the lanes:
// when two NaNs meet in a sum or a product (a NaN and its own negation will
// do), which of them comes out depends on the order the compiler put the
// operands in, which IEEE arithmetic leaves open and the one-car step's own
// builds differ in too. A NaN there matches any NaN; every other result,
// infinities, signed zeros and subnormals included, matches bit for bit.
#include "vorne/car_lanes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tier_contract.hpp"
#include "vorne/params.hpp"
#include "vorne/vehicle_model.hpp"
#if defined(VORNE_TEST_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif

namespace vorne {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDt = 0.002;

double from_bits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Numbers a formula can trip over: NaNs (quiet, with a payload, negative,
// signalling), infinities, subnormals, signed zeros, huge and tiny values.
const double kOddNumbers[] = {
    std::numeric_limits<double>::quiet_NaN(),
    from_bits(0x7ff8000000000123ULL),
    from_bits(0xfff8000000000000ULL),
    from_bits(0x7ff0000000000001ULL),
    kInf,
    -kInf,
    std::numeric_limits<double>::denorm_min(),
    -4.9e-320,
    0.0,
    -0.0,
    1e300,
    -1e-300,
};

class RandomCars {
 public:
  explicit RandomCars(unsigned seed) : rng_(seed) {}

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  double odd() { return kOddNumbers[rng_() % std::size(kOddNumbers)]; }

  // Within a fifth of the defaults, any layout and differential; now and
  // then a field at an edge the factory still accepts.
  VehicleParams params(Tier tier) {
    for (;;) {
      VehicleParams p;
      for (double* f : {&p.mass, &p.izz, &p.lf, &p.lr, &p.c_alpha_f, &p.c_alpha_r, &p.mu_clip,
                        &p.accel_max, &p.decel_max, &p.steer_max, &p.h_cog, &p.wheel_radius,
                        &p.c_kappa, &p.torque_stall, &p.pack_internal_resistance, &p.drag_coeff}) {
        *f *= uniform(0.8, 1.2);
      }
      p.layout = static_cast<DriveLayout>(rng_() % 3);
      p.differential = static_cast<Differential>(rng_() % 3);
      p.lsd_preload = uniform(0.0, 0.3);
      for (double* f : {&p.v_max, &p.lsd_preload, &p.drag_coeff, &p.roll_resist, &p.h_cog,
                        &p.pack_internal_resistance, &p.regen_current_max, &p.v_eps}) {
        if (chance(0.05)) *f = odd();
      }
      if (VehicleModel::try_create(tier, p, Integrator::kRK4, nullptr)) return p;
    }
  }

  // Moving near the handling limit, every field now and then odd.
  VehicleState state() {
    VehicleState s;
    s.pos = Vec3{uniform(-50.0, 50.0), uniform(-50.0, 50.0), 0.0};
    s.yaw = uniform(-3.0, 3.0);
    s.vel_body = Vec3{uniform(-2.0, 9.0), uniform(-0.5, 0.5), 0.0};
    s.rates.z = uniform(-2.0, 2.0);
    s.steer = uniform(-0.3, 0.3);
    s.steer_rate = uniform(-3.0, 3.0);
    for (double& w : s.omega_w) w = s.vel_body.x / 0.05 * uniform(0.9, 1.1);
    s.soc = uniform(-0.1, 1.1);
    s.pack_v = 11.1;
    for (double& f : s.Fz) f = uniform(0.0, 15.0);
    for (double& a : s.alpha_lag) a = uniform(-0.2, 0.2);
    auto* numbers = reinterpret_cast<unsigned char*>(&s);
    for (std::size_t k = 0; k < sizeof s / sizeof(double); ++k) {
      if (chance(0.01)) {
        const double v = odd();
        std::memcpy(numbers + k * sizeof v, &v, sizeof v);
      }
    }
    return s;
  }

  DriveInput input() {
    DriveInput u{uniform(-0.5, 0.5), uniform(-14.0, 10.0)};
    if (chance(0.03)) u.steer_cmd = odd();
    if (chance(0.03)) u.accel_cmd = odd();
    return u;
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<LaneKernel> kernels() {
  std::vector<LaneKernel> out;
  for (LaneKernel k : {LaneKernel::kPortable, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
    if (lane_kernel_available(k)) out.push_back(k);
  }
  return out;
}

std::vector<const MathsBackend*> backends() {
  std::vector<const MathsBackend*> out{&libm_maths()};
#if defined(VORNE_TEST_PORTABLE_MATH)
  out.push_back(&portable_maths());
#endif
  return out;
}

// Field by field, so a failure names what differs.
std::string differences(const VehicleState& got, const VehicleState& want,
                        const StepDiagnostics* got_d, const StepDiagnostics* want_d) {
  using testing::detail::double_at;
  std::string out;
  auto compare = [&](const char* what, const void* a, const void* b, const auto& fields) {
    for (const auto& f : fields) {
      for (std::size_t k = 0; k < f.count; ++k) {
        const double x = double_at(a, f.offset, k);
        const double y = double_at(b, f.offset, k);
        if (std::isnan(x) && std::isnan(y)) continue;
        if (std::memcmp(&x, &y, sizeof x) != 0) {
          char text[160];
          std::snprintf(text, sizeof text, " %s %s[%zu] is %a, single car %a;", what, f.name, k, x,
                        y);
          out += text;
        }
      }
    }
  };
  compare("state", &got, &want, testing::kStateFields);
  if (got_d != nullptr) {
    compare("diagnostic", got_d, want_d, testing::kDiagnosticFields);
    for (const auto& f : testing::kDiagnosticFlags) {
      for (std::size_t k = 0; k < f.count; ++k) {
        const auto* a = reinterpret_cast<const unsigned char*>(got_d) + f.offset + k;
        const auto* b = reinterpret_cast<const unsigned char*>(want_d) + f.offset + k;
        if (*a != *b) out += std::string(" flag ") + f.name + " differs;";
      }
    }
    if (got_d->tier != want_d->tier) out += " tier differs;";
  }
  return out;
}

struct Fleet {
  std::vector<std::unique_ptr<VehicleModel>> owned;
  std::vector<const VehicleModel*> models;
  std::vector<VehicleState> states;
  std::vector<DriveInput> inputs;
};

Fleet random_fleet(RandomCars& r, Tier tier, Integrator integ, std::size_t n, bool shared,
                   const MathsBackend& maths = libm_maths()) {
  Fleet f;
  const VehicleParams one = r.params(tier);
  for (std::size_t i = 0; i < n; ++i) {
    f.owned.push_back(maths.create(tier, shared ? one : r.params(tier), integ));
    f.models.push_back(f.owned.back().get());
    f.states.push_back(r.state());
    f.inputs.push_back(r.input());
  }
  return f;
}

// Steps want[i] by each car's own model and got by the lanes, one step each
// (the fleet's models and inputs); the first car that differs, or "".
std::string one_step_against_models(const CarLanes& lanes, const Fleet& f,
                                    std::vector<VehicleState>& got,
                                    std::vector<VehicleState>& want) {
  for (std::size_t i = 0; i < want.size(); ++i)
    f.models[i]->step(want[i], f.inputs[i], kDt, nullptr);
  lanes.step(f.models.data(), CarRows<VehicleState>{got.data()},
             CarRows<const DriveInput>{f.inputs.data()}, {}, 0, got.size(), kDt, 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string d = differences(got[i], want[i], nullptr, nullptr);
    if (!d.empty()) return "car " + std::to_string(i) + ": " + d;
  }
  return "";
}

TEST(CarLanes, EveryCarGetsItsSingleCarBitsInWhicheverLane) {
  for (const MathsBackend* maths : backends()) {
    unsigned seed = 1;
    for (LaneKernel kernel : kernels()) {
      for (Tier tier : testing::built_tiers()) {
        for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
          for (bool shared : {false, true}) {
            for (int trial = 0; trial < 4; ++trial) {
              RandomCars r(seed++);
              const bool diagnostics = trial % 2 == 1;
              const std::uint64_t steps = trial < 2 ? 1 : 3;
              // Two full groups and a part: a shift moves every car to another lane.
              const std::size_t shift = trial;
              Fleet f = random_fleet(r, tier, integ, 21, shared, *maths);
              CarLanes lanes(*maths, kernel);
              for (const VehicleModel* m : f.models) lanes.append(*m);
              ASSERT_EQ(lanes.kernel(), kernel);

              std::vector<VehicleState> want = f.states;
              std::vector<StepDiagnostics> want_d(f.states.size());
              for (std::size_t i = shift; i < want.size(); ++i) {
                for (std::uint64_t k = 0; k < steps; ++k) {
                  f.models[i]->step(want[i], f.inputs[i], kDt, diagnostics ? &want_d[i] : nullptr);
                }
              }
              std::vector<VehicleState> got = f.states;
              std::vector<StepDiagnostics> got_d(f.states.size());
              CarRows<StepDiagnostics> out;
              if (diagnostics) out.base = got_d.data();
              lanes.step(f.models.data(), CarRows<VehicleState>{got.data()},
                         CarRows<const DriveInput>{f.inputs.data()}, out, shift, got.size(), kDt,
                         steps);
              for (std::size_t i = 0; i < got.size(); ++i) {
                const std::string diff =
                    differences(got[i], want[i], diagnostics ? &got_d[i] : nullptr, &want_d[i]);
                EXPECT_EQ(diff, "")
                    << maths->name << " " << to_string(kernel) << " " << to_string(tier) << " "
                    << to_string(integ) << (shared ? " shared" : " per car") << " trial " << trial
                    << " car " << i;
              }
            }
          }
        }
      }
    }
  }
}

// States held by pointer or by index, as a simulation holds its agents.
TEST(CarLanes, ReadsRowsByPointerAndByIndex) {
  RandomCars r(99);
  Fleet f = random_fleet(r, Tier::L1_Bicycle, Integrator::kRK4, 11, false);
  CarLanes lanes;
  for (const VehicleModel* m : f.models) lanes.append(*m);
  std::vector<VehicleState> want = f.states;
  for (std::size_t i = 0; i < want.size(); ++i)
    f.models[i]->step(want[i], f.inputs[i], kDt, nullptr);

  std::vector<VehicleState> got = f.states;
  std::vector<VehicleState*> pointers;
  for (VehicleState& s : got) pointers.push_back(&s);
  // Inputs stored in reverse, found through an index.
  std::vector<DriveInput> reversed(f.inputs.rbegin(), f.inputs.rend());
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < got.size(); ++i) index.push_back(got.size() - 1 - i);
  CarRows<VehicleState> states;
  states.pointers = pointers.data();
  CarRows<const DriveInput> inputs;
  inputs.base = reversed.data();
  inputs.index = index.data();
  lanes.step(f.models.data(), states, inputs, {}, 0, got.size(), kDt, 1);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(differences(got[i], want[i], nullptr, nullptr), "") << "car " << i;
  }
}

// A car whose model was replaced after it joined is stepped by its new model,
// not by the constants the lanes copied from the old one.
TEST(CarLanes, AReplacedModelStepsTheCar) {
  RandomCars r(5);
  Fleet f = random_fleet(r, Tier::L2_DoubleTrack, Integrator::kRK4, 9, true);
  CarLanes lanes;
  for (const VehicleModel* m : f.models) lanes.append(*m);
  VehicleParams heavier = f.models[4]->params();
  heavier.mass *= 1.5;
  auto replacement = VehicleModel::create(Tier::L2_DoubleTrack, heavier, Integrator::kRK4);
  f.models[4] = replacement.get();
  std::vector<VehicleState> want = f.states;
  std::vector<VehicleState> got = f.states;
  EXPECT_EQ(one_step_against_models(lanes, f, got, want), "");
}

// Cars given new models through replace keep their lanes and step as their
// new models do, however often their sets change: to a neighbour's, back, or
// to one of their own (enough changes that the lanes' copies are rebuilt).
TEST(CarLanes, ReplacedCarsStepAsTheirNewModels) {
  unsigned seed = 60;
  for (Tier tier : testing::built_tiers()) {
    RandomCars r(seed++);
    Fleet f = random_fleet(r, tier, Integrator::kRK4, 13, true);
    CarLanes lanes;
    for (const VehicleModel* m : f.models) lanes.append(*m);
    std::vector<VehicleState> got = f.states;
    std::vector<VehicleState> want = f.states;
    for (int round = 0; round < 80; ++round) {
      const std::size_t car = r.chance(0.5) ? 6 : static_cast<std::size_t>(r.uniform(0.0, 13.0));
      const std::size_t near = car > 0 ? car - 1 : car + 1;
      const VehicleParams p = r.chance(0.5) ? f.models[near]->params() : r.params(tier);
      f.owned.push_back(VehicleModel::create(tier, p, Integrator::kRK4));
      lanes.replace(car, *f.owned.back());
      f.models[car] = f.owned.back().get();
      ASSERT_EQ(one_step_against_models(lanes, f, got, want), "")
          << to_string(tier) << " round " << round;
    }
    EXPECT_THROW(lanes.replace(13, *f.models[0]), std::out_of_range);
    auto other = VehicleModel::create(tier, VehicleParams{}, Integrator::kSemiImplicitEuler);
    EXPECT_THROW(lanes.replace(0, *other), std::invalid_argument);
    EXPECT_EQ(lanes.size(), 13u);
  }
}

// A car replaced between steps by a model of another shape (tyres, contact
// patches) but the same state, drag and speed floor steps from the new shape,
// not from what its last step kept of the old one.
TEST(CarLanes, AReplacedL2CarStepsFromItsNewShape) {
  unsigned seed = 70;
  for (const MathsBackend* maths : backends()) {
    for (LaneKernel kernel : kernels()) {
      RandomCars r(seed++);
      Fleet f = random_fleet(r, Tier::L2_DoubleTrack, Integrator::kRK4, 9, true, *maths);
      CarLanes lanes(*maths, kernel);
      for (const VehicleModel* m : f.models) lanes.append(*m);
      std::vector<VehicleState> got = f.states;
      std::vector<VehicleState> want = f.states;
      ASSERT_EQ(one_step_against_models(lanes, f, got, want), "");
      VehicleParams p = f.models[2]->params();
      p.c_alpha_f *= 1.5;
      p.lf *= 1.1;
      f.owned.push_back(maths->create(Tier::L2_DoubleTrack, p, Integrator::kRK4));
      lanes.replace(2, *f.owned.back());
      f.models[2] = f.owned.back().get();
      EXPECT_EQ(one_step_against_models(lanes, f, got, want), "")
          << maths->name << " " << to_string(kernel);
    }
  }
}

// A parameter set assigned through a model's view (as the Python binding
// allows) takes effect at the next step, in the lanes as in the model's own
// step: every tier, every car of a shared model or of its own.
TEST(CarLanes, StepWithTheParametersAsTheyAreNow) {
  unsigned seed = 40;
  for (Tier tier : testing::built_tiers()) {
    RandomCars r(seed++);
    Fleet f = random_fleet(r, tier, Integrator::kRK4, 10, false);
    auto shared = VehicleModel::create(tier, f.models[0]->params(), Integrator::kRK4);
    for (std::size_t i = 5; i < 10; ++i) f.models[i] = shared.get();
    CarLanes lanes;
    for (const VehicleModel* m : f.models) lanes.append(*m);
    for (const VehicleModel* m : {f.models[2], f.models[6]}) {
      auto& p = const_cast<VehicleParams&>(m->params());
      p.mass *= 1.3;
      p.steer_max *= 0.5;
      p.v_max = 1.0;
      p.differential = Differential::kSpool;
      p.layout = DriveLayout::kAllWheelDrive;
    }
    std::vector<VehicleState> want = f.states;
    std::vector<VehicleState> got = f.states;
    EXPECT_EQ(one_step_against_models(lanes, f, got, want), "") << to_string(tier);
  }
}

// An L2 car's next step in lanes reads back the kinematics its last one
// formed at the end state, while everything they are formed from is the
// same. A car whose state or parameters were edited in between steps from
// its new numbers: one edit for each number the kinematics read, each alone
// in its lane group (a group with an edited car forms everything again), in
// groups of whole blocks and shifted off them.
TEST(CarLanes, AnL2CarEditedBetweenStepsStepsFromItsNewNumbers) {
  struct Edit {
    const char* what;
    void (*apply)(VehicleState& s, VehicleParams& p);
  };
  const Edit edits[] = {
      {"vx", [](VehicleState& s, VehicleParams&) { s.vel_body.x += 0.25; }},
      {"vy", [](VehicleState& s, VehicleParams&) { s.vel_body.y -= 0.05; }},
      {"yaw rate", [](VehicleState& s, VehicleParams&) { s.rates.z *= 0.5; }},
      {"lag 0", [](VehicleState& s, VehicleParams&) { s.alpha_lag[0] += 0.01; }},
      {"lag 1", [](VehicleState& s, VehicleParams&) { s.alpha_lag[1] += 0.01; }},
      {"lag 2", [](VehicleState& s, VehicleParams&) { s.alpha_lag[2] += 0.01; }},
      {"lag 3", [](VehicleState& s, VehicleParams&) { s.alpha_lag[3] += 0.01; }},
      {"steer", [](VehicleState& s, VehicleParams&) { s.steer += 0.01; }},
      {"v_eps", [](VehicleState&, VehicleParams& p) { p.v_eps *= 4.0; }},
      {"drag", [](VehicleState&, VehicleParams& p) { p.drag_coeff *= 2.0; }},
      // Read by no kinematics: the car steps on from what it kept.
      {"position", [](VehicleState& s, VehicleParams&) { s.pos.x += 1.0; }},
  };
  unsigned seed = 80;
  for (const MathsBackend* maths : backends()) {
    for (LaneKernel kernel : kernels()) {
      for (Integrator integ : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
        for (std::size_t shift : {0u, 3u}) {
          for (const Edit& edit : edits) {
            RandomCars r(seed++);
            Fleet f = random_fleet(r, Tier::L2_DoubleTrack, integ, 19, false, *maths);
            CarLanes lanes(*maths, kernel);
            for (const VehicleModel* m : f.models) lanes.append(*m);
            std::vector<VehicleState> want = f.states;
            std::vector<VehicleState> got = f.states;
            auto step_both = [&](std::uint64_t steps) {
              for (std::size_t i = shift; i < want.size(); ++i) {
                for (std::uint64_t k = 0; k < steps; ++k) {
                  f.models[i]->step(want[i], f.inputs[i], kDt, nullptr);
                }
              }
              lanes.step(f.models.data(), CarRows<VehicleState>{got.data()},
                         CarRows<const DriveInput>{f.inputs.data()}, {}, shift, got.size(), kDt,
                         steps);
            };
            step_both(2);
            const std::size_t car = shift + 1;
            edit.apply(got[car], const_cast<VehicleParams&>(f.models[car]->params()));
            VehicleParams unused;
            edit.apply(want[car], unused);
            step_both(1);
            step_both(1);
            for (std::size_t i = 0; i < got.size(); ++i) {
              EXPECT_EQ(differences(got[i], want[i], nullptr, nullptr), "")
                  << maths->name << " " << to_string(kernel) << " " << to_string(integ) << " shift "
                  << shift << " " << edit.what << " edited, car " << i;
            }
          }
        }
      }
    }
  }
}

TEST(CarLanes, RefusesACarOfAnotherTierOrIntegrator) {
  auto l1 = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4);
  auto l0 = VehicleModel::create(Tier::L0_Kinematic, VehicleParams{}, Integrator::kRK4);
  auto l1_euler =
      VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kSemiImplicitEuler);
  CarLanes lanes;
  lanes.append(*l1);
  try {
    lanes.append(*l0);
    ADD_FAILURE() << "an L0 car joined L1 lanes";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "vorne: lanes of L1_Bicycle rk4 cars cannot take a L0_Kinematic rk4 car");
  }
  EXPECT_THROW(lanes.append(*l1_euler), std::invalid_argument);
  EXPECT_EQ(lanes.size(), 1u);
  EXPECT_GT(lanes.width(), 1u);
}

}  // namespace
}  // namespace vorne
