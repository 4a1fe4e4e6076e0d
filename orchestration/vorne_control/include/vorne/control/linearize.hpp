#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vorne/batch/worker_pool.hpp"
#include "vorne/control/linear_state.hpp"
#include "vorne/integrator.hpp"
#include "vorne/maths_backend.hpp"
#include "vorne/params.hpp"
#include "vorne/vehicle_model.hpp"

namespace vorne::control {

// Operating points, row-major: point k is x[k * n ...], u[k * 2 ...] and,
// for L2, wheel_speeds[k * 4 ...] (n = linear_state_size(tier)).
struct LinearPoints {
  std::size_t count = 0;
  const double* x = nullptr;             // count x n, the tier's integrated state
  const double* u = nullptr;             // count x 2, steer_cmd [rad], accel_cmd [m/s^2]
  const double* wheel_speeds = nullptr;  // count x 4 [rad/s]; null: free rolling (L2 only)
};

// Where the results go, row-major.
struct LinearResults {
  double* a = nullptr;       // count x n x n, d x_next / d x
  double* b = nullptr;       // count x n x 2, d x_next / d u
  double* x_next = nullptr;  // count x n, the state after the steps
};

// The first entry of an operating point that is not finite.
struct NonFinite {
  bool found = false;
  const char* array = "";  // "x", "u" or "wheel_speeds"
  std::size_t point = 0;
  std::size_t entry = 0;
  double value = 0.0;
};
NonFinite find_non_finite(Tier tier, const LinearPoints& points);

// Discrete-time Jacobians of `steps` steps of one tier with the input held:
// x_next = F(x, u) with A = dF/dx and B = dF/du, by central differences of
// the native step.
//
// Each entry gets its own step, h = 3 cbrt(eps) max(|value|, 1): for these
// models the truncation error (h^2) and the rounding of the state's last bit
// (eps |x| / h) balance a little above cbrt(eps). The quotient divides by the
// step actually taken. At smooth points an entry is then off by about 1e-10
// of the largest entry in its row. Where the step is not smooth
// (a clamp, a friction limit, the speed floor) the difference is the mean of
// the two one-sided slopes.
//
// The pose is not differenced. Positions enter no force, and the heading
// only turns the position rates, so the differences are taken with the car
// at the origin heading along x and their position rows are turned back by
// the heading; the pose columns follow exactly (dp/dp = I, dp/dyaw = J (p' -
// p)). The rounding of large coordinates then never enters a difference,
// and a point costs 2 (n + 2 - 3) + 1 steps (25 at L2, 11 at L1).
//
// x_next is the native step's own result at the point; its heading is the
// integrated one, continued across +-pi instead of wrapped (it equals the
// stored yaw whenever the step did not wrap).
//
// The wheel speeds L2's ESC reads from the previous step are held at the
// given values (free rolling, omega = contact patch vx / wheel_radius, when
// none are given); over several steps they evolve as the steps report them.
//
// run() allocates nothing and never throws. With threads > 1 the points are
// split into contiguous runs; every point's result is the same whatever the
// thread count.
class Linearizer {
 public:
  // Throws std::invalid_argument naming what is refused: the tier or the
  // parameters (the model factory's reason), dt not positive and finite,
  // steps or threads out of range.
  // maths is where the model's transcendentals come from: the C maths library
  // when null, else a static backend (it outlives the linearizer).
  Linearizer(Tier tier, const VehicleParams& params, Integrator integrator, double dt,
             unsigned steps = 1, unsigned threads = 1, const MathsBackend* maths = nullptr);
  ~Linearizer();
  Linearizer(const Linearizer&) = delete;
  Linearizer& operator=(const Linearizer&) = delete;

  static constexpr unsigned kMaxSteps = 1000;
  static constexpr unsigned kMaxThreads = 256;

  Tier tier() const { return model_->tier(); }
  std::size_t state_size() const { return n_; }
  double dt() const { return dt_; }
  unsigned steps() const { return steps_; }
  unsigned threads() const { return pool_->parts(); }
  const VehicleModel& model() const { return *model_; }

  // Native steps one point costs.
  std::size_t steps_per_point() const;

  // Fills every result of every point. Non-finite points give non-finite
  // results; callers check with find_non_finite first.
  void run(const LinearPoints& points, const LinearResults& out) const noexcept;

  // One point, on the calling thread.
  void run_point(const double* x, const double* u, const double* wheel_speeds, double* a, double* b,
                 double* x_next) const noexcept;

 private:
  struct Job;
  static void run_part(void* context, unsigned part);
  void free_rolling(const double* x, double* wheel_speeds) const;
  VehicleState start_state(const double* x, const double* wheel_speeds) const;
  void advance(VehicleState* s, const DriveInput& u) const;

  std::unique_ptr<VehicleModel> model_;
  std::size_t n_ = 0;
  double dt_ = 0.0;
  unsigned steps_ = 1;
  PoseIndices pose_{};
  std::unique_ptr<batch::WorkerPool> pool_;
};

}  // namespace vorne::control
