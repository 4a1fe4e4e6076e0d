// The Frenet projection: the nearest centreline segment by one distance
// formula, searched through the centreline tree. The search visits every node
// whose box could hold a segment as near as the best so far (ties included),
// with a margin above the rounding of both distances, so it returns the very
// segment, and bits, that measuring every segment in index order returns.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "vorne/race/segment_tree.hpp"
#include "vorne/race/track.hpp"

namespace vorne::race {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Far above the relative rounding of a point-segment or point-box distance
// (a few units in the last place of the coordinates involved).
constexpr double kRelativeMargin = 1e-12;

struct Foot {
  double t;   // clipped fraction along the segment
  double qx;  // from the foot to the point
  double qy;
  double dist2;
};

// The point's foot on segment k: the formula every caller shares.
inline Foot foot_on(const Track& tr, std::size_t k, double px, double py) {
  const double rx = px - tr.x[k];
  const double ry = py - tr.y[k];
  double t = (rx * tr.ex[k] + ry * tr.ey[k]) / tr.len2[k];
  t = t > 0.0 ? t : 0.0;
  t = t < 1.0 ? t : 1.0;
  const double qx = rx - t * tr.ex[k];
  const double qy = ry - t * tr.ey[k];
  return Foot{t, qx, qy, qx * qx + qy * qy};
}

class NearestSearch {
 public:
  NearestSearch(const Track& tr, double px, double py)
      : tr_(tr),
        px_(px),
        py_(py),
        margin_(kRelativeMargin * (std::fabs(px) + std::fabs(py) + tr.scale)) {}

  void consider(std::size_t k) {
    const Foot f = foot_on(tr_, k, px_, py_);
    if (f.dist2 < best_.dist2 || (f.dist2 == best_.dist2 && k < best_k_)) {
      best_ = f;
      best_k_ = k;
      const double reach = std::sqrt(f.dist2) + margin_;
      limit_ = reach * reach;
    }
  }

  // The search among the hint leaf's neighbours alone, when they hold every
  // segment that could be as near as the best so far: false (and nothing
  // searched) otherwise.
  bool search_near(std::size_t hint) {
    const auto& nodes = tr_.centreline_index.nodes;
    const std::uint32_t leaf = tr_.leaf_of_segment[hint];
    // Any segment as near as the best lies in a leaf whose box is within the
    // best (plus the margin) of the point, so within this of the hint's leaf.
    const double gap = std::sqrt(box_distance2(nodes[leaf].box, px_, py_)) +
                       std::sqrt(best_.dist2) + 2.0 * margin_;
    if (!(gap <= tr_.neighbour_reach)) return false;
    for (std::uint32_t i = tr_.neighbour_offset[leaf]; i < tr_.neighbour_offset[leaf + 1]; ++i) {
      const SegmentTreeNode& node = nodes[tr_.neighbours[i]];
      if (box_distance2(node.box, px_, py_) > limit_) continue;
      for (std::size_t k = node.begin; k < node.end; ++k) consider(k);
    }
    return true;
  }

  void search() {
    const auto& nodes = tr_.centreline_index.nodes;
    std::array<std::uint32_t, 2 * SegmentTree::kMaxDepth + 2> stack{};
    std::size_t top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const SegmentTreeNode& node = nodes[stack[--top]];
      if (box_distance2(node.box, px_, py_) > limit_) continue;
      if (node.left == 0) {
        for (std::size_t k = node.begin; k < node.end; ++k) consider(k);
        continue;
      }
      const double dl = box_distance2(nodes[node.left].box, px_, py_);
      const double dr = box_distance2(nodes[node.right].box, px_, py_);
      // The nearer child is taken first: it usually lowers the limit.
      if (dl <= dr) {
        if (dr <= limit_) stack[top++] = node.right;
        if (dl <= limit_) stack[top++] = node.left;
      } else {
        if (dl <= limit_) stack[top++] = node.left;
        if (dr <= limit_) stack[top++] = node.right;
      }
    }
  }

  Projection result() const {
    const std::size_t n = tr_.size();
    const std::size_t k = best_k_;
    const std::size_t next = k + 1 == n ? 0 : k + 1;
    // The side from the segment's normal inside it, from the point's bisector
    // where the foot sits on an end.
    double nx = tr_.nx[k];
    double ny = tr_.ny[k];
    if (best_.t <= 0.0) {
      nx = tr_.vnx[k];
      ny = tr_.vny[k];
    } else if (best_.t >= 1.0) {
      nx = tr_.vnx[next];
      ny = tr_.vny[next];
    }
    const double side_dot = best_.qx * nx + best_.qy * ny;
    const double side = side_dot > 0.0 ? 1.0 : (side_dot < 0.0 ? -1.0 : 0.0);
    Projection p;
    p.d = side * std::sqrt(best_.dist2);
    double s = tr_.s0[k] + best_.t * tr_.seg_len[k];
    if (s >= tr_.length) s = s - tr_.length;
    p.s = s;
    p.segment = static_cast<std::int64_t>(k);
    p.fraction = best_.t;
    return p;
  }

 private:
  const Track& tr_;
  double px_;
  double py_;
  double margin_;
  Foot best_{0.0, 0.0, 0.0, kInf};
  std::size_t best_k_ = std::numeric_limits<std::size_t>::max();
  double limit_ = kInf;
};

}  // namespace

Projection project(const Track& track, double x, double y, std::int64_t hint) {
  const std::size_t n = track.size();
  if (!(std::isfinite(x) && std::isfinite(y)) || n == 0) {
    return Projection{kNaN, kNaN, -1, kNaN};
  }
  NearestSearch search(track, x, y);
  if (hint >= 0 && static_cast<std::size_t>(hint) < n) {
    // The hint and its neighbours first: a low limit prunes most of the tree.
    const auto h = static_cast<std::size_t>(hint);
    search.consider(h);
    search.consider(h + 1 == n ? 0 : h + 1);
    search.consider(h == 0 ? n - 1 : h - 1);
    if (search.search_near(h)) return search.result();
  }
  search.search();
  return search.result();
}

bool inside_at(const Track& track, double d, std::int64_t segment, double fraction) {
  const std::size_t n = track.size();
  if (segment < 0 || static_cast<std::size_t>(segment) >= n) return false;
  const auto k = static_cast<std::size_t>(segment);
  const std::size_t next = k + 1 == n ? 0 : k + 1;
  const double w_left = track.w_left[k] + fraction * (track.w_left[next] - track.w_left[k]);
  const double w_right = track.w_right[k] + fraction * (track.w_right[next] - track.w_right[k]);
  return d <= w_left && d >= -w_right;
}

double heading_error(const Track& track, double yaw, std::int64_t segment) {
  if (segment < 0 || static_cast<std::size_t>(segment) >= track.size()) return kNaN;
  const double angle = yaw - track.heading[static_cast<std::size_t>(segment)];
  return angle - kTwoPi * std::floor((angle + kPi) / kTwoPi);
}

}  // namespace vorne::race
