// Counts heap allocations made while models step. This executable replaces the
// global allocation functions, so it holds nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "vorne/vehicle_model.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vorne::Integrator;
using vorne::Tier;

// The tiers this build can create; refused tiers are skipped, not substituted.
std::vector<Tier> available_tiers() {
  std::vector<Tier> tiers;
  for (Tier t : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    if (vorne::VehicleModel::try_create(t, vorne::VehicleParams{}, Integrator::kRK4, nullptr)) {
      tiers.push_back(t);
    }
  }
  return tiers;
}

TEST(StepAllocation, StepNeverAllocates) {
  const std::vector<Tier> tiers = available_tiers();
  ASSERT_FALSE(tiers.empty());
  for (Tier tier : tiers) {
    for (Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      auto model = vorne::VehicleModel::create(tier, vorne::VehicleParams{}, integrator);
      for (bool with_diagnostics : {false, true}) {
        vorne::VehicleState s;
        vorne::StepDiagnostics d;
        const long before = g_allocations.load();
        for (int k = 0; k < 2000; ++k) {
          const vorne::DriveInput u{0.3 * std::sin(0.01 * k), 4.0 * std::cos(0.003 * k)};
          model->step(s, u, 0.005, with_diagnostics ? &d : nullptr);
        }
        EXPECT_EQ(g_allocations.load() - before, 0)
            << to_string(tier) << " " << to_string(integrator) << " diagnostics "
            << with_diagnostics;
        EXPECT_TRUE(std::isfinite(s.pos.x)) << to_string(tier);
      }
    }
  }
}

TEST(StepAllocation, TheCounterSeesAllocations) {
  const long before = g_allocations.load();
  auto model = vorne::VehicleModel::create(Tier::L0_Kinematic, vorne::VehicleParams{});
  EXPECT_GT(g_allocations.load() - before, 0);
}

}  // namespace
