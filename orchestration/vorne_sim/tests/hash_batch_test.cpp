/*
 * Checks that hashing many vehicle states side by side gives each hash the value a single chain
 * would reach alone. Batches of random states go through each kernel the machine offers and are
 * compared with one-by-one updates or with the portable kernel. The last test does the same for a
 * whole simulation, against models stepped by hand. Unavailable kernels are passed over, so the
 * coverage depends on the machine.
 */
#include "vorne/sim/hash_batch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorne/sim/rng.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace {

using vorne::VehicleState;
using vorne::sim::HashKernel;
using vorne::sim::TrajectoryHash;

constexpr HashKernel kKernels[] = {HashKernel::kPortable, HashKernel::kAvx2, HashKernel::kAvx512};

// Random states whose doubles are mostly raw random bits, with the patterns
// the hash treats specially mixed in: both zeros, NaNs with sign and payload,
// infinities and subnormals.
std::vector<VehicleState> random_states(std::size_t n, std::uint64_t seed) {
  vorne::sim::Rng rng(seed);
  const std::uint64_t specials[] = {
      0x0000000000000000ULL, 0x8000000000000000ULL, 0x7FF8000000000000ULL, 0xFFF8000000000001ULL,
      0x7FF0000000000001ULL, 0x7FF0000000000000ULL, 0xFFF0000000000000ULL, 0x0000000000000001ULL,
      0x800FFFFFFFFFFFFFULL, 0x3FF0000000000000ULL};
  std::vector<VehicleState> states(n);
  for (VehicleState& s : states) {
    std::uint64_t words[sizeof(VehicleState) / 8];
    for (std::uint64_t& w : words) {
      const std::uint64_t r = rng.next_u64();
      // About one word in four is a special; the choice uses higher bits of r than the test does.
      // The other words need a fresh draw, because an r that gets there is never a multiple of 4.
      w = (r % 4 == 0) ? specials[(r >> 8) % std::size(specials)] : rng.next_u64();
    }
    std::memcpy(&s, words, sizeof s);
  }
  return states;
}

// n hashes at random starting values, their pointers and the states'.
struct Batch {
  std::vector<TrajectoryHash> hashes;
  // These point into the two vectors of the same object, so hashes and states must not reallocate,
  // and a copied Batch would still point at the original.
  std::vector<TrajectoryHash*> hash_ptrs;
  std::vector<VehicleState> states;
  std::vector<const VehicleState*> state_ptrs;

  Batch(std::size_t n, std::uint64_t seed) : hashes(n), states(random_states(n, seed)) {
    // A state folded in first moves every hash away from the offset basis.
    const std::vector<VehicleState> lead = random_states(n, seed + 1);
    for (std::size_t i = 0; i < n; ++i) hashes[i].update(lead[i]);
    for (std::size_t i = 0; i < n; ++i) {
      hash_ptrs.push_back(&hashes[i]);
      state_ptrs.push_back(&states[i]);
    }
  }
};

TEST(HashBatch, EveryKernelMatchesTheSingleChainForEveryBatchSize) {
  // Besides 0, 1 and 2 the sizes include values on both sides of 4, 8, 16, 32 and 64, where a
  // batch changes from a remainder to a full group.
  const std::size_t sizes[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,   15,  16,
                               17, 31, 32, 33, 40, 63, 64, 65, 129, 1000};
  for (HashKernel kernel : kKernels) {
    if (!vorne::sim::hash_kernel_available(kernel)) continue;
    for (std::size_t n : sizes) {
      Batch batch(n, 1000 + n);
      // Copied before the kernel runs, since the single chains must start from the same values
      // that the kernel is about to overwrite.
      std::vector<TrajectoryHash> expected = batch.hashes;
      for (std::size_t i = 0; i < n; ++i) expected[i].update(batch.states[i]);
      ASSERT_TRUE(vorne::sim::update_states_with(kernel, batch.hash_ptrs.data(),
                                                 batch.state_ptrs.data(), n));
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(batch.hashes[i].value(), expected[i].value())
            << to_string(kernel) << ", batch of " << n << ", hash " << i;
      }
    }
  }
}

TEST(HashBatch, VectorKernelsAgreeWithThePortableOneOverManyStates) {
  constexpr std::size_t kAgents = 77;
  for (HashKernel kernel : {HashKernel::kAvx2, HashKernel::kAvx512}) {
    if (!vorne::sim::hash_kernel_available(kernel)) {
      std::printf("[ SKIPPED  ] %s: not on this machine\n", to_string(kernel));
      continue;
    }
    // The same seed gives both batches identical starting hashes, so a difference at the end can
    // only come from the kernels.
    Batch portable(kAgents, 7);
    Batch vector(kAgents, 7);
    for (std::uint64_t round = 0; round < 50; ++round) {
      const std::vector<VehicleState> next = random_states(kAgents, 100 + round);
      // The new states have the same count as the old, so the assignment reuses the storage and
      // the stored state pointers stay valid.
      portable.states = next;
      vector.states = next;
      vorne::sim::update_states_with(HashKernel::kPortable, portable.hash_ptrs.data(),
                                     portable.state_ptrs.data(), kAgents);
      vorne::sim::update_states_with(kernel, vector.hash_ptrs.data(), vector.state_ptrs.data(),
                                     kAgents);
    }
    for (std::size_t i = 0; i < kAgents; ++i) {
      EXPECT_EQ(vector.hashes[i].value(), portable.hashes[i].value()) << to_string(kernel) << i;
    }
  }
}

TEST(HashBatch, KernelNamesAndAvailability) {
  EXPECT_STREQ(to_string(HashKernel::kPortable), "portable");
  EXPECT_STREQ(to_string(HashKernel::kAvx2), "avx2");
  EXPECT_STREQ(to_string(HashKernel::kAvx512), "avx512");
  EXPECT_TRUE(vorne::sim::hash_kernel_available(HashKernel::kPortable));
  EXPECT_TRUE(vorne::sim::hash_kernel_available(vorne::sim::best_hash_kernel()));
  // A kernel the machine lacks is refused and changes nothing.
  for (HashKernel kernel : kKernels) {
    if (vorne::sim::hash_kernel_available(kernel)) continue;
    Batch batch(5, 3);
    const std::uint64_t before = batch.hashes[0].value();
    EXPECT_FALSE(
        vorne::sim::update_states_with(kernel, batch.hash_ptrs.data(), batch.state_ptrs.data(), 5));
    EXPECT_EQ(batch.hashes[0].value(), before);
  }
}

// A lockstep run of more agents than one block of the batch hash: every
// agent's hash is what a single chain over its own states gives.
TEST(HashBatch, LockstepRunsHashEveryAgentAsASingleChainWould) {
  // Tiers alternate, so each has 75 agents and is stepped as a block of 64 and one of 11.
  constexpr std::size_t kAgents = 150;
  constexpr int kSteps = 20;
  // With a stride of 3, the 20 steps are hashed at 3, 6, 9, 12, 15 and 18, so the last two steps
  // must leave the hashes alone.
  for (std::uint64_t stride : {1u, 3u}) {
    vorne::sim::SimulationConfig config;
    config.hash_stride = stride;
    vorne::sim::Simulation sim(config);
    std::vector<std::unique_ptr<vorne::VehicleModel>> models;
    std::vector<VehicleState> states;
    std::vector<TrajectoryHash> hashes(kAgents);
    for (std::size_t i = 0; i < kAgents; ++i) {
      vorne::sim::AgentSpec spec;
      spec.tier = i % 2 == 0 ? vorne::Tier::L0_Kinematic : vorne::Tier::L1_Bicycle;
      spec.initial_state.vel_body.x = 0.1 * static_cast<double>(i);
      // Every third agent starts with a negative zero, which the hash must treat like a positive
      // one.
      spec.initial_state.steer = i % 3 == 0 ? -0.0 : 0.01 * static_cast<double>(i % 7);
      // No integrator is passed, so both sides agree only while the default here gives the same
      // steps as the one in the default config.
      models.push_back(vorne::VehicleModel::create(spec.tier, spec.params));
      states.push_back(spec.initial_state);
      sim.add_agent(spec);
    }
    for (int k = 1; k <= kSteps; ++k) {
      sim.advance();
      for (std::size_t i = 0; i < kAgents; ++i) {
        // The simulated agents have no policy and so receive a default DriveInput; the reference
        // models must be given the same.
        models[i]->step(states[i], vorne::DriveInput{}, config.dt, nullptr);
        if (k % stride == 0) hashes[i].update(states[i]);
      }
    }
    for (std::size_t i = 0; i < kAgents; ++i) {
      ASSERT_EQ(sim.agent_trajectory_hash(i), hashes[i].hex())
          << "stride " << stride << ", agent " << i;
    }
  }
}

}  // namespace
