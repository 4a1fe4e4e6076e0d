#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "vorne/params.hpp"
#include "vorne/state.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::batch::testing {

// Random but plausible cars: parameter sets within a fifth of the defaults
// (each one valid), moving states and commands near the handling limit, so
// every tier takes its interesting branches.
class RandomCars {
 public:
  explicit RandomCars(unsigned seed) : rng_(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

  VehicleParams params() {
    for (;;) {
      VehicleParams p;
      for (double* field : {&p.mass, &p.izz, &p.lf, &p.lr, &p.c_alpha_f, &p.c_alpha_r, &p.mu_clip,
                            &p.accel_max, &p.steer_max, &p.h_cog, &p.wheel_radius, &p.c_kappa}) {
        *field *= uniform(0.8, 1.2);
      }
      if (validate(p) == nullptr) return p;
    }
  }

  VehicleState state() {
    VehicleState s;
    s.pos = Vec3{uniform(-50.0, 50.0), uniform(-50.0, 50.0), 0.0};
    s.yaw = uniform(-3.0, 3.0);
    s.vel_body = Vec3{uniform(0.2, 8.0), uniform(-0.3, 0.3), 0.0};
    s.rates.z = uniform(-2.0, 2.0);
    s.steer = uniform(-0.2, 0.2);
    for (double& w : s.omega_w) w = s.vel_body.x / 0.05 * uniform(0.95, 1.05);
    s.soc = uniform(0.3, 1.0);
    return s;
  }

  DriveInput input() { return DriveInput{uniform(-0.4, 0.4), uniform(-10.0, 8.0)}; }

  std::vector<VehicleParams> params(std::size_t n) {
    std::vector<VehicleParams> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(params());
    return v;
  }
  std::vector<VehicleState> states(std::size_t n) {
    std::vector<VehicleState> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(state());
    return v;
  }
  std::vector<DriveInput> inputs(std::size_t n) {
    std::vector<DriveInput> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(input());
    return v;
  }

 private:
  std::mt19937_64 rng_;
};

// Bit patterns, not values: NaN payloads and signed zeros count too.
inline bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

constexpr Tier kTiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack};
constexpr Integrator kIntegrators[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};

}  // namespace vorne::batch::testing
