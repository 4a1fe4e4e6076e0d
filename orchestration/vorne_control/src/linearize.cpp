#include "vorne/control/linearize.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "vorne/math.hpp"

namespace vorne::control {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The relative step of a central difference: a little above cbrt(eps),
// where its truncation error (h^2) and rounding error (eps / h) balance for
// these models.
const double kRelativeStep = 3.0 * std::cbrt(std::numeric_limits<double>::epsilon());

// The angle difference a - b brought into [-pi, pi]: two headings after a
// few steps from the same start lie well within half a turn of each other.
double angle_difference(double a, double b) {
  double d = a - b;
  if (d > kPi) d -= kTwoPi;
  if (d < -kPi) d += kTwoPi;
  return d;
}

}  // namespace

NonFinite find_non_finite(Tier tier, const LinearPoints& points) {
  const std::size_t n = linear_state_size(tier);
  struct Array {
    const char* name;
    const double* data;
    std::size_t width;
  };
  const Array arrays[] = {{"x", points.x, n},
                          {"u", points.u, kInputSize},
                          {"wheel_speeds", points.wheel_speeds, kWheelSpeedSize}};
  // Point by point, so the first bad point is named whichever array holds it.
  for (std::size_t k = 0; k < points.count; ++k) {
    for (const Array& a : arrays) {
      if (a.data == nullptr) continue;
      for (std::size_t i = 0; i < a.width; ++i) {
        const double v = a.data[k * a.width + i];
        if (!std::isfinite(v)) return NonFinite{true, a.name, k, i, v};
      }
    }
  }
  return NonFinite{};
}

Linearizer::Linearizer(Tier tier, const VehicleParams& params, Integrator integrator, double dt,
                       unsigned steps, unsigned threads, const MathsBackend* maths) {
  if (!(dt > 0.0 && dt < HUGE_VAL)) {
    throw std::invalid_argument("dt must be positive and finite [s], got " + std::to_string(dt));
  }
  if (steps < 1 || steps > kMaxSteps) {
    throw std::invalid_argument("steps must be in [1, " + std::to_string(kMaxSteps) + "], got " +
                                std::to_string(steps));
  }
  if (threads < 1 || threads > kMaxThreads) {
    throw std::invalid_argument("threads must be in [1, " + std::to_string(kMaxThreads) +
                                "], got " + std::to_string(threads));
  }
  // Either throws the factory's reason.
  model_ = maths != nullptr ? maths->create(tier, params, integrator)
                            : VehicleModel::create(tier, params, integrator);
  n_ = linear_state_size(tier);
  if (n_ == 0)
    throw std::invalid_argument(std::string("no linear state for tier ") + to_string(tier));
  dt_ = dt;
  steps_ = steps;
  pose_ = pose_indices(tier);
  pool_ = std::make_unique<batch::WorkerPool>(threads);
}

Linearizer::~Linearizer() = default;

std::size_t Linearizer::steps_per_point() const {
  return static_cast<std::size_t>(steps_) * (2 * (n_ + kInputSize - 3) + 1);
}

void Linearizer::free_rolling(const double* x, double* wheel_speeds) const {
  // Each contact patch's forward speed over the radius: what the step reports
  // for a wheel that delivers no force.
  const VehicleParams& p = model_->params();
  const double half_track[kWheelCount] = {0.5 * p.track_front, -0.5 * p.track_front,
                                          0.5 * p.track_rear, -0.5 * p.track_rear};
  for (unsigned i = 0; i < kWheelCount; ++i) {
    wheel_speeds[i] = (x[0] - x[2] * half_track[i]) / p.wheel_radius;
  }
}

VehicleState Linearizer::start_state(const double* x, const double* wheel_speeds) const {
  VehicleState s{};
  from_linear(model_->tier(), x, &s);
  if (model_->tier() == Tier::L2_DoubleTrack) {
    for (unsigned i = 0; i < kWheelCount; ++i) s.omega_w[i] = wheel_speeds[i];
  }
  return s;
}

void Linearizer::advance(VehicleState* s, const DriveInput& u) const {
  for (unsigned k = 0; k < steps_; ++k) model_->step(*s, u, dt_, nullptr);
}

void Linearizer::run_point(const double* x, const double* u, const double* wheel_speeds, double* a,
                           double* b, double* x_next) const noexcept {
  const Tier tier = model_->tier();
  const std::size_t n = n_;
  const std::size_t ipx = pose_.x;
  const std::size_t ipy = pose_.y;
  const std::size_t iyaw = pose_.yaw;

  // Held for every difference: the wheel speeds are not part of the state.
  double held_wheels[kWheelSpeedSize] = {0.0, 0.0, 0.0, 0.0};
  if (tier == Tier::L2_DoubleTrack) {
    if (wheel_speeds == nullptr) {
      free_rolling(x, held_wheels);
    } else {
      for (std::size_t i = 0; i < kWheelSpeedSize; ++i) held_wheels[i] = wheel_speeds[i];
    }
  }
  wheel_speeds = held_wheels;

  // The point itself, where the car is.
  VehicleState s = start_state(x, wheel_speeds);
  advance(&s, DriveInput{u[0], u[1]});
  to_linear(tier, s, x_next);

  // The same point at the origin, heading along x.
  double xc[kMaxLinearState];
  for (std::size_t i = 0; i < n; ++i) xc[i] = x[i];
  xc[ipx] = 0.0;
  xc[ipy] = 0.0;
  xc[iyaw] = 0.0;
  const double cos_yaw = std::cos(x[iyaw]);
  const double sin_yaw = std::sin(x[iyaw]);
  double heading_change = 0.0;  // the turn over the steps, from the first pair
  bool first_pair = true;

  double plus[kMaxLinearState];
  double minus[kMaxLinearState];
  for (std::size_t j = 0; j < n + kInputSize; ++j) {
    if (j == ipx || j == ipy || j == iyaw) continue;
    const bool is_input = j >= n;
    double ux[kInputSize] = {u[0], u[1]};
    double* entry = is_input ? &ux[j - n] : &xc[j];
    const double value = *entry;
    const double h = kRelativeStep * std::fmax(std::fabs(value), 1.0);
    // The steps actually taken, so the quotient divides by what was added.
    const double up = value + h;
    const double down = value - h;
    const double span = up - down;

    *entry = up;
    VehicleState sp = start_state(xc, wheel_speeds);
    advance(&sp, DriveInput{ux[0], ux[1]});
    to_linear(tier, sp, plus);
    *entry = down;
    VehicleState sm = start_state(xc, wheel_speeds);
    advance(&sm, DriveInput{ux[0], ux[1]});
    to_linear(tier, sm, minus);
    *entry = value;

    if (first_pair) {
      heading_change = 0.5 * (plus[iyaw] + minus[iyaw]);
      first_pair = false;
    }
    double* column = is_input ? b + (j - n) : a + j;
    const std::size_t stride = is_input ? kInputSize : n;
    for (std::size_t i = 0; i < n; ++i) {
      const double diff = i == iyaw ? angle_difference(plus[i], minus[i]) : plus[i] - minus[i];
      column[i * stride] = diff / span;
    }
    // Turn the position rows from the origin's frame to the car's.
    const double dx = column[ipx * stride];
    const double dy = column[ipy * stride];
    column[ipx * stride] = cos_yaw * dx - sin_yaw * dy;
    column[ipy * stride] = sin_yaw * dx + cos_yaw * dy;
  }

  // The pose columns: positions carry over, the heading turns the displacement.
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + ipx] = i == ipx ? 1.0 : 0.0;
    a[i * n + ipy] = i == ipy ? 1.0 : 0.0;
    a[i * n + iyaw] = i == iyaw ? 1.0 : 0.0;
  }
  a[ipx * n + iyaw] = -(x_next[ipy] - x[ipy]);
  a[ipy * n + iyaw] = x_next[ipx] - x[ipx];

  // The heading continued across +-pi: the stored yaw plus the whole turns
  // that bring it nearest to the start heading plus the turn.
  const double turns = std::nearbyint(((x[iyaw] + heading_change) - x_next[iyaw]) / kTwoPi);
  if (turns != 0.0) x_next[iyaw] = x_next[iyaw] + turns * kTwoPi;
}

struct Linearizer::Job {
  const Linearizer* self;
  const LinearPoints* points;
  const LinearResults* out;
};

void Linearizer::run_part(void* context, unsigned part) {
  const Job& job = *static_cast<const Job*>(context);
  const Linearizer& self = *job.self;
  const std::size_t n = self.n_;
  const batch::ItemRange range = batch::partition(job.points->count, self.pool_->parts(), part);
  for (std::size_t k = range.begin; k < range.end; ++k) {
    const double* w = job.points->wheel_speeds != nullptr
                          ? job.points->wheel_speeds + k * kWheelSpeedSize
                          : nullptr;
    self.run_point(job.points->x + k * n, job.points->u + k * kInputSize, w, job.out->a + k * n * n,
                   job.out->b + k * n * kInputSize, job.out->x_next + k * n);
  }
}

void Linearizer::run(const LinearPoints& points, const LinearResults& out) const noexcept {
  if (points.count == 0) return;
  Job job{this, &points, &out};
  pool_->run(&Linearizer::run_part, &job);
}

}  // namespace vorne::control
