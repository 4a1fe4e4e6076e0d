#pragma once

#include <cstddef>
#include <cstdint>

namespace vorne::race {

// Per-car lap counters, arrays of one entry per car owned by the caller.
//
// Progress is the distance driven along the centreline, from the change of s
// each step wrapped to the shorter way round (continuous across the start
// line, negative when a car backs). A lap ends where a car crosses the start
// line forwards, the instant interpolated linearly within the step; the lap
// clock starts at the first crossing, or at the start for a car started on the
// line (s == 0). Each multiple of the track length counts once, so backing over
// the line and crossing it again completes no lap.
struct LapCounters {
  double* s = nullptr;                // Frenet s of the last update [m]
  double* position = nullptr;         // unwrapped position along the track [m]
  std::int64_t* next_line = nullptr;  // the next multiple of the length to cross
  double* clock = nullptr;            // when the running lap began [s]; NaN before the first
  std::int64_t* laps = nullptr;       // laps completed
};

// Starts car k afresh at Frenet s at `time` (position = s, next line 1, the
// clock running only for s == 0, no laps). The caller keeps its own start.
void reset_lap(const LapCounters& counters, std::size_t k, double s, double time);

// One step of `count` cars that began at time_before[k] and lasted dt, ending
// at Frenet s_new[k]. Writes each car's progress in the step to progress[k]
// and, where it completed a lap, the lap's time to lap_time[k] (NaN
// otherwise). A step covers at most half a lap (the wrap), so it crosses at
// most one line. Allocates nothing, never throws.
void update_laps(double length, const double* s_new, const double* time_before, double dt,
                 std::size_t count, const LapCounters& counters, double* progress,
                 double* lap_time);

}  // namespace vorne::race
