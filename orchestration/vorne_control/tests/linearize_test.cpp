// The Jacobians predict the step: F(x + e) - F(x) - A e - B v is second order
// in the perturbation; x_next is the native step's own result; the results
// do not depend on the thread count; bad arguments are refused by name.
#include "vorne/control/linearize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_cars.hpp"
#include "support/bit_equal.hpp"

namespace vorne::control {
namespace {

using batch::testing::kIntegrators;
using batch::testing::kTiers;
using batch::testing::RandomCars;

// Shared by the Linearizer and step_vector, since their results are compared and must cover the
// same time.
constexpr double kDt = 0.01;

// Owns the operating points as flat arrays, one point after another: n state entries, two inputs
// and four wheel speeds each. The view only borrows the vectors, so it is valid while they live
// and are not resized.
struct Points {
  std::size_t n = 0;
  std::vector<double> x, u, w;
  LinearPoints view() const { return LinearPoints{u.size() / 2, x.data(), u.data(), w.data()}; }
};

// Moving states away from the model's kinks: forward, inside the tyres'
// linear range and the command bounds, mid charge.
Points smooth_points(Tier tier, RandomCars& r, std::size_t count) {
  Points p;
  p.n = linear_state_size(tier);
  for (std::size_t k = 0; k < count; ++k) {
    // The random state fills every field first; the lines below then narrow those that could reach
    // a kink.
    VehicleState s = r.state();
    s.vel_body.x = r.uniform(2.0, 8.0);
    s.vel_body.y = r.uniform(-0.05, 0.05);
    s.rates.z = r.uniform(-0.5, 0.5);
    s.pos = Vec3{r.uniform(-100.0, 100.0), r.uniform(-100.0, 100.0), 0.0};
    for (double& a : s.alpha_lag) a = r.uniform(-0.02, 0.02);
    s.steer_rate = r.uniform(-0.5, 0.5);
    s.steer = r.uniform(-0.05, 0.05);
    std::vector<double> x(p.n);
    to_linear(tier, s, x.data());
    p.x.insert(p.x.end(), x.begin(), x.end());
    p.u.push_back(r.uniform(-0.05, 0.05));
    p.u.push_back(r.uniform(-1.0, 1.0));
    // Stored for every tier, though run_point reads wheel speeds only for L2.
    p.w.insert(p.w.end(), s.omega_w.begin(), s.omega_w.end());
  }
  return p;
}

// Output storage sized before the run, because the Linearizer writes through raw pointers and
// allocates nothing here. Matrices are row-major, one block per point.
struct Results {
  std::vector<double> a, b, x_next;
  Results(std::size_t count, std::size_t n)
      : a(count * n * n), b(count * n * 2), x_next(count * n) {}
  LinearResults view() { return LinearResults{a.data(), b.data(), x_next.data()}; }
};

// One step of the model from the operating point, as the vector.
std::vector<double> step_vector(const Linearizer& lin, const double* x, const double* u,
                                const double* w) {
  const Tier tier = lin.tier();
  VehicleState s{};
  from_linear(tier, x, &s);
  // The wheel speeds are not part of the vector, so they are set by hand after unpacking.
  for (unsigned i = 0; i < kWheelCount; ++i) s.omega_w[i] = w[i];
  // Repeats the step count the Linearizer was built with, so the result matches its x_next over
  // several steps as well.
  for (unsigned k = 0; k < lin.steps(); ++k)
    lin.model().step(s, DriveInput{u[0], u[1]}, kDt, nullptr);
  std::vector<double> out(linear_state_size(tier));
  to_linear(tier, s, out.data());
  return out;
}

TEST(Linearize, JacobiansPredictTheStepToSecondOrder) {
  RandomCars r(11);
  for (Tier tier : kTiers) {
    for (Integrator integ : kIntegrators) {
      for (unsigned steps : {1u, 4u}) {
        const Linearizer lin(tier, r.params(), integ, kDt, steps);
        const std::size_t n = lin.state_size();
        const PoseIndices pose = pose_indices(tier);
        const Points p = smooth_points(tier, r, 20);
        Results res(20, n);
        lin.run(p.view(), res.view());
        for (std::size_t k = 0; k < 20; ++k) {
          const double* x = &p.x[k * n];
          const double* u = &p.u[k * 2];
          const double* w = &p.w[k * 4];
          const std::vector<double> base = step_vector(lin, x, u, w);
          // One direction, at two sizes.
          std::vector<double> dir(n + 2);
          // One random direction over the n state entries followed by the two inputs, so a single
          // comparison exercises all columns of A and B.
          for (double& d : dir) d = r.uniform(-1.0, 1.0);
          // The largest miss over all state entries, kept separately for each perturbation size.
          double miss_at[2] = {0.0, 0.0};
          for (int size = 0; size < 2; ++size) {
            const double eps = size == 0 ? 1e-4 : 2e-4;
            std::vector<double> xe(x, x + n);
            for (std::size_t i = 0; i < n; ++i) xe[i] += eps * dir[i];
            const double ue[2] = {u[0] + eps * dir[n], u[1] + eps * dir[n + 1]};
            // The wheel speeds stay unperturbed, just as run_point holds them for every
            // difference.
            const std::vector<double> moved = step_vector(lin, xe.data(), ue, w);
            for (std::size_t i = 0; i < n; ++i) {
              // Builds F(x) + A e + B v for one entry. Entry (i, j) of point k lies at (k * n + i)
              // * n + j: with n = 6, k = 2, i = 1 and j = 3 that is 81.
              double predicted = base[i];
              for (std::size_t j = 0; j < n; ++j)
                predicted += res.a[(k * n + i) * n + j] * eps * dir[j];
              for (std::size_t j = 0; j < 2; ++j)
                predicted += res.b[(k * n + i) * 2 + j] * eps * dir[n + j];
              double miss = moved[i] - predicted;
              // The two headings may be stored on opposite sides of +-pi; the remainder drops the
              // whole turn between them.
              if (i == pose.yaw) miss = std::remainder(miss, 2.0 * M_PI);
              miss_at[size] = std::max(miss_at[size], std::fabs(miss));
            }
          }
          const double worst_first = miss_at[0];
          const double worst_second = miss_at[1];
          // Second order: doubling the perturbation quadruples the miss (a
          // wrong entry would leave a first-order miss that only doubles).
          const std::string where = std::string(to_string(tier)) + " " + to_string(integ) +
                                    " steps " + std::to_string(steps) + " point " +
                                    std::to_string(k);
          EXPECT_LT(worst_first, 1e-5) << where;
          // A miss of c * eps^2 grows by exactly 4; the band from 3.5 to 4.5 leaves room for
          // higher-order terms and rounding.
          EXPECT_GT(worst_second, 3.5 * worst_first) << where;
          EXPECT_LT(worst_second, 4.5 * worst_first) << where;
        }
      }
    }
  }
}

TEST(Linearize, NextStateIsTheStepsOwnResultWithTheHeadingContinued) {
  RandomCars r(5);
  for (Tier tier : kTiers) {
    const Linearizer lin(tier, VehicleParams{}, Integrator::kRK4, kDt);
    const std::size_t n = lin.state_size();
    const PoseIndices pose = pose_indices(tier);
    // The first heading stays far from the wrap; the other two start about 2.7e-6 rad short of it
    // on either side. At 2 rad/s a step of 0.01 s turns the car by about 0.02 rad, well past the
    // boundary.
    for (double yaw : {0.3, 3.14159, -3.14159}) {
      Points p = smooth_points(tier, r, 1);
      p.x[pose.yaw] = yaw;
      // Turning hard enough to cross +-pi within the step.
      if (tier != Tier::L0_Kinematic) p.x[2] = yaw > 0 ? 2.0 : -2.0;
      // L0 has no yaw rate in its vector, where entry 2 is a position, so there the turn comes
      // from the input alone.
      p.u[0] = yaw > 0 ? 0.3 : -0.3;
      Results res(1, n);
      lin.run(p.view(), res.view());
      const std::vector<double> want = step_vector(lin, p.x.data(), p.u.data(), p.w.data());
      for (std::size_t i = 0; i < n; ++i) {
        // The heading is checked apart, since run_point may add whole turns to it.
        if (i == pose.yaw) continue;
        EXPECT_SAME_BITS(res.x_next[i], want[i])
            << to_string(tier) << " " << linear_state_name(tier, i);
      }
      // Continued: near the start heading, and the stored yaw up to whole turns.
      EXPECT_LT(std::fabs(res.x_next[pose.yaw] - yaw), 0.2);
      // A tolerance is needed because adding a multiple of two pi rounds the stored heading.
      EXPECT_NEAR(std::remainder(res.x_next[pose.yaw] - want[pose.yaw], 2.0 * M_PI), 0.0, 1e-12);
      // Without a crossing no turn is added, so the heading must keep the step's exact bits.
      if (yaw == 0.3) {
        EXPECT_SAME_BITS(res.x_next[pose.yaw], want[pose.yaw]);
      }
    }
  }
}

TEST(Linearize, ResultsDoNotDependOnTheThreadCount) {
  RandomCars r(3);
  for (Tier tier : kTiers) {
    const VehicleParams params = r.params();
    // With 37 points the work cannot split evenly over three parts, so uneven ranges are covered
    // too.
    const Points p = smooth_points(tier, r, 37);
    const std::size_t n = linear_state_size(tier);
    Results one(37, n);
    Results three(37, n);
    Linearizer(tier, params, Integrator::kRK4, kDt, 1, 1).run(p.view(), one.view());
    Linearizer(tier, params, Integrator::kRK4, kDt, 1, 3).run(p.view(), three.view());
    // Exact bits are a fair demand: each point is computed on its own from the shared inputs and
    // written to its own slots, so the split changes no order of arithmetic.
    for (std::size_t i = 0; i < one.a.size(); ++i) EXPECT_SAME_BITS(three.a[i], one.a[i]);
    for (std::size_t i = 0; i < one.b.size(); ++i) EXPECT_SAME_BITS(three.b[i], one.b[i]);
    for (std::size_t i = 0; i < one.x_next.size(); ++i)
      EXPECT_SAME_BITS(three.x_next[i], one.x_next[i]);
  }
}

TEST(Linearize, FreeRollingIsTheDefaultWheelSpeed) {
  RandomCars r(9);
  const Linearizer lin(Tier::L2_DoubleTrack, VehicleParams{}, Integrator::kRK4, kDt);
  Points p = smooth_points(Tier::L2_DoubleTrack, r, 1);
  const double vx = p.x[0];
  const double yaw_rate = p.x[2];
  // The rear track and a radius of 0.05 serve all four wheels, so the expected values hold only
  // while the default parameters have equal tracks and that radius.
  const double half = 0.5 * VehicleParams{}.track_rear;
  // A left turn slows the wheels on the positive side: at 4 m/s, 0.5 rad/s and a half track of 0.1
  // m they roll at 79 rad/s, the others at 81.
  p.w = {(vx - yaw_rate * half) / 0.05, (vx + yaw_rate * half) / 0.05,
         (vx - yaw_rate * half) / 0.05, (vx + yaw_rate * half) / 0.05};
  Results given(1, 13);
  Results defaulted(1, 13);
  lin.run(p.view(), given.view());
  LinearPoints none = p.view();
  // A null pointer is what makes run_point compute the free-rolling speeds itself.
  none.wheel_speeds = nullptr;
  lin.run(none, defaulted.view());
  EXPECT_EQ(given.a, defaulted.a);
  EXPECT_EQ(given.x_next, defaulted.x_next);
}

TEST(Linearize, RefusesBadArgumentsByName) {
  struct Case {
    double dt;
    unsigned steps;
    unsigned threads;
    const char* says;
  };
  // Each case spoils one argument and leaves the rest valid, so the message can come from that
  // check alone. NaN is caught because the constructor negates a comparison that NaN fails.
  const Case cases[] = {{0.0, 1, 1, "dt must be positive"},
                        {NAN, 1, 1, "dt must be positive"},
                        {0.01, 0, 1, "steps must be in"},
                        {0.01, 1, 0, "threads must be in"}};
  for (const Case& c : cases) {
    try {
      const Linearizer lin(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4, c.dt, c.steps,
                           c.threads);
      // Reached only if construction succeeds; an exception of another type escapes the handler
      // and fails the test as well.
      ADD_FAILURE() << c.says;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  VehicleParams bad;
  bad.mass = -1.0;
  // The mass is refused by the model factory, whose exception passes through the constructor.
  EXPECT_THROW(Linearizer(Tier::L1_Bicycle, bad, Integrator::kRK4, kDt), std::invalid_argument);
  EXPECT_THROW(Linearizer(Tier::L3_Extended, VehicleParams{}, Integrator::kRK4, kDt),
               std::invalid_argument);
}

TEST(Linearize, FindsTheFirstNonFiniteEntry) {
  RandomCars r(1);
  Points p = smooth_points(Tier::L2_DoubleTrack, r, 4);
  EXPECT_FALSE(find_non_finite(Tier::L2_DoubleTrack, p.view()).found);
  // Planted so that scan order decides: points 2 and 3 are both bad, and point 2 is bad in two
  // arrays. The search goes point by point and looks at x before the wheel speeds, so x entry 5 of
  // point 2 must be reported.
  p.w[2 * 4 + 3] = INFINITY;
  p.u[3 * 2 + 0] = NAN;
  p.x[2 * 13 + 5] = NAN;
  const NonFinite bad = find_non_finite(Tier::L2_DoubleTrack, p.view());
  ASSERT_TRUE(bad.found);
  EXPECT_STREQ(bad.array, "x");
  EXPECT_EQ(bad.point, 2u);
  EXPECT_EQ(bad.entry, 5u);
}

}  // namespace
}  // namespace vorne::control
