// Lap counting: the interpolated crossing, each line once, and the wrap.
#include "vorne/race/laps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorne::race {
namespace {

struct Book {
  std::vector<double> s, position, clock;
  std::vector<std::int64_t> next_line, laps;
  explicit Book(std::size_t n) : s(n), position(n), clock(n), next_line(n), laps(n) {}
  LapCounters counters() {
    return LapCounters{s.data(), position.data(), next_line.data(), clock.data(), laps.data()};
  }
  std::vector<double> step(const std::vector<double>& s_new, double t0, double dt,
                           std::vector<double>* progress = nullptr) {
    std::vector<double> before(s_new.size(), t0), gained(s_new.size()), lap(s_new.size());
    update_laps(100.0, s_new.data(), before.data(), dt, s_new.size(), counters(), gained.data(),
                lap.data());
    if (progress != nullptr) *progress = gained;
    return lap;
  }
};

TEST(Laps, InterpolatedCrossingsCountEachLineOnce) {
  Book b(3);
  // Car 0 starts on the line, car 1 just behind it, car 2 mid-track.
  const double starts[3] = {0.0, 99.0, 50.0};
  for (std::size_t k = 0; k < 3; ++k) reset_lap(b.counters(), k, starts[k], 0.0);
  EXPECT_EQ(b.clock[0], 0.0);
  EXPECT_TRUE(std::isnan(b.clock[1]));
  std::vector<double> gained;
  b.step({40.0, 30.0, 90.0}, 0.0, 1.0, &gained);  // car 1 crosses at t = 1/31
  EXPECT_EQ(gained, (std::vector<double>{40.0, 31.0, 40.0}));
  EXPECT_EQ(b.clock[1], 0.0 + (100.0 - 99.0) / (130.0 - 99.0) * 1.0);
  b.step({80.0, 60.0, 30.0}, 1.0, 1.0);  // car 2 crosses at t = 1.25
  const std::vector<double> lap = b.step({20.0, 60.0, 30.0}, 2.0, 1.0);  // car 0 at t = 2.5
  EXPECT_EQ(lap[0], 2.5);
  EXPECT_TRUE(std::isnan(lap[1]) && std::isnan(lap[2]));
  EXPECT_EQ(b.laps, (std::vector<std::int64_t>{1, 0, 0}));
  EXPECT_EQ(b.clock[2], 1.25);
  // Backing over the line and crossing it again completes no lap.
  b.step({95.0, 60.0, 30.0}, 3.0, 1.0, &gained);
  EXPECT_EQ(gained[0], -25.0);
  const std::vector<double> again = b.step({5.0, 60.0, 30.0}, 4.0, 1.0);
  EXPECT_TRUE(std::isnan(again[0]));
  EXPECT_EQ(b.laps[0], 1);
  EXPECT_EQ(b.position[0], 105.0);
}

}  // namespace
}  // namespace vorne::race
