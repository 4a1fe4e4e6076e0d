#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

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
//
// A lap counts only when it was driven: a step whose s jumps (changes by more
// than the step could drive, as a projection does when a car cuts across the
// infield) or that ends with the car off the track voids every lap the step
// touched. A void lap still ends at the line, so the next one is timed from
// there, but it is not credited. With void_line null nothing is voided.
struct LapCounters {
  double* s = nullptr;                // Frenet s of the last update [m]
  double* position = nullptr;         // unwrapped position along the track [m]
  std::int64_t* next_line = nullptr;  // the next multiple of the length to cross
  double* clock = nullptr;            // when the running lap began [s]; NaN before the first
  std::int64_t* laps = nullptr;       // laps completed
  std::int64_t* void_line = nullptr;  // laps ending at lines up to this one are void; may be null
};

// Starts car k afresh at Frenet s at `time` (position = s, next line 1, the
// clock running only for s == 0, no laps, none void). The caller keeps its own
// start.
void reset_lap(const LapCounters& counters, std::size_t k, double s, double time);

// One step of `count` cars that began at time_before[k] and lasted dt, ending
// at Frenet s_new[k]. Writes each car's progress in the step to progress[k]
// and, where it completed a lap, the lap's time to lap_time[k] (NaN
// otherwise). A step covers at most half a lap (the wrap), so it crosses at
// most one line. With counters.void_line set, a step whose |ds| exceeds
// max_jump, or after which outside[k] holds (outside may be null), voids the
// laps it touched. Allocates nothing, never throws.
void update_laps(double length, const double* s_new, const double* time_before, double dt,
                 std::size_t count, const LapCounters& counters, double* progress, double* lap_time,
                 const bool* outside = nullptr,
                 double max_jump = std::numeric_limits<double>::infinity());

}  // namespace vorne::race
