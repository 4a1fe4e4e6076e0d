// Every car of a batch follows, bit for bit, the trajectory its own model
// gives it alone, for every tier, integrator, parameter sharing, car count and
// thread count.
#include "vorne/batch/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_cars.hpp"

namespace vorne::batch {
namespace {

using testing::kIntegrators;
using testing::kTiers;
using testing::RandomCars;
using testing::same_bits;

// Draws fleets from fixed seeds, runs them through Batch and compares the resulting state bytes
// with VehicleModel objects stepped one car at a time from the same start. A Fleet holds the
// starting data apart from any batch, so one fleet can fill several batches and also feed the
// reference. The remaining tests cover rollout layout, thread counts, refused arguments,
// diagnostics and replaced parameter sets. Batch and reference must use this same step length,
// since a different one would change the bits.
constexpr double kDt = 0.002;

// The car count is states.size(), not params.size(): params holds a single set when per_car is
// false and one set per car otherwise.
struct Fleet {
  bool per_car = false;
  std::vector<VehicleParams> params;
  std::vector<VehicleState> states;
  std::vector<std::vector<DriveInput>> inputs;  // [call][car]
};

// One generator supplies parameters, then states, then inputs, so the draw order is part of what a
// seed means. A shared fleet draws one set instead of n, so its states differ from those of a
// per-car fleet with the same seed.
Fleet random_fleet(unsigned seed, std::size_t n, std::size_t calls, bool per_car) {
  RandomCars r(seed);
  Fleet f;
  f.per_car = per_car;
  f.params = per_car ? r.params(n) : std::vector<VehicleParams>{r.params()};
  f.states = r.states(n);
  // Each call gets inputs of its own, so a batch that went on using an earlier call's commands
  // would leave the reference trajectory.
  for (std::size_t c = 0; c < calls; ++c) f.inputs.push_back(r.inputs(n));
  return f;
}

// In the per-car case the batch takes its car count from params, which must therefore be as long
// as states, or the copy below would not fit the batch.
std::unique_ptr<Batch> make_batch(Tier tier, Integrator integ, const Fleet& f, unsigned threads) {
  auto batch = f.per_car ? Batch::create(tier, f.params, integ, threads)
                         : Batch::create(tier, f.params.front(), f.states.size(), integ, threads);
  // Replaces the default states a new batch starts with; f stays unchanged for the next batch or
  // the reference.
  std::copy(f.states.begin(), f.states.end(), batch->states());
  return batch;
}

// Each call of step(inputs, dt, steps) with steps 1, 3, 1, 7, ...: the
// single-car reference steps car i the same number of times.
constexpr std::uint64_t kStepsPerCall[] = {1, 3, 1, 7};

// Calls index kStepsPerCall, so a fleet passed here may have at most 4 of them. With all 4, each
// car takes 1 + 3 + 1 + 7 = 12 steps, its input held within a call and changed between calls.
std::vector<VehicleState> single_car_reference(Tier tier, Integrator integ, const Fleet& f) {
  std::vector<VehicleState> out = f.states;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const VehicleParams& p = f.per_car ? f.params[i] : f.params[0];
    // A new model per car means nothing can carry over from one car's trajectory to the next.
    auto model = VehicleModel::create(tier, p, integ);
    for (std::size_t c = 0; c < f.inputs.size(); ++c) {
      for (std::uint64_t k = 0; k < kStepsPerCall[c]; ++k) {
        model->step(out[i], f.inputs[c][i], kDt, nullptr);
      }
    }
  }
  return out;
}

TEST(Batch, EveryCarMatchesItsSingleCarTrajectory) {
  unsigned seed = 1;
  for (Tier tier : kTiers) {
    for (Integrator integ : kIntegrators) {
      for (bool per_car : {false, true}) {
        // One car with 2 or 3 threads also covers having more threads than cars.
        for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{13}}) {
          const Fleet f = random_fleet(seed++, n, std::size(kStepsPerCall), per_car);
          // Computed once per fleet, outside the thread loop, so every thread count is held to the
          // same expected states.
          const std::vector<VehicleState> expected = single_car_reference(tier, integ, f);
          for (unsigned threads : {1u, 2u, 3u}) {
            auto batch = make_batch(tier, integ, f, threads);
            for (std::size_t c = 0; c < f.inputs.size(); ++c) {
              batch->step(f.inputs[c].data(), kDt, kStepsPerCall[c]);
            }
            for (std::size_t i = 0; i < n; ++i) {
              EXPECT_TRUE(same_bits(batch->states()[i], expected[i]))
                  << to_string(tier) << " " << to_string(integ) << " per_car " << per_car << " n "
                  << n << " threads " << threads << " car " << i;
            }
          }
        }
      }
    }
  }
}

TEST(Batch, RolloutRecordsEveryStepAndLeavesTheLastState) {
  constexpr std::size_t kCars = 5;
  constexpr std::size_t kHorizon = 6;
  unsigned seed = 100;
  for (Tier tier : kTiers) {
    for (Integrator integ : kIntegrators) {
      RandomCars r(seed++);
      const std::vector<VehicleParams> params = r.params(kCars);
      const std::vector<VehicleState> start = r.states(kCars);
      const std::vector<DriveInput> inputs = r.inputs(kHorizon * kCars);  // [t][car]
      for (unsigned threads : {1u, 2u, 4u}) {
        auto batch = Batch::create(tier, params, integ, threads);
        std::copy(start.begin(), start.end(), batch->states());
        // Row 0 is the start and row t + 1 the state after step t, so 6 steps of 5 cars need 7 * 5
        // = 35 entries.
        std::vector<VehicleState> out((kHorizon + 1) * kCars);
        batch->rollout(inputs.data(), kHorizon, kDt, out.data());
        for (std::size_t i = 0; i < kCars; ++i) {
          auto model = VehicleModel::create(tier, params[i], integ);
          VehicleState s = start[i];
          EXPECT_TRUE(same_bits(out[i], s));
          for (std::size_t t = 0; t < kHorizon; ++t) {
            model->step(s, inputs[t * kCars + i], kDt, nullptr);
            // For car 2 at t = 3 the model takes inputs[17] and the result is compared with
            // out[22], one row further on because of the start row.
            EXPECT_TRUE(same_bits(out[(t + 1) * kCars + i], s))
                << to_string(tier) << " " << to_string(integ) << " threads " << threads << " car "
                << i << " step " << t;
          }
          // By now s has taken all 6 steps, so the batch must hold the same state as the last row
          // of out.
          EXPECT_TRUE(same_bits(batch->states()[i], s));
        }
      }
    }
  }
}

// Thread counts above, equal to and below the car count, including more
// threads than cars, all agree with one thread.
TEST(Batch, ThreadCountNeverChangesABit) {
  // With 0 cars the comparison loop has no passes; what is tested is that such a batch can be
  // built and stepped.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4},
                        std::size_t{17}, std::size_t{64}}) {
    RandomCars r(static_cast<unsigned>(n) + 7);
    const std::vector<VehicleParams> params = r.params(n);
    const std::vector<VehicleState> start = r.states(n);
    const std::vector<DriveInput> inputs = r.inputs(n);
    std::vector<VehicleState> one_thread;
    // 1 has to come first: its pass fills one_thread, which the later passes index.
    for (unsigned threads : {1u, 2u, 3u, 5u, 8u}) {
      auto batch = Batch::create(Tier::L1_Bicycle, params, Integrator::kRK4, threads);
      std::copy(start.begin(), start.end(), batch->states());
      batch->step(inputs.data(), kDt, 20);
      // A copy, because the batch that owns the states is destroyed at the end of the pass.
      std::vector<VehicleState> now(batch->states(), batch->states() + n);
      if (threads == 1) {
        one_thread = now;
        continue;
      }
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(same_bits(now[i], one_thread[i])) << "n " << n << " threads " << threads;
      }
    }
  }
}

TEST(Batch, CarsStartAtTheDefaultStateAndZeroStepsChangeNothing) {
  auto batch = Batch::create(Tier::L2_DoubleTrack, VehicleParams{}, 3, Integrator::kRK4, 2);
  EXPECT_EQ(batch->count(), 3u);
  EXPECT_TRUE(batch->shares_params());
  // Equal addresses show that the cars share one model object rather than equal copies.
  EXPECT_EQ(&batch->model(0), &batch->model(2));
  // The commands are non-zero, so the unchanged states are not owed to idle input.
  const std::vector<DriveInput> inputs(3, DriveInput{0.1, 2.0});
  batch->step(inputs.data(), kDt, 0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits(batch->states()[i], VehicleState{}));
}

TEST(Batch, RefusalsNameTheReasonAndTheCar) {
  VehicleParams bad;
  bad.mass = -1.0;
  // validate returns null for a valid set, which a std::string cannot be built from; the negative
  // mass is what makes a reason available here.
  const std::string reason = validate(bad);
  struct Case {
    const char* what;
    std::function<void()> build;
    std::string message;
  };
  RandomCars r(3);
  std::vector<VehicleParams> with_bad = r.params(4);
  // The other three sets are valid, so the expected message must point at index 2.
  with_bad[2] = bad;
  // The builders capture by reference, so bad, with_bad and r must outlive the loop that calls
  // them. Parameter sets for the unbuilt tier are valid or absent, leaving the tier as the cause,
  // and 0 and 257 threads lie just outside the two ends of the accepted range.
  const Case cases[] = {
      {"shared refused", [&] { Batch::create(Tier::L1_Bicycle, bad, 4); }, reason},
      {"per car refused", [&] { Batch::create(Tier::L1_Bicycle, with_bad); },
       "params[2]: " + reason},
      {"unbuilt tier, shared", [&] { Batch::create(Tier::L3_Extended, VehicleParams{}, 2); },
       "Tier L3_Extended is not implemented yet (CORE-16, P4)."},
      {"unbuilt tier, per car", [&] { Batch::create(Tier::L3_Extended, r.params(2)); },
       "Tier L3_Extended is not implemented yet (CORE-16, P4)."},
      {"unbuilt tier, no car",
       [&] { Batch::create(Tier::L3_Extended, std::vector<VehicleParams>{}); },
       "Tier L3_Extended is not implemented yet (CORE-16, P4)."},
      {"no threads",
       [&] { Batch::create(Tier::L0_Kinematic, VehicleParams{}, 2, Integrator::kRK4, 0); },
       "vorne_batch: threads must be between 1 and 256, got 0"},
      {"too many threads",
       [&] { Batch::create(Tier::L0_Kinematic, VehicleParams{}, 2, Integrator::kRK4, 257); },
       "vorne_batch: threads must be between 1 and 256, got 257"},
  };
  for (const Case& c : cases) {
    // A build that returns reaches ADD_FAILURE; an exception of another type is not caught here
    // and fails the test through the framework.
    try {
      c.build();
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// Asked for, the diagnostics are those the single-car model reports for the
// last step, and asking changes no bit of the states.
TEST(Batch, DiagnosticsAreTheSingleCarsAndLeaveTheStatesAlone) {
  unsigned seed = 40;
  for (Tier tier : kTiers) {
    for (unsigned threads : {1u, 2u}) {
      const Fleet f = random_fleet(seed++, 5, 1, true);
      // Both batches start from the same fleet and differ in one thing, whether diagnostics are
      // requested.
      auto quiet = make_batch(tier, Integrator::kRK4, f, threads);
      auto asked = make_batch(tier, Integrator::kRK4, f, threads);
      std::vector<StepDiagnostics> got(5);
      quiet->step(f.inputs[0].data(), kDt, 3);
      asked->step(f.inputs[0].data(), kDt, 3, got.data());
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(same_bits(asked->states()[i], quiet->states()[i])) << to_string(tier) << i;
        auto model = VehicleModel::create(tier, f.params[i], Integrator::kRK4);
        VehicleState s = f.states[i];
        StepDiagnostics want;
        // want is passed to all three steps, so it ends up describing the third, as got should.
        for (int k = 0; k < 3; ++k) model->step(s, f.inputs[0][i], kDt, &want);
        EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << to_string(tier) << i;
      }
    }
  }
}

TEST(Batch, SetParamsChangesOneCarsModelOrRefusesChangingNothing) {
  RandomCars r(7);
  const std::vector<VehicleParams> params = r.params(3);
  auto batch = Batch::create(Tier::L1_Bicycle, params);
  // Drawn after the three sets above from the same generator, so its mass differs from that of car
  // 1.
  const VehicleParams other = r.params();
  batch->set_params(1, other);
  EXPECT_EQ(batch->model(1).params().mass, other.mass);
  EXPECT_EQ(batch->model(0).params().mass, params[0].mass);
  VehicleParams bad;
  bad.mass = -1.0;
  EXPECT_THROW(batch->set_params(2, bad), std::invalid_argument);
  // The refused call must leave car 2 with its earlier set.
  EXPECT_EQ(batch->model(2).params().mass, params[2].mass);
  // Index 3 is one past the last car, and the set itself is valid, so the index is the reason for
  // the refusal.
  EXPECT_THROW(batch->set_params(3, other), std::out_of_range);
  auto shared = Batch::create(Tier::L1_Bicycle, params[0], 2);
  // Index and set are both valid here; the refusal comes from the two cars sharing one model.
  EXPECT_THROW(shared->set_params(0, other), std::logic_error);
}

// A car given a new set steps as a model built with it would, beside cars
// that keep theirs, in a batch wide enough to step its cars in lanes.
TEST(Batch, ACarWithANewSetStepsAsItsNewModel) {
  unsigned seed = 80;
  for (Tier tier : kTiers) {
    Fleet f = random_fleet(seed++, 11, 2, true);
    auto batch = make_batch(tier, Integrator::kRK4, f, 2);
    // A second seed, so the new sets do not repeat the first ones drawn for the fleet.
    RandomCars r(seed++);
    f.params[3] = r.params();
    // Gives car 4 the same values as its neighbour, so the replaced cars include one whose set
    // equals another car's.
    f.params[4] = f.params[5];
    f.params[10] = r.params();
    // f.params already holds the new sets, so the reference below builds its models from the same
    // values. The states were copied in before this, and set_params must leave them alone for the
    // comparison to hold.
    for (std::size_t car : {3, 4, 10}) batch->set_params(car, f.params[car]);
    std::vector<StepDiagnostics> got(11);
    batch->step(f.inputs[0].data(), kDt, 1);
    // The first call asks for no diagnostics and this one does, so got describes the last of 4
    // steps in total; the reference follows the same 1 + 3 pattern.
    batch->step(f.inputs[1].data(), kDt, 3, got.data());
    // Covers the eight cars that kept their sets as well, which would show a replacement spilling
    // over to a neighbour.
    for (std::size_t i = 0; i < 11; ++i) {
      auto model = VehicleModel::create(tier, f.params[i], Integrator::kRK4);
      VehicleState s = f.states[i];
      StepDiagnostics want;
      model->step(s, f.inputs[0][i], kDt, nullptr);
      for (int k = 0; k < 3; ++k) model->step(s, f.inputs[1][i], kDt, &want);
      EXPECT_TRUE(same_bits(batch->states()[i], s)) << to_string(tier) << " car " << i;
      EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << to_string(tier) << " car " << i;
    }
  }
}

}  // namespace
}  // namespace vorne::batch
