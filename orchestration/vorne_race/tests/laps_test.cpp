// Lap counting: the interpolated crossing, each line once, the wrap, and laps voided
// by a jump of s or a step off the track.
#include "vorne/race/laps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vorne::race {
namespace {

struct Book {
  std::vector<double> s, position, clock;
  std::vector<std::int64_t> next_line, laps, void_line;
  bool judged = false;  // whether laps can be voided
  explicit Book(std::size_t n, bool judge = false)
      : s(n), position(n), clock(n), next_line(n), laps(n), void_line(n), judged(judge) {}
  LapCounters counters() {
    return LapCounters{s.data(),     position.data(), next_line.data(),
                       clock.data(), laps.data(),     judged ? void_line.data() : nullptr};
  }
  std::vector<double> step(const std::vector<double>& s_new, double t0, double dt,
                           std::vector<double>* progress = nullptr,
                           const std::vector<char>& off = {}) {
    std::vector<double> before(s_new.size(), t0), gained(s_new.size()), lap(s_new.size());
    bool outside[8] = {};
    for (std::size_t k = 0; k < off.size(); ++k) outside[k] = off[k] != 0;
    update_laps(100.0, s_new.data(), before.data(), dt, s_new.size(), counters(), gained.data(),
                lap.data(), outside, 5.0);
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

// Cars driving 4 m a step (under the 5 m jump limit) from s = 2, so each
// crosses the line at position 100 after 25 steps and at 200 after 50.
TEST(Laps, AJumpOrAStepOffTheTrackVoidsTheLapsItTouched) {
  Book b(4, true);
  for (std::size_t k = 0; k < 4; ++k) reset_lap(b.counters(), k, 2.0, 0.0);
  std::vector<double> s(4, 2.0);
  std::vector<std::vector<double>> laps(4);
  for (int step = 1; step <= 75; ++step) {
    std::vector<char> off(4, 0);
    for (std::size_t k = 0; k < 4; ++k) s[k] = std::fmod(s[k] + 4.0, 100.0);
    if (step == 40) s[1] = std::fmod(s[1] + 30.0, 100.0);  // car 1 cuts 30 m in one step
    if (step == 35) off[2] = 1;                            // car 2 ends one step off the track
    if (step == 50) off[3] = 1;  // car 3 is off as it crosses the second line
    const std::vector<double> lap = b.step(s, step - 1.0, 1.0, nullptr, off);
    for (std::size_t k = 0; k < 4; ++k) {
      if (!std::isnan(lap[k])) laps[k].push_back(lap[k]);
    }
  }
  // Car 0 drove: its second and third crossings are laps. Car 1's cut voids the
  // lap it was in; car 2's step off voids its lap alike; car 3 crossed off the
  // track, which voids the lap ending there and the one beginning there.
  EXPECT_EQ(laps[0], (std::vector<double>{25.0, 25.0}));
  EXPECT_EQ(b.laps, (std::vector<std::int64_t>{2, 1, 1, 0}));
  EXPECT_EQ(b.void_line, (std::vector<std::int64_t>{0, 2, 2, 3}));
  // A void lap still ends at the line: the next is timed from there.
  EXPECT_EQ(laps[2], (std::vector<double>{25.0}));
  EXPECT_EQ(b.clock[2], b.clock[0]);
  // Progress keeps what the step moved, the jump included.
  EXPECT_EQ(b.position[1], b.position[0] + 30.0);
}

}  // namespace
}  // namespace vorne::race
