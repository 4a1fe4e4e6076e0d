/*
 * Unwraps each car's arc length into a running position and times laps between its crossings of
 * whole multiples of the track length. reset_lap sets a car's counters first; update_laps then
 * advances them step by step from the values the last step stored.
 */
#include "vorne/race/laps.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vorne::race {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

void reset_lap(const LapCounters& counters, std::size_t k, double s, double time) {
  counters.s[k] = s;
  counters.position[k] = s;
  counters.next_line[k] = 1;
  // Away from the line the clock stays NaN, so the partial first lap is neither timed nor counted.
  counters.clock[k] = s == 0.0 ? time : kNaN;
  counters.laps[k] = 0;
  if (counters.void_line != nullptr) counters.void_line[k] = 0;
}

void update_laps(double length, const double* s_new, const double* time_before, double dt,
                 std::size_t count, const LapCounters& counters, double* progress, double* lap_time,
                 const bool* outside, double max_jump) {
  const double half = 0.5 * length;
  for (std::size_t k = 0; k < count; ++k) {
    double ds = s_new[k] - counters.s[k];
    // The shorter way round: with length 100, s from 98 to 3 gives -95, hence +5.
    if (ds > half) {
      ds = ds - length;
    } else if (ds < -half) {
      ds = ds + length;
    }
    const double before = counters.position[k];
    const double after = before + ds;
    counters.s[k] = s_new[k];
    counters.position[k] = after;
    progress[k] = ds;
    lap_time[k] = kNaN;
    if (counters.void_line != nullptr) {
      const bool jumped = !(std::fabs(ds) <= max_jump);  // a NaN s jumps too
      if (jumped || (outside != nullptr && outside[k])) {
        // Every lap the step touched: up to the one holding its farther end.
        const double reach = before > after ? before : after;
        const std::int64_t last =
            std::fabs(reach / length) < 1e15  // finite, and a whole number fits
                ? static_cast<std::int64_t>(std::floor(reach / length)) + 1
                : counters.next_line[k];
        if (last > counters.void_line[k]) counters.void_line[k] = last;
      }
    }
    // A loop, though a step of at most half a lap crosses one line at most.
    while (after >= static_cast<double>(counters.next_line[k]) * length) {
      const double at = static_cast<double>(counters.next_line[k]) * length;
      // Linear within the step: from 98 to 103 with the line at 100, 0.4 of dt.
      const double fraction = (at - before) / (after - before);
      const double crossed = time_before[k] + fraction * dt;
      const bool driven =
          counters.void_line == nullptr || counters.next_line[k] > counters.void_line[k];
      if (!std::isnan(counters.clock[k]) && driven) {
        lap_time[k] = crossed - counters.clock[k];
        counters.laps[k] += 1;
      }
      counters.clock[k] = crossed;
      // Never lowered in reverse, so backing over a line and crossing it again counts once.
      counters.next_line[k] += 1;
    }
  }
}

}  // namespace vorne::race
