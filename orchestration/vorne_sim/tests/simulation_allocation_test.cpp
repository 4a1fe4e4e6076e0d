// Counts heap allocations made while a simulation steps.
#include <gtest/gtest.h>

#include "support/allocation_counter.hpp"
#include "support/tier_contract.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/simulation.hpp"

namespace {

using vorne::Tier;
using vorne::sim::AgentSpec;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;

// Puts four step-steer agents on each built tier, all starting at a forward speed of 3.0. Setup
// allocates here, before a test reads the counter, so it stays out of the measured difference.
Simulation crowd() {
  Simulation sim(SimulationConfig{});
  for (Tier tier : vorne::testing::built_tiers()) {
    for (int i = 0; i < 4; ++i) {
      AgentSpec spec;
      spec.tier = tier;
      spec.initial_state.vel_body.x = 3.0;
      spec.policy = vorne::sim::step_steer(vorne::sim::StepSteerSpec{});
      sim.add_agent(spec);
    }
  }
  return sim;
}

TEST(SimulationAllocation, StepsAllocateNothingWithoutLogging) {
  Simulation sim = crowd();
  // A first step runs before the count is read, so anything set up on that step alone is not
  // charged to the steps that follow.
  sim.advance();
  const long before = vorne::testing::allocation_count();
  sim.run(2000);
  sim.run_for(0.5);
  EXPECT_EQ(vorne::testing::allocation_count() - before, 0);
}

TEST(SimulationAllocation, LoggingGrowsOnlyTheLog) {
  Simulation sim = crowd();
  sim.set_input_logging(true);
  const long before = vorne::testing::allocation_count();
  sim.run(4096);
  // Amortised growth of one vector: a handful of reallocations, not one per step.
  const long made = vorne::testing::allocation_count() - before;
  // The lower bound shows that the counter does see the log grow.
  EXPECT_GT(made, 0);
  EXPECT_LT(made, 40);
}

TEST(SimulationAllocation, ReplayAllocatesOnlyItsCopyOfTheRecord) {
  Simulation sim = crowd();
  sim.set_input_logging(true);
  sim.run(1000);
  // Copied out before the count is read, so this copy is not charged to replay.
  const std::vector<vorne::DriveInput> record = sim.input_log();
  const long before = vorne::testing::allocation_count();
  sim.replay(record);
  EXPECT_LE(vorne::testing::allocation_count() - before, 1);
}

}  // namespace
