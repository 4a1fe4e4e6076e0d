/*
 * Supplies the geometry that the tests run on. A centreline is held as four parallel columns,
 * filled from a formula or from a CSV file, and is not checked until it is handed to the track
 * code. Fixed seeds and names make the set of six built tracks the same on every call.
 */
#pragma once
// Tracks for the tests: random star-shaped closed curves (simple by
// construction) and the bundled track files.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorne/race/track.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::race::testing {

// The count is taken from x, so the other three columns must be as long.
struct Points {
  std::vector<double> x, y, w_right, w_left;
  Track build() const {
    return build_track(x.data(), y.data(), w_right.data(), w_left.data(), x.size());
  }
  // Returns a fault as a value, where build() throws.
  CentrelineCheck check() const {
    return check_centreline(x.data(), y.data(), w_right.data(), w_left.data(), x.size());
  }
};

// A wavy closed curve around the origin: r(theta) = R (1 + a sin(k theta + p)),
// widths varying smoothly between 0.4 and 2 m.
inline Points random_track(std::uint64_t seed, std::size_t n) {
  sim::Rng rng(seed);
  const double radius = rng.uniform(8.0, 40.0);
  const double amp = rng.uniform(0.0, 0.35);
  // A whole number of lobes makes the curve meet itself at the full turn. With amp below 0.35 the
  // radius stays positive.
  const double lobes = std::floor(rng.uniform(2.0, 7.0));
  const double phase = rng.uniform(0.0, 6.283185307179586);
  const double w0 = rng.uniform(0.4, 1.2);
  const double w1 = rng.uniform(0.0, 0.8);
  Points p;
  for (std::size_t k = 0; k < n; ++k) {
    const double th = 6.283185307179586 * static_cast<double>(k) / static_cast<double>(n);
    const double r = radius * (1.0 + amp * std::sin(lobes * th + phase));
    p.x.push_back(r * std::cos(th) + 3.0);
    p.y.push_back(r * std::sin(th) - 2.0);
    p.w_right.push_back(w0 + w1 * (0.5 + 0.5 * std::sin(3.0 * th)));
    p.w_left.push_back(w0 + w1 * (0.5 + 0.5 * std::cos(2.0 * th)));
  }
  return p;
}

inline Points bundled(const std::string& name) {
  std::ifstream in(std::string(VORNE_TRACKS_DIR) + "/" + name + ".csv");
  if (!in) throw std::runtime_error("no bundled track " + name);
  Points p;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    for (char& c : line) {
      if (c == ',') c = ' ';
    }
    std::istringstream s(line);
    double x = 0.0, y = 0.0, r = 0.0, l = 0.0;
    // Lines that do not start with four numbers, such as a header, are skipped.
    if (!(s >> x >> y >> r >> l)) continue;
    p.x.push_back(x);
    p.y.push_back(y);
    p.w_right.push_back(r);
    p.w_left.push_back(l);
  }
  // The segment from the last point to the first is implied, so a repeated first point would count
  // as a fault.
  if (p.x.size() > 1 && p.x.back() == p.x.front() && p.y.back() == p.y.front()) {
    p.x.pop_back();
    p.y.pop_back();
    p.w_right.pop_back();
    p.w_left.pop_back();
  }
  return p;
}

// Tracks the comparisons run on: three random ones and the bundled three.
inline std::vector<Track> test_tracks() {
  std::vector<Track> out;
  // The sizes are 397, 494 and 591 points.
  for (std::uint64_t seed : {1u, 2u, 3u})
    out.push_back(random_track(seed, 300 + 97 * seed).build());
  for (const char* name : {"oval", "hairpins", "speedway"}) out.push_back(bundled(name).build());
  return out;
}

}  // namespace vorne::race::testing
