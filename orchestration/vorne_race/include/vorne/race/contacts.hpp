#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorne::race {

// Whether two rectangles, each four corners (x0, y0, ..., x3, y3) in
// footprint_corners' order, overlap or touch: the separating-axis test on the
// four edge directions. Touching along an edge or at a corner is contact.
bool rectangles_touch(const double* a, const double* b);

// Two cars in contact, first < second.
struct ContactPair {
  std::size_t first = 0;
  std::size_t second = 0;
};

// Every pair of `count` cars in contact (corners: 8 per car), ascending by
// (first, second), and hit[k] = 1 for every car in a pair (0 otherwise). With
// `group` (one entry per car), only cars of the same group can touch: many
// races judged in one call. A sweep over the cars' boxes keeps this about
// n log n for cars spread along a track. Non-finite corners touch nothing.
std::vector<ContactPair> find_contacts(const double* corners, const std::int64_t* group,
                                       std::size_t count, std::uint8_t* hit);

}  // namespace vorne::race
