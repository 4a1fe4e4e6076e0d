// Contacts between car footprints: a sweep over the cars' boxes along x finds
// the candidate pairs, the separating-axis test decides. The boxes are widened
// by far more than the test's rounding, so the sweep never drops a pair the
// test would call touching: the result is the test's over every pair.
#include "vorne/race/contacts.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "vorne/race/placement.hpp"

namespace vorne::race {

namespace {

constexpr double kRelativeMargin = 1e-9;

// Whether one of rect's two edge directions separates a and b.
bool separated_along_edges_of(const double* rect, const double* a, const double* b) {
  // Front-left to front-right (across the car), then front-right to rear-right
  // (along it): each is the other's normal.
  const int edges[2][2] = {{0, 1}, {1, 2}};
  for (const auto& e : edges) {
    const double ax = rect[2 * e[1]] - rect[2 * e[0]];
    const double ay = rect[2 * e[1] + 1] - rect[2 * e[0] + 1];
    double a_min = 0.0;
    double a_max = 0.0;
    double b_min = 0.0;
    double b_max = 0.0;
    for (std::size_t c = 0; c < kCorners; ++c) {
      const double pa = a[2 * c] * ax + a[2 * c + 1] * ay;
      const double pb = b[2 * c] * ax + b[2 * c + 1] * ay;
      a_min = c == 0 ? pa : std::min(a_min, pa);
      a_max = c == 0 ? pa : std::max(a_max, pa);
      b_min = c == 0 ? pb : std::min(b_min, pb);
      b_max = c == 0 ? pb : std::max(b_max, pb);
    }
    if (a_max < b_min || b_max < a_min) return true;
  }
  return false;
}

}  // namespace

bool rectangles_touch(const double* a, const double* b) {
  return !separated_along_edges_of(a, a, b) && !separated_along_edges_of(b, a, b);
}

std::vector<ContactPair> find_contacts(const double* corners, const std::int64_t* group,
                                       std::size_t count, std::uint8_t* hit) {
  std::fill(hit, hit + count, std::uint8_t{0});
  struct Entry {
    std::int64_t group;
    double min_x, max_x, min_y, max_y;
    std::size_t car;
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double* c = corners + 8 * k;
    Entry e{group != nullptr ? group[k] : 0, c[0], c[0], c[1], c[1], k};
    bool finite = true;
    for (std::size_t i = 0; i < kCorners; ++i) {
      finite = finite && std::isfinite(c[2 * i]) && std::isfinite(c[2 * i + 1]);
      e.min_x = std::min(e.min_x, c[2 * i]);
      e.max_x = std::max(e.max_x, c[2 * i]);
      e.min_y = std::min(e.min_y, c[2 * i + 1]);
      e.max_y = std::max(e.max_y, c[2 * i + 1]);
    }
    if (!finite) continue;
    const double margin = kRelativeMargin * (std::fabs(e.min_x) + std::fabs(e.max_x) +
                                             std::fabs(e.min_y) + std::fabs(e.max_y));
    e.min_x -= margin;
    e.max_x += margin;
    e.min_y -= margin;
    e.max_y += margin;
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.min_x != b.min_x) return a.min_x < b.min_x;
    return a.car < b.car;
  });
  std::vector<ContactPair> pairs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = entries[i];
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      const Entry& b = entries[j];
      if (b.group != a.group || b.min_x > a.max_x) break;
      if (b.min_y > a.max_y || b.max_y < a.min_y) continue;
      if (rectangles_touch(corners + 8 * a.car, corners + 8 * b.car)) {
        pairs.push_back(ContactPair{std::min(a.car, b.car), std::max(a.car, b.car)});
        hit[a.car] = 1;
        hit[b.car] = 1;
      }
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const ContactPair& a, const ContactPair& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  return pairs;
}

}  // namespace vorne::race
