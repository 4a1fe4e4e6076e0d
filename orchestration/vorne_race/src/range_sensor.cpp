// The range sensor. A beam's reading is the minimum, over every edge segment
// and every other car's footprint edge, of one ray-segment formula. Instead of
// trying every segment with every beam, a scan takes the edge segments of the
// tree's leaves within range and tries each only with the beams whose
// directions fall within the angle it subtends from the sensor: the angles are
// measured in bins of a pseudo-angle (one division a point), and a segment's
// bins are widened by a whole bin on each side. A beam a bin or more outside a
// segment's angle cannot pass the formula's test, so the minimum is the same
// bits as trying everything. The loops over a segment's beams and over a
// chunk's points run several lanes at a time on the machine's widest vector
// set (scan_kernels.hpp), each lane the same IEEE operations as one at a time.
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

#include "scan_kernels.hpp"
#include "vorne/car_lanes.hpp"
#include "vorne/race/placement.hpp"
#include "vorne/race/segment_tree.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::race {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Distances are compared with this relative margin above their rounding.
constexpr double kRelativeMargin = 1e-7;
// Bins per beam at least, and at least this many bins in all.
constexpr std::size_t kBinsPerBeam = 8;
constexpr std::size_t kMinBins = 4096;

std::string number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return s.str();
}

// A pseudo-angle of the direction (px, py) in [0, 4): a quarter turn per
// unit, increasing with atan2(py, px) taken in [0, 2 pi); (-px, -py) is 2
// further round. One division, and arithmetic in place of branches so that
// loops over points vectorise; 0 for (0, 0), which callers tell apart.
inline double pseudo_angle(double px, double py) {
  const double ax = std::fabs(px);
  const double ay = std::fabs(py);
  const double r = ay / (ax + ay + 1e-300);
  const double right = px >= 0.0 ? 1.0 : 0.0;
  const double up = py >= 0.0 ? 1.0 : 0.0;
  // Quadrants counter-clockwise from (+, +): r, 2 - r, 2 + r, 4 - r.
  const double base = 2.0 - 2.0 * right + 4.0 * right * (1.0 - up);
  const double sign = 2.0 * (right * up + (1.0 - right) * (1.0 - up)) - 1.0;
  return base + sign * r;
}

// The scan's inner loop on the baseline instruction set: branch-free, so that
// the compiler can vectorise it too.
void try_beams_portable(const double* ux, const double* uy, double* best, std::size_t first,
                        std::size_t end, const scan_kernels::Segment& seg) {
  for (std::size_t k = first; k < end; ++k) {
    const double denom = ux[k] * seg.ey - uy[k] * seg.ex;
    const double t = seg.t_num / denom;
    const double w = (seg.rx * uy[k] - seg.ry * ux[k]) / denom;
    const bool hit = (denom != 0.0) & (t >= 0.0) & (w >= 0.0) & (w <= 1.0) & (t < best[k]);
    best[k] = hit ? t : best[k];
  }
}

void directions_portable(const double* beam_cos, const double* beam_sin, std::size_t beams,
                         double c, double s, double* ux, double* uy) {
  for (std::size_t k = 0; k < beams; ++k) {
    ux[k] = c * beam_cos[k] - s * beam_sin[k];
    uy[k] = s * beam_cos[k] + c * beam_sin[k];
  }
}

// The scan's loops over beams and points for one instruction set. Where aims
// or keep is null, CarScan's own loop runs, inlined.
struct BeamLoops {
  scan_kernels::Directions directions;
  scan_kernels::TryBeams try_beams;
  scan_kernels::Aims aims;
  scan_kernels::Keep keep;
  scan_kernels::LeavesWithin leaves_within;
};

BeamLoops beam_loops(LaneKernel kernel) {
#if defined(VORNE_SCAN_KERNELS_X86)
  if (lane_kernel_available(kernel)) {
    switch (kernel) {
      case LaneKernel::kAvx512:
        return {&scan_kernels::directions_avx512, &scan_kernels::try_beams_avx512,
                &scan_kernels::aims_avx512, &scan_kernels::keep_avx512,
                &scan_kernels::leaves_within_avx512};
      case LaneKernel::kAvx2:
        return {&scan_kernels::directions_avx2, &scan_kernels::try_beams_avx2,
                &scan_kernels::aims_avx2, nullptr, nullptr};
      case LaneKernel::kPortable:
        break;
    }
  }
#else
  (void)kernel;
#endif
  return {&directions_portable, &try_beams_portable, nullptr, nullptr, nullptr};
}

// The edge tree's leaves for a pass over all of them: their boxes and nodes,
// in segment order, and room for the positions of those a car finds in range.
struct Leaves {
  scan_kernels::LeafBoxes boxes;
  const std::uint32_t* node;
  std::uint32_t* found;
};

// Leaves at most, for which a pass over all of them beats the walk of the tree:
// a vector's width of boxes costs about what a node of the walk does.
constexpr std::size_t kMostLeavesForPass = 1024;
// Cars at least, for which the pass pays for listing the leaves once a call.
constexpr std::size_t kFewestCarsForPass = 8;

class CarScan {
 public:
  // `dirs` has room for 2 * beams numbers: the beams' directions in the world.
  CarScan(const Track& tr, const RangeSensor& sensor, const BeamLoops& loops, double x, double y,
          double yaw, double* dirs, double* best)
      : tr_(tr),
        sensor_(sensor),
        try_beams_(loops.try_beams),
        aims_(loops.aims),
        keep_(loops.keep),
        leaves_within_(loops.leaves_within),
        best_(best),
        ux_(dirs),
        uy_(dirs + sensor.config.beams),
        beams_(sensor.config.beams),
        bins_(static_cast<std::int32_t>(sensor.bins)),
        // A pseudo-angle span within 0.01 of half a turn: the segment is (nearly)
        // under the sensor and every beam tries it.
        wide_gap_(static_cast<std::int32_t>(sensor.bins / 400)) {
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
    // Each beam's direction once per car rather than once per segment tried.
    loops.directions(sensor.beam_cos.data(), sensor.beam_sin.data(), beams_, c_, s_, ux_, uy_);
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
    const double d2 = box_distance2(box, ox_, oy_);
    if (d2 > reach2_) return;
    const double xs[kCorners + 1] = {corners[0], corners[2], corners[4], corners[6], corners[0]};
    const double ys[kCorners + 1] = {corners[1], corners[3], corners[5], corners[7], corners[1]};
    Aim aims[kCorners + 1];
    aim_all<kCorners + 1>(xs, ys, kCorners + 1, aims);
    if (!open_between(aims, kCorners + 1, std::sqrt(d2) - margin_)) return;
    for (std::size_t c = 0; c < kCorners; ++c) {
      const std::size_t next = (c + 1) % kCorners;
      const double ax = corners[2 * c];
      const double ay = corners[2 * c + 1];
      try_segment(ax, ay, corners[2 * next] - ax, corners[2 * next + 1] - ay, aims[c], aims[c + 1]);
    }
  }

  // With `leaves` (the tree's leaves in segment order, and room for as many
  // positions), the leaves within range are found by one vectorised pass over
  // their boxes, the same leaves in the same order as the walk of the tree.
  void see_edges(const Leaves* leaves) {
    const auto& nodes = tr_.edge_index.nodes;
    if (nodes.empty()) return;
    if (leaves != nullptr) {
      const std::size_t count = leaves_within_(leaves->boxes, ox_, oy_, reach2_, leaves->found);
      std::size_t run_begin = 0;
      std::size_t run_end = 0;
      for (std::size_t i = 0; i < count; ++i) {
        join_leaf(nodes[leaves->node[leaves->found[i]]], run_begin, run_end);
      }
      see_run(run_begin, run_end);
      return;
    }
    // The leaves within range, in segment order (left children first), joined
    // into runs of consecutive segments of one edge (or wall): a run's points
    // are then measured in one loop.
    std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
    std::size_t top = 0;
    stack[top++] = 0;
    std::size_t run_begin = 0;
    std::size_t run_end = 0;
    while (top > 0) {
      const SegmentTreeNode& node = nodes[stack[--top]];
      if (box_distance2(node.box, ox_, oy_) > reach2_) continue;
      if (node.left != 0) {
        stack[top++] = node.right;
        stack[top++] = node.left;
        continue;
      }
      join_leaf(node, run_begin, run_end);
    }
    see_run(run_begin, run_end);
  }

  // The runs of the grid's cell that holds the sensor, in place of see_edges:
  // a superset of the leaves see_edges finds, in the same order, so the same
  // bits. False, having done nothing, for a sensor outside the grid.
  bool see_edges_in(const ScanGrid& grid) {
    const double fx = std::floor((ox_ - grid.x0) / grid.cell);
    const double fy = std::floor((oy_ - grid.y0) / grid.cell);
    if (!(fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(grid.nx) &&
          fy < static_cast<double>(grid.ny))) {
      return false;
    }
    const std::size_t c = static_cast<std::size_t>(fy) * grid.nx + static_cast<std::size_t>(fx);
    for (std::uint32_t r = grid.first[c]; r < grid.first[c + 1]; ++r) {
      see_run(grid.run_begin[r], grid.run_end[r]);
    }
    return true;
  }

  // Extends the run [run_begin, run_end) by a leaf that follows it on the same
  // edge; otherwise measures the run and starts a new one at the leaf.
  void join_leaf(const SegmentTreeNode& node, std::size_t& run_begin, std::size_t& run_end) {
    if (node.begin != run_end ||
        std::binary_search(tr_.edge_starts.begin(), tr_.edge_starts.end(), run_end)) {
      see_run(run_begin, run_end);
      run_begin = node.begin;
    }
    run_end = node.end;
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
  // Where a point lies as seen from the sensor: its angular bin from beam 0's
  // direction, or at the sensor itself.
  // A bin in [0, bins), or kAtSensor for a point at the sensor itself (whose
  // angle means nothing): far below every bin, so a range test sends it to
  // the careful path.
  using Aim = std::int32_t;
  static constexpr Aim kAtSensor = -(1 << 28);

  // The Aims of n <= N points, the arithmetic in a loop the compiler vectorises.
  template <std::size_t N>
  void aim_all(const double* px, const double* py, std::size_t n, Aim* out) const {
    std::array<double, N> psi;
    std::array<double, N> size;
    const double scale = 0.25 * static_cast<double>(bins_);
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = px[i] - ox_;
      const double dy = py[i] - oy_;
      const double along = dx * u0x_ + dy * u0y_;
      const double across = dy * u0x_ - dx * u0y_;
      psi[i] = pseudo_angle(along, across) * scale;
      size[i] = std::fabs(along) + std::fabs(across);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Aim bin = std::min(static_cast<std::int32_t>(psi[i]), bins_ - 1);
      out[i] = size[i] == 0.0 ? kAtSensor : bin;
    }
  }

  // Calls f(first, end) for the runs of beams whose bins lie in [lo, hi], which
  // may run up to a turn past either end of [0, bins) (it wraps); no run is
  // empty and none overlaps another.
  template <class F>
  void each_run(std::int32_t lo, std::int32_t hi, F&& f) const {
    if (hi - lo + 1 >= bins_) {
      f(std::size_t{0}, beams_);
      return;
    }
    const auto run = [&](std::int32_t a, std::int32_t b) {
      const std::uint32_t first = sensor_.first_beam[static_cast<std::size_t>(a)];
      const std::uint32_t end = sensor_.first_beam[static_cast<std::size_t>(b) + 1];
      if (first < end) f(std::size_t{first}, std::size_t{end});
    };
    if (lo < 0) {
      run(lo + bins_, bins_ - 1);
      lo = 0;
    }
    if (hi >= bins_) {
      run(0, hi - bins_);
      hi = bins_ - 1;
    }
    run(lo, hi);
  }

  // Whether pred(k) holds for some beam whose bin lies in [lo, hi] (as each_beam).
  template <class P>
  bool any_beam(std::int32_t lo, std::int32_t hi, P&& pred) const {
    if (hi - lo + 1 >= bins_) {
      for (std::size_t k = 0; k < beams_; ++k) {
        if (pred(k)) return true;
      }
      return false;
    }
    const auto run = [&](std::int32_t a, std::int32_t b) {
      const std::uint32_t end = sensor_.first_beam[static_cast<std::size_t>(b) + 1];
      for (std::uint32_t k = sensor_.first_beam[static_cast<std::size_t>(a)]; k < end; ++k) {
        if (pred(k)) return true;
      }
      return false;
    };
    if (lo < 0 && run(lo + bins_, bins_ - 1)) return true;
    if (hi >= bins_ && run(0, hi - bins_)) return true;
    return run(std::max(lo, 0), std::min(hi, bins_ - 1));
  }

  // The beams that can meet the segment between two aimed points: the bins
  // between them the short way round, a bin wider on each side; every beam for
  // a segment (nearly) under the sensor.
  template <class F>
  void each_run_between(Aim a, Aim b, F&& f) const {
    const std::int32_t gap = b > a ? b - a : a - b;
    const std::int32_t half = bins_ / 2;
    if (a == kAtSensor || b == kAtSensor || (gap >= half - wide_gap_ && gap <= half + wide_gap_)) {
      f(std::size_t{0}, beams_);
      return;
    }
    const std::int32_t lo = std::min(a, b);
    const std::int32_t hi = std::max(a, b);
    if (gap < half) {
      each_run(lo - 1, hi + 1, f);
    } else {
      each_run(hi - 1, lo + bins_ + 1, f);  // across beam 0's direction
    }
  }

  // The formula (scan_kernels.hpp): the beams from the sensor against the
  // segment from (ax, ay) along (ex, ey). Beams are independent of each other,
  // so they may be tried in any grouping; segments keep their order.
  void try_segment(double ax, double ay, double ex, double ey, Aim a, Aim b) {
    scan_kernels::Segment seg{ax - ox_, ay - oy_, ex, ey, 0.0};
    seg.t_num = seg.rx * ey - seg.ry * ex;
    each_run_between(a, b, [&](std::size_t first, std::size_t end) {
      try_beams_(ux_, uy_, best_, first, end, seg);
    });
  }

  // Edge segments [begin, end) of one edge, in chunks that fit the stack.
  void see_run(std::size_t begin, std::size_t end) {
    constexpr std::size_t kChunk = 64;
    std::array<Aim, kChunk + 1> aims;  // written before it is read
    for (std::size_t lo = begin; lo < end; lo += kChunk) {
      const std::size_t count = std::min(kChunk, end - lo);
      // The chunk's points: its segments' starts and the last one's end.
      if (aims_ != nullptr) {
        const scan_kernels::Frame frame{
            ox_, oy_, u0x_, u0y_, 0.25 * static_cast<double>(bins_), bins_ - 1, kAtSensor};
        aims_(&tr_.edge_ax[lo], &tr_.edge_ay[lo], count, frame, aims.data());
      } else {
        aim_all<kChunk + 1>(&tr_.edge_ax[lo], &tr_.edge_ay[lo], count, aims.data());
      }
      aim_all<1>(&tr_.edge_bx[lo + count - 1], &tr_.edge_by[lo + count - 1], 1, &aims[count]);
      // Most segments lie between two neighbouring beams: a branch-free pass
      // over the bins keeps the others, which the beams then try.
      std::array<std::uint8_t, kChunk> kept;
      std::size_t kept_count = 0;
      const std::uint32_t* first = sensor_.first_beam.data();
      const std::int32_t narrow = bins_ / 2 - wide_gap_;
      if (keep_ != nullptr) {
        // With each kept segment's run of beams where it is the one between its bins.
        std::array<std::uint32_t, kChunk> run_first;
        std::array<std::uint32_t, kChunk> run_end;
        kept_count = keep_(aims.data(), count, first, bins_, narrow, kept.data(), run_first.data(),
                           run_end.data());
        for (std::size_t m = 0; m < kept_count; ++m) {
          const std::size_t i = kept[m];
          const std::size_t j = lo + i;
          if (run_end[m] == 0) {
            try_segment(tr_.edge_ax[j], tr_.edge_ay[j], tr_.edge_ex[j], tr_.edge_ey[j], aims[i],
                        aims[i + 1]);
            continue;
          }
          scan_kernels::Segment seg{tr_.edge_ax[j] - ox_, tr_.edge_ay[j] - oy_, tr_.edge_ex[j],
                                    tr_.edge_ey[j], 0.0};
          seg.t_num = seg.rx * seg.ey - seg.ry * seg.ex;
          try_beams_(ux_, uy_, best_, run_first[m], run_end[m], seg);
        }
        continue;
      }
      for (std::size_t i = 0; keep_ == nullptr && i < count; ++i) {
        const std::int32_t a = std::min(aims[i], aims[i + 1]) - 1;
        const std::int32_t b = std::max(aims[i], aims[i + 1]) + 1;
        const bool inside = (a >= 0) & (b < bins_) & (b - a < narrow);
        const auto at_a = static_cast<std::size_t>(std::max(a, 0));
        const auto past_b = static_cast<std::size_t>(std::min(b, bins_ - 1)) + 1;
        const bool no_beam = inside & (first[at_a] == first[past_b]);
        kept[kept_count] = static_cast<std::uint8_t>(i);
        kept_count += no_beam ? 0 : 1;
      }
      for (std::size_t m = 0; m < kept_count; ++m) {
        const std::size_t i = kept[m];
        const std::size_t j = lo + i;
        try_segment(tr_.edge_ax[j], tr_.edge_ay[j], tr_.edge_ex[j], tr_.edge_ey[j], aims[i],
                    aims[i + 1]);
      }
    }
  }

  // Whether some beam that can meet the chain of points (a leaf's, or a
  // car's corners, outside whose box the sensor lies `near` or more away) has
  // hit nothing nearer yet. Everything in a box lies within less than half a
  // turn seen from outside it, so the points' bins around the first one's
  // bound the chain's beams.
  bool open_between(const Aim* aims, std::size_t n, double near) const {
    if (near <= 0.0) return true;  // the sensor is in the box, or nearly
    const std::int32_t half = bins_ / 2;
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (aims[i] == kAtSensor) return true;
      std::int32_t delta = aims[i] - aims[0];
      if (delta >= half) delta -= bins_;
      if (delta < -half) delta += bins_;
      lo = std::min(lo, delta);
      hi = std::max(hi, delta);
    }
    if (hi - lo >= half - wide_gap_) return true;
    return any_beam(aims[0] + lo - 1, aims[0] + hi + 1,
                    [&](std::size_t k) { return !(best_[k] < near); });
  }

  const Track& tr_;
  const RangeSensor& sensor_;
  scan_kernels::TryBeams try_beams_;
  scan_kernels::Aims aims_;
  scan_kernels::Keep keep_;
  scan_kernels::LeavesWithin leaves_within_;
  double* best_;
  double* ux_;
  double* uy_;
  std::size_t beams_;
  std::int32_t bins_;
  std::int32_t wide_gap_;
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
  sensor.kernel = best_lane_kernel();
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
  // Each beam's bin from beam 0's direction, measured as a scan measures points.
  sensor.bins = std::max(kMinBins, kBinsPerBeam * n);
  const double scale = 0.25 * static_cast<double>(sensor.bins);
  std::vector<std::size_t> bin_of(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const double along =
        sensor.beam_cos[k] * sensor.beam_cos[0] + sensor.beam_sin[k] * sensor.beam_sin[0];
    const double across =
        sensor.beam_sin[k] * sensor.beam_cos[0] - sensor.beam_cos[k] * sensor.beam_sin[0];
    const auto bin = static_cast<std::size_t>(pseudo_angle(along, across) * scale);
    bin_of[k] = k == 0 ? 0 : std::min(std::max(bin, bin_of[k - 1]), sensor.bins - 1);
  }
  sensor.first_beam.resize(sensor.bins + 1);
  std::size_t k = 0;
  for (std::size_t b = 0; b <= sensor.bins; ++b) {
    while (k < n && bin_of[k] < b) ++k;
    sensor.first_beam[b] = static_cast<std::uint32_t>(k);
  }
  return sensor;
}

void scan(const Track& track, const RangeSensor& sensor, const ScanCars& cars, double* ranges,
          batch::WorkerPool* pool, const ScanLayout& layout) {
  const std::size_t beams = sensor.config.beams;
  const std::size_t stride = std::max(layout.stride, beams);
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
  const BeamLoops loops = beam_loops(sensor.kernel);
  // Room for the beams' directions, for each part of the pool.
  const unsigned parts = pool != nullptr && cars.count >= 2 ? pool->parts() : 1;
  std::vector<double> dirs(2 * beams * parts);
  // The edge tree's leaves in segment order (left children first), as the
  // walk meets them, for the pass over them all, where it pays.
  std::vector<std::uint32_t> leaf_node;
  std::vector<double> leaf_box;
  std::vector<std::uint32_t> leaf_found;
  const auto& nodes = track.edge_index.nodes;
  if (loops.leaves_within != nullptr && !nodes.empty() && cars.count >= kFewestCarsForPass) {
    std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0 && leaf_node.size() <= kMostLeavesForPass) {
      const std::uint32_t at = stack[--top];
      if (nodes[at].left != 0) {
        stack[top++] = nodes[at].right;
        stack[top++] = nodes[at].left;
        continue;
      }
      leaf_node.push_back(at);
    }
    if (leaf_node.size() > kMostLeavesForPass) leaf_node.clear();
  }
  const std::size_t leaf_count = leaf_node.size();
  leaf_box.resize(4 * leaf_count);
  for (std::size_t i = 0; i < leaf_count; ++i) {
    const Box& b = nodes[leaf_node[i]].box;
    leaf_box[i] = b.min_x;
    leaf_box[leaf_count + i] = b.min_y;
    leaf_box[2 * leaf_count + i] = b.max_x;
    leaf_box[3 * leaf_count + i] = b.max_y;
  }
  leaf_found.resize(leaf_count * parts);
  const ScanGrid* grid = layout.grid;
  if (grid != nullptr && (grid->empty() || grid->range != sensor.config.max_range ||
                          grid->segments != track.edge_ax.size())) {
    grid = nullptr;
  }
  auto scan_cars = [&](std::size_t begin, std::size_t end, double* car_dirs) {
    const auto part = static_cast<std::size_t>(car_dirs - dirs.data()) / (2 * beams);
    const Leaves leaves{
        {leaf_box.data(), leaf_box.data() + leaf_count, leaf_box.data() + 2 * leaf_count,
         leaf_box.data() + 3 * leaf_count, leaf_count},
        leaf_node.data(),
        leaf_found.data() + part * leaf_count};
    for (std::size_t k = begin; k < end; ++k) {
      double* row = ranges + k * stride;
      if (!(std::isfinite(cars.x[k]) && std::isfinite(cars.y[k]) && std::isfinite(cars.yaw[k]))) {
        std::fill(row, row + beams, layout.observed ? 0.0 : kNaN);
        continue;
      }
      CarScan car(track, sensor, loops, cars.x[k], cars.y[k], cars.yaw[k], car_dirs, row);
      if (cars.corners != nullptr) {
        for (std::size_t m = group_begin[k]; m < group_end[k]; ++m) {
          if (order[m] != k) car.see_car(cars.corners + 8 * order[m]);
        }
      }
      if (grid == nullptr || !car.see_edges_in(*grid)) {
        car.see_edges(leaf_count > 0 ? &leaves : nullptr);
      }
      if (noisy) car.add_noise(cars.seed[k], cars.scan_index[k]);
      if (layout.observed) {
        // The clip's lower bound, +0, for a -0 (a sensor on a segment's line).
        for (std::size_t b = 0; b < beams; ++b) row[b] = row[b] == 0.0 ? 0.0 : row[b];
      }
    }
  };
  if (parts == 1) {
    scan_cars(std::size_t{0}, cars.count, dirs.data());
    return;
  }
  // As for_each_run, with each part's own room for the directions.
  struct Context {
    decltype(scan_cars)* run;
    std::size_t count;
    unsigned parts;
    double* dirs;
    std::size_t stride;
  } context{&scan_cars, cars.count, parts, dirs.data(), 2 * beams};
  pool->run(
      [](void* c, unsigned part) {
        auto* ctx = static_cast<Context*>(c);
        const batch::ItemRange r = batch::partition(ctx->count, ctx->parts, part);
        if (r.begin < r.end) (*ctx->run)(r.begin, r.end, ctx->dirs + part * ctx->stride);
      },
      &context);
}

}  // namespace vorne::race
