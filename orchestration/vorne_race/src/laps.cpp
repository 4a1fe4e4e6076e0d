/*
 * Unwraps each car's arc length into a running position and times laps from it, interpolating when
 * a line is crossed; reset_lap has to fill a car's counters before update_laps advances them.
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
  // A car placed off the line gets no clock, so its first crossing only starts one and counts no
  // lap.
  counters.clock[k] = s == 0.0 ? time : kNaN;
  counters.laps[k] = 0;
}

void update_laps(double length, const double* s_new, const double* time_before, double dt,
                 std::size_t count, const LapCounters& counters, double* progress,
                 double* lap_time) {
  const double half = 0.5 * length;
  for (std::size_t k = 0; k < count; ++k) {
    double ds = s_new[k] - counters.s[k];
    // Takes the shorter way round: with length 100, going from 98 to 3 gives -95, then +5, and
    // position reaches 103.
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
    // A loop, though a step of at most half a lap crosses one line at most.
    while (after >= static_cast<double>(counters.next_line[k]) * length) {
      const double at = static_cast<double>(counters.next_line[k]) * length;
      const double fraction = (at - before) / (after - before);
      const double crossed = time_before[k] + fraction * dt;
      if (!std::isnan(counters.clock[k])) {
        lap_time[k] = crossed - counters.clock[k];
        counters.laps[k] += 1;
      }
      counters.clock[k] = crossed;
      // Not lowered when a car reverses, so backing over a line and crossing it again counts once.
      counters.next_line[k] += 1;
    }
  }
}

}  // namespace vorne::race
