// The portable backend's conformance hashes are its published ones, and the
// conformance car gets them in every lane of every lane kernel this machine
// runs, beside other copies of itself, as it gets them alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vorne/car_lanes.hpp"
#include "vorne/portable.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/manoeuvres.hpp"

namespace vorne {
namespace {

struct Published {
  Tier tier;
  Integrator integrator;
  const char* hash;
};

// The portable six, as README.md and docs/reliability.md publish them.
const Published kPublished[] = {
    {Tier::L0_Kinematic, Integrator::kRK4, "53c196a1002f4e64"},
    {Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "680d150f44e122c2"},
    {Tier::L1_Bicycle, Integrator::kRK4, "c0e45fb28b7725e6"},
    {Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "fe411b9598abb3e4"},
    {Tier::L2_DoubleTrack, Integrator::kRK4, "97d07fe77204262e"},
    {Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "6a642f3e4839a5ef"},
};

sim::ConformanceSpec spec_of(const Published& p) {
  sim::ConformanceSpec spec;
  spec.tier = p.tier;
  spec.integrator = p.integrator;
  spec.maths = &portable_maths();
  return spec;
}

TEST(PortableConformance, TheSixHashesAreThePublishedOnes) {
  for (const Published& p : kPublished) {
    const sim::ConformanceSpec spec = spec_of(p);
    sim::Simulation run = sim::make_conformance_run(spec);
    run.run_for(spec.duration);
    EXPECT_EQ(run.trajectory_hash(), p.hash) << to_string(p.tier) << " " << to_string(p.integrator);
  }
}

// Nine copies of the conformance car, stepped a step at a time in lanes:
// a full group and a part on every kernel, so some copies share a group with
// others and one may be stepped alone. Each copy's hash is the lone car's.
TEST(PortableConformance, EveryLaneOfEveryKernelGivesTheLoneCarsHash) {
  constexpr std::size_t kCars = 9;
  for (LaneKernel kernel : {LaneKernel::kPortable, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
    if (!lane_kernel_available(kernel)) {
      std::printf("[ skipped  ] lane kernel %s: not on this machine\n", to_string(kernel));
      continue;
    }
    for (const Published& p : kPublished) {
      const sim::ConformanceSpec spec = spec_of(p);
      sim::Simulation lone = sim::make_conformance_run(spec);
      const std::uint64_t steps = lone.run_for_steps(spec.duration);
      lone.run(steps);

      const auto model = portable_maths().create(p.tier, VehicleParams{}, p.integrator);
      CarLanes lanes(portable_maths(), kernel);
      std::vector<const VehicleModel*> models(kCars, model.get());
      for (const VehicleModel* m : models) lanes.append(*m);
      std::vector<VehicleState> states(kCars, lone.initial_state(0));
      std::vector<DriveInput> inputs(kCars);
      std::vector<sim::TrajectoryHash> hashes(kCars);
      const sim::Policy policy = sim::step_steer(sim::StepSteerSpec{});
      sim::Rng rng(0);
      for (std::uint64_t k = 0; k < steps; ++k) {
        const double t = static_cast<double>(k) * spec.dt;
        for (std::size_t i = 0; i < kCars; ++i) inputs[i] = policy(states[i], t, rng);
        lanes.step(models.data(), CarRows<VehicleState>{states.data()},
                   CarRows<const DriveInput>{inputs.data()}, {}, 0, kCars, spec.dt, 1);
        for (std::size_t i = 0; i < kCars; ++i) hashes[i].update(states[i]);
      }
      for (std::size_t i = 0; i < kCars; ++i) {
        EXPECT_EQ(hashes[i].hex(), lone.agent_trajectory_hash(0))
            << to_string(kernel) << " " << to_string(p.tier) << " " << to_string(p.integrator)
            << " car " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vorne
