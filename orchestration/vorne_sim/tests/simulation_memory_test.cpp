// Live heap bytes across long runs. Without input logging a long run of many
// agents holds its memory flat; with logging the only growth is the log's own
// block. Links the allocation counter, so it is an executable of its own.
#include <gtest/gtest.h>
#include <malloc.h>

#include <vector>

#include "support/allocation_counter.hpp"
#include "support/tier_contract.hpp"
#include "vorne/sim/manifest.hpp"
#include "vorne/sim/manoeuvres.hpp"
#include "vorne/sim/simulation.hpp"

namespace {

using vorne::DriveInput;
using vorne::Tier;
using vorne::sim::AgentSpec;
using vorne::sim::Rng;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;
using vorne::testing::live_bytes;

constexpr int kAgentsPerTier = 16;

// Sixteen agents on each built tier, half on the step-steer manoeuvre and half
// on a policy that draws from its stream every step.
Simulation crowd() {
  SimulationConfig config;
  config.master_seed = 7;
  Simulation sim(config);
  for (Tier tier : vorne::testing::built_tiers()) {
    for (int i = 0; i < kAgentsPerTier; ++i) {
      AgentSpec spec;
      spec.name = "agent";
      spec.tier = tier;
      spec.initial_state.vel_body.x = 1.0 + 0.25 * i;
      if (i % 2 == 0) {
        spec.policy = vorne::sim::step_steer(vorne::sim::StepSteerSpec{});
      } else {
        spec.policy = [](const vorne::VehicleState& s, double, Rng& rng) {
          return DriveInput{rng.uniform(-0.2, 0.2), vorne::sim::hold_speed(s, 3.0, 4.0)};
        };
      }
      sim.add_agent(spec);
    }
  }
  return sim;
}

std::size_t block_of(const std::vector<DriveInput>& log) {
  return malloc_usable_size(const_cast<DriveInput*>(log.data()));
}

TEST(SimulationMemory, LongRunWithoutLoggingKeepsMemoryFlat) {
  Simulation sim = crowd();
  sim.advance();
  // Recorded first and compared afterwards: a failed expectation allocates.
  std::vector<long long> growth;
  growth.reserve(16);
  std::size_t text_sizes = 0;
  const long long before = live_bytes();
  for (int round = 0; round < 6; ++round) {
    sim.run(500);
    // Manifests, hashes and their texts are made and released between rounds.
    text_sizes += sim.manifest().to_json().size() + sim.trajectory_hash().size();
    growth.push_back(live_bytes() - before);
  }
  sim.run_for(0.25);
  sim.reset();
  sim.run(1000);
  growth.push_back(live_bytes() - before);
  EXPECT_EQ(growth, std::vector<long long>(growth.size(), 0));
  EXPECT_GT(text_sizes, 0u);
  EXPECT_TRUE(sim.input_log().empty());
}

TEST(SimulationMemory, LoggingGrowsMemoryByTheLogAlone) {
  Simulation sim = crowd();
  sim.set_input_logging(true);
  const std::size_t n = sim.agent_count();
  const long long before = live_bytes();
  sim.run(2000);
  const std::vector<DriveInput>& log = sim.input_log();
  ASSERT_EQ(log.size(), 2000 * n);
  EXPECT_EQ(live_bytes() - before, static_cast<long long>(block_of(log)));
  // The block holds the log's capacity, and amortised growth keeps that
  // within twice what the log holds.
  EXPECT_GE(block_of(log), log.capacity() * sizeof(DriveInput));
  EXPECT_LE(log.capacity(), 2 * log.size());

  // A reset empties the log and keeps its block for the next run, so the same
  // run again grows nothing; with logging off nothing grows either.
  sim.reset();
  EXPECT_EQ(live_bytes() - before, static_cast<long long>(block_of(log)));
  sim.run(2000);
  EXPECT_EQ(log.size(), 2000 * n);
  sim.set_input_logging(false);
  sim.run(1000);
  EXPECT_EQ(live_bytes() - before, static_cast<long long>(block_of(log)));
}

TEST(SimulationMemory, ReplayReleasesItsCopyOfTheRecord) {
  Simulation sim = crowd();
  sim.set_input_logging(true);
  sim.run(800);
  const std::vector<DriveInput> record = sim.input_log();
  const long long before = live_bytes();
  sim.replay(record);
  sim.replay(sim.input_log());  // its own, now empty, log
  sim.replay(record);
  EXPECT_EQ(live_bytes(), before);
  EXPECT_EQ(sim.step_count(), 800u);
}

}  // namespace
