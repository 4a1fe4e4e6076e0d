// The range sensor. A beam's reading is the minimum, over every edge segment
// and every other car's footprint edge, of one ray-segment formula. Instead of
// trying every segment, a scan walks the edge tree nearest box first and tries
// a segment only with the beams whose directions fall within the angle it
// subtends from the sensor (widened by far more than the angles' error), and
// skips a box once every beam that could reach it has hit something nearer.
// Beams outside a segment's angle cannot pass the formula's test, so the
// minimum is the same bits as trying everything.
#include "vorne/race/range_sensor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fast_angle.hpp"
#include "vorne/race/parallel.hpp"
#include "vorne/race/placement.hpp"
#include "vorne/race/segment_tree.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::race {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Widening of every angular interval [rad]: ten times the error of the angles.
constexpr double kAngleMargin = 10.0 * internal::kFastAtan2Error;
// A segment that subtends more than this is (nearly) under the sensor: it is
// tried with every beam.
constexpr double kWideSpan = kPi - 0.01;
// Distances are compared with this relative margin above their rounding.
constexpr double kRelativeMargin = 1e-7;

std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

class CarScan {
 public:
  CarScan(const Track& tr, const RangeSensor& sensor, double x, double y, double yaw, double* best)
      : tr_(tr), sensor_(sensor), best_(best), beams_(sensor.config.beams) {
    c_ = std::cos(yaw);
    s_ = std::sin(yaw);
    const RangeSensorConfig& cfg = sensor.config;
    ox_ = x + cfg.mount_x * c_ - cfg.mount_y * s_;
    oy_ = y + cfg.mount_x * s_ + cfg.mount_y * c_;
    u0x_ = c_ * sensor.beam_cos[0] - s_ * sensor.beam_sin[0];
    u0y_ = s_ * sensor.beam_cos[0] + c_ * sensor.beam_sin[0];
    range_ = cfg.max_range;
    margin_ = kRelativeMargin * (std::fabs(ox_) + std::fabs(oy_) + tr.scale + range_);
    reach2_ = (range_ + margin_) * (range_ + margin_);
    std::fill(best_, best_ + beams_, range_);
  }

  void see_car(const double* corners) {
    Box box{corners[0], corners[1], corners[0], corners[1]};
    for (std::size_t c = 0; c < kCorners; ++c) {
      if (!(std::isfinite(corners[2 * c]) && std::isfinite(corners[2 * c + 1]))) return;
      box.min_x = std::min(box.min_x, corners[2 * c]);
      box.max_x = std::max(box.max_x, corners[2 * c]);
      box.min_y = std::min(box.min_y, corners[2 * c + 1]);
      box.max_y = std::max(box.max_y, corners[2 * c + 1]);
    }
    if (box_distance2(box, ox_, oy_) > reach2_) return;
    double alpha[kCorners + 1];
    bool at_origin = false;
    for (std::size_t c = 0; c <= kCorners; ++c) {
      const std::size_t i = c % kCorners;
      alpha[c] = angle_of(corners[2 * i], corners[2 * i + 1], at_origin);
    }
    for (std::size_t c = 0; c < kCorners; ++c) {
      const std::size_t next = (c + 1) % kCorners;
      const double ax = corners[2 * c];
      const double ay = corners[2 * c + 1];
      const double ex = corners[2 * next] - ax;
      const double ey = corners[2 * next + 1] - ay;
      try_segment(ax, ay, ex, ey, alpha[c], alpha[c + 1], at_origin);
    }
  }

  void see_edges() {
    const auto& nodes = tr_.edge_index.nodes;
    if (nodes.empty()) return;
    std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const SegmentTreeNode& node = nodes[stack[--top]];
      const double d2 = box_distance2(node.box, ox_, oy_);
      if (d2 > reach2_ || hidden(node.box, d2)) continue;
      if (node.left == 0) {
        see_leaf(node);
        continue;
      }
      const double dl = box_distance2(nodes[node.left].box, ox_, oy_);
      const double dr = box_distance2(nodes[node.right].box, ox_, oy_);
      if (dl <= dr) {
        stack[top++] = node.right;
        stack[top++] = node.left;
      } else {
        stack[top++] = node.left;
        stack[top++] = node.right;
      }
    }
  }

  // Dropout and noise, from the car's stream for this scan.
  void add_noise(std::uint64_t seed, std::uint64_t scan_index) {
    const RangeSensorConfig& cfg = sensor_.config;
    sim::Rng rng(sim::derive_seed(seed, scan_index));
    for (std::size_t k = 0; k < beams_; ++k) {
      const double u = rng.uniform();
      const double z = rng.normal();
      if (!(best_[k] < range_)) continue;  // nothing within range: no return to disturb
      if (u < cfg.dropout) {
        best_[k] = range_;
        continue;
      }
      const double noisy = best_[k] + cfg.noise_std * z;
      best_[k] = std::min(std::max(noisy, 0.0), range_);
    }
  }

 private:
  // Angle of a point from beam 0's direction, in [0, 2 pi); flags a point at
  // the sensor, whose angle means nothing.
  double angle_of(double px, double py, bool& at_origin) const {
    const double vx = px - ox_;
    const double vy = py - oy_;
    if (vx == 0.0 && vy == 0.0) at_origin = true;
    const double phi = internal::fast_atan2(u0x_ * vy - u0y_ * vx, u0x_ * vx + u0y_ * vy);
    return phi < 0.0 ? phi + kTwoPi : phi;
  }

  // The formula: the beam from the sensor along beam k's direction against
  // the segment from (ax, ay) along (ex, ey).
  void try_beam(std::size_t k, double ax, double ay, double ex, double ey) {
    const double ux = c_ * sensor_.beam_cos[k] - s_ * sensor_.beam_sin[k];
    const double uy = s_ * sensor_.beam_cos[k] + c_ * sensor_.beam_sin[k];
    const double rx = ax - ox_;
    const double ry = ay - oy_;
    const double denom = ux * ey - uy * ex;
    const double t = (rx * ey - ry * ex) / denom;
    const double w = (rx * uy - ry * ux) / denom;
    if (denom != 0.0 && t >= 0.0 && w >= 0.0 && w <= 1.0 && t < best_[k]) best_[k] = t;
  }

  // Calls f(k) for every beam whose angle from beam 0 lies in [lo, hi] widened
  // by the margin (lo <= hi, both within a turn of [0, 2 pi)), each once.
  template <class F>
  void each_beam(double lo, double hi, F&& f) const {
    lo -= kAngleMargin;
    hi += kAngleMargin;
    if (hi - lo >= kTwoPi) {
      for (std::size_t k = 0; k < beams_; ++k) f(k);
      return;
    }
    const double turns = std::floor(lo / kTwoPi);
    lo -= turns * kTwoPi;
    hi -= turns * kTwoPi;
    const double step = sensor_.spacing;
    const double last_beam = static_cast<double>(beams_ - 1);
    const double first = std::ceil(lo / step);  // lo >= 0, so first >= 0
    const double last = std::min(std::floor(hi / step), last_beam);
    if (first <= last) {
      const auto end = static_cast<std::size_t>(last) + 1;
      for (auto k = static_cast<std::size_t>(first); k < end; ++k) f(k);
    }
    if (hi >= kTwoPi) {
      // The part past a full turn starts again at beam 0.
      const double wrapped = std::min({std::floor((hi - kTwoPi) / step), first - 1.0, last_beam});
      if (wrapped >= 0.0) {
        const auto end = static_cast<std::size_t>(wrapped) + 1;
        for (std::size_t k = 0; k < end; ++k) f(k);
      }
    }
  }

  void try_segment(double ax, double ay, double ex, double ey, double alpha_a, double alpha_b,
                   bool at_origin) {
    double span = alpha_b - alpha_a;
    if (span > kPi) span -= kTwoPi;
    if (span < -kPi) span += kTwoPi;
    if (at_origin || std::fabs(span) > kWideSpan) {
      for (std::size_t k = 0; k < beams_; ++k) try_beam(k, ax, ay, ex, ey);
      return;
    }
    const double lo = span >= 0.0 ? alpha_a : alpha_b;
    each_beam(lo, lo + std::fabs(span), [&](std::size_t k) { try_beam(k, ax, ay, ex, ey); });
  }

  void see_leaf(const SegmentTreeNode& node) {
    std::array<double, SegmentTree::kLeafSize + 1> alpha{};
    bool at_origin = false;
    const std::size_t count = node.end - node.begin;
    for (std::size_t i = 0; i < count; ++i) {
      alpha[i] = angle_of(tr_.edge_ax[node.begin + i], tr_.edge_ay[node.begin + i], at_origin);
    }
    alpha[count] = angle_of(tr_.edge_bx[node.end - 1], tr_.edge_by[node.end - 1], at_origin);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t j = node.begin + i;
      // One flag for the leaf: a point at the sensor makes all its segments wide.
      try_segment(tr_.edge_ax[j], tr_.edge_ay[j], tr_.edge_ex[j], tr_.edge_ey[j], alpha[i],
                  alpha[i + 1], at_origin);
    }
  }

  // Whether every beam that could reach the box has already hit something
  // nearer than the box. d2 is the squared distance to the box.
  bool hidden(const Box& box, double d2) const {
    const double near = std::sqrt(d2) - margin_;
    if (near <= 0.0) return false;
    // The box subtends less than half a turn from outside: its corners'
    // angles around the angle of its centre bound it.
    bool at_origin = false;
    const double centre =
        angle_of(0.5 * box.min_x + 0.5 * box.max_x, 0.5 * box.min_y + 0.5 * box.max_y, at_origin);
    double lo = 0.0;
    double hi = 0.0;
    const double xs[2] = {box.min_x, box.max_x};
    const double ys[2] = {box.min_y, box.max_y};
    for (const double px : xs) {
      for (const double py : ys) {
        double delta = angle_of(px, py, at_origin) - centre;
        if (delta > kPi) delta -= kTwoPi;
        if (delta < -kPi) delta += kTwoPi;
        lo = std::min(lo, delta);
        hi = std::max(hi, delta);
      }
    }
    if (at_origin || hi - lo > kWideSpan) return false;
    bool all_nearer = true;
    each_beam(centre + lo, centre + hi,
              [&](std::size_t k) { all_nearer = all_nearer && best_[k] < near; });
    return all_nearer;
  }

  const Track& tr_;
  const RangeSensor& sensor_;
  double* best_;
  std::size_t beams_;
  double c_ = 0.0;
  double s_ = 0.0;
  double ox_ = 0.0;
  double oy_ = 0.0;
  double u0x_ = 0.0;
  double u0y_ = 0.0;
  double range_ = 0.0;
  double margin_ = 0.0;
  double reach2_ = 0.0;
};

void check_config(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument(what);
}

}  // namespace

RangeSensor make_range_sensor(const RangeSensorConfig& config) {
  const RangeSensorConfig& c = config;
  check_config(std::isfinite(c.mount_x) && std::isfinite(c.mount_y) && std::isfinite(c.mount_yaw),
               "mount_x, mount_y and mount_yaw must be finite, got (" + number(c.mount_x) + ", " +
                   number(c.mount_y) + ", " + number(c.mount_yaw) + ")");
  check_config(c.beams >= 1, "beams must be at least 1, got " + std::to_string(c.beams));
  check_config(c.fov > 0.0 && c.fov <= kTwoPi, "fov must be in (0, 2 pi], got " + number(c.fov));
  check_config(c.max_range > 0.0 && std::isfinite(c.max_range),
               "max_range must be positive and finite, got " + number(c.max_range));
  check_config(c.noise_std >= 0.0 && std::isfinite(c.noise_std),
               "noise_std must be zero or more and finite, got " + number(c.noise_std));
  check_config(c.dropout >= 0.0 && c.dropout <= 1.0,
               "dropout must be in [0, 1], got " + number(c.dropout));
  RangeSensor sensor;
  sensor.config = config;
  const std::size_t n = config.beams;
  std::vector<double> offset(n, 0.0);
  if (n == 1) {
    sensor.spacing = kTwoPi;
  } else {
    // A full turn spaces the beams evenly around it; a fan puts beams on both ends.
    const bool closed = config.fov >= kTwoPi;
    sensor.spacing = config.fov / static_cast<double>(closed ? n : n - 1);
    for (std::size_t k = 0; k < n; ++k) {
      offset[k] = -0.5 * config.fov + static_cast<double>(k) * sensor.spacing;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double a = config.mount_yaw + offset[k];
    sensor.angle.push_back(a);
    sensor.beam_cos.push_back(std::cos(a));
    sensor.beam_sin.push_back(std::sin(a));
  }
  return sensor;
}

void scan(const Track& track, const RangeSensor& sensor, const ScanCars& cars, double* ranges,
          batch::WorkerPool* pool) {
  const std::size_t beams = sensor.config.beams;
  const bool noisy = sensor.config.noise_std > 0.0 || sensor.config.dropout > 0.0;
  // Cars grouped: order lists the cars by (group, index); group_end[k] is where
  // car k's group ends in it and group_begin[k] where it begins.
  std::vector<std::size_t> order;
  std::vector<std::size_t> group_begin;
  std::vector<std::size_t> group_end;
  if (cars.corners != nullptr) {
    order.resize(cars.count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    group_begin.assign(cars.count, 0);
    group_end.assign(cars.count, cars.count);
    if (cars.group != nullptr) {
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return cars.group[a] < cars.group[b]; });
      for (std::size_t i = 0; i < cars.count;) {
        std::size_t j = i;
        while (j < cars.count && cars.group[order[j]] == cars.group[order[i]]) ++j;
        for (std::size_t m = i; m < j; ++m) {
          group_begin[order[m]] = i;
          group_end[order[m]] = j;
        }
        i = j;
      }
    }
  }
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      double* row = ranges + k * beams;
      if (!(std::isfinite(cars.x[k]) && std::isfinite(cars.y[k]) && std::isfinite(cars.yaw[k]))) {
        std::fill(row, row + beams, kNaN);
        continue;
      }
      CarScan car(track, sensor, cars.x[k], cars.y[k], cars.yaw[k], row);
      if (cars.corners != nullptr) {
        for (std::size_t m = group_begin[k]; m < group_end[k]; ++m) {
          if (order[m] != k) car.see_car(cars.corners + 8 * order[m]);
        }
      }
      car.see_edges();
      if (noisy) car.add_noise(cars.seed[k], cars.scan_index[k]);
    }
  };
  for_each_run(pool, cars.count, run);
}

}  // namespace vorne::race
