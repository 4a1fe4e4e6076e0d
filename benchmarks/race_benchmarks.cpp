// The racing layer's kernels on the bundled speedway (1 094 points, 2 188
// edge segments): the Frenet projection with and without a hint, placing
// cars, the range scan at 64 and 1080 beams to 10 m and at 1080 to 30 m, and
// building tracks of 10^4 to 10^6 points. benchmarks/bench_race_native.py
// sets them against the former numpy code and the physics.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks.hpp"
#include "vorne/batch/worker_pool.hpp"
#include "vorne/race/placement.hpp"
#include "vorne/race/range_sensor.hpp"
#include "vorne/race/track.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::bench {
namespace {

using race::Track;

// Sizes the per-car arrays below and divides the per_car figure, so the two stay in step when it
// changes.
constexpr std::size_t kCars = 1024;

// The bundled speedway, read once.
const Track& speedway() {
  // Built on the first call and shared from then on. If the lambda throws, the static stays
  // uninitialised and the next call reads the file again.
  static const Track track = [] {
    std::ifstream in(std::string(VORNE_TRACKS_DIR) + "/speedway.csv");
    if (!in) throw std::runtime_error("speedway.csv not found");
    std::vector<double> x, y, r, l;
    std::string line;
    while (std::getline(in, line)) {
      // Without a '#', find gives npos and substr keeps the whole line; a line that is all comment
      // becomes empty and fails the extraction below.
      line = line.substr(0, line.find('#'));
      for (char& c : line) {
        if (c == ',') c = ' ';
      }
      std::istringstream s(line);
      double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
      // A row counts only if it starts with four numbers, so blank lines and text headers drop out
      // and the four vectors stay equal in length.
      if (s >> a >> b >> c >> d) {
        x.push_back(a);
        y.push_back(b);
        r.push_back(c);
        l.push_back(d);
      }
    }
    return race::build_track(x.data(), y.data(), r.data(), l.data(), x.size());
  }();
  return track;
}

// Cars spread over the track within its edges, heading roughly along it.
struct Cars {
  std::vector<double> x, y, yaw;
  std::vector<std::int64_t> segment;
};

Cars cars_on(const Track& tr) {
  // Built the same way on each call, so the hinted and unhinted runs project the same cars.
  sim::Rng rng(1);
  Cars c;
  for (std::size_t i = 0; i < kCars; ++i) {
    // The cast truncates, so a draw of 17.9 picks point 17; the index is valid only while the draw
    // stays below tr.size().
    const auto k = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(tr.size())));
    // A w_right of 5 gives offsets from -4 to 4 along (vnx, vny).
    const double lateral = rng.uniform(-0.8, 0.8) * tr.w_right[k];
    c.x.push_back(tr.x[k] + lateral * tr.vnx[k]);
    c.y.push_back(tr.y[k] + lateral * tr.vny[k]);
    c.yaw.push_back(tr.heading[k] + rng.uniform(-0.3, 0.3));
    // The full projection's own answer is kept as the hint, so hinted runs start from the right
    // segment, the best case for a hint.
    c.segment.push_back(race::project(tr, c.x.back(), c.y.back()).segment);
  }
  return c;
}

void per_car(benchmark::State& st) {
  // The rate is cars times iterations over time, and kInvert turns it into time per car: an
  // iteration of 1.024 ms shows as 1 us.
  st.counters["per_car"] =
      benchmark::Counter(static_cast<double>(kCars), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void project(benchmark::State& st, bool hinted) {
  const Track& tr = speedway();
  const Cars cars = cars_on(tr);
  for (auto _ : st) {
    for (std::size_t i = 0; i < kCars; ++i) {
      const std::int64_t hint = hinted ? cars.segment[i] : race::kNoHint;
      benchmark::DoNotOptimize(race::project(tr, cars.x[i], cars.y[i], hint));
    }
  }
  per_car(st);
}

void place(benchmark::State& st) {
  const Track& tr = speedway();
  const Cars cars = cars_on(tr);
  const auto threads = static_cast<unsigned>(st.range(0));
  // Made before the timed loop, so starting threads is not counted.
  batch::WorkerPool pool(threads);
  const std::vector<double> front(kCars, 0.385), rear(kCars, 0.215), half(kCars, 0.145);
  std::vector<double> s(kCars), d(kCars), frac(kCars), herr(kCars), c(kCars), sn(kCars),
      corners(8 * kCars);
  std::vector<std::int64_t> seg(kCars);
  std::vector<std::uint8_t> off(kCars);
  // Both structs hold bare pointers into the vectors above, which must not be resized while the
  // loop runs.
  const race::CarPoses poses{kCars,        cars.x.data(), cars.y.data(), cars.yaw.data(),
                             front.data(), rear.data(),   half.data(),   cars.segment.data()};
  const race::Placements out{s.data(), d.data(),  seg.data(),     frac.data(), herr.data(),
                             c.data(), sn.data(), corners.data(), off.data()};
  for (auto _ : st) {
    race::place_cars(tr, poses, out, &pool);
    benchmark::ClobberMemory();
  }
  per_car(st);
}

void scan(benchmark::State& st, double max_range) {
  const Track& tr = speedway();
  const Cars cars = cars_on(tr);
  race::RangeSensorConfig config;
  config.beams = static_cast<std::size_t>(st.range(0));
  config.max_range = max_range;
  const race::RangeSensor sensor = race::make_range_sensor(config);
  race::ScanCars scan_cars;
  scan_cars.count = kCars;
  scan_cars.x = cars.x.data();
  scan_cars.y = cars.y.data();
  scan_cars.yaw = cars.yaw.data();
  // One double per car and beam: 1024 cars at 1080 beams take 1,105,920.
  std::vector<double> ranges(kCars * config.beams);
  // As the package's sensor scans: with the track's grid for this range.
  const race::ScanGrid grid = race::make_scan_grid(tr, max_range);
  race::ScanLayout layout;
  // The layout only points at the grid, so the grid must outlive the loop; building it stays
  // outside the timing.
  layout.grid = &grid;
  for (auto _ : st) {
    race::scan(tr, sensor, scan_cars, ranges.data(), nullptr, layout);
    benchmark::ClobberMemory();
  }
  // Both counters share one measured time, so at 64 beams per_car is 64 times per_beam.
  per_car(st);
  // Scan time over cars times beams.
  st.counters["per_beam"] = benchmark::Counter(
      static_cast<double>(kCars) * static_cast<double>(config.beams),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void build(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  std::vector<double> x(n), y(n), w(n, 1.0);
  // Chosen so that the circumference is 0.25 n, which keeps the point spacing near 0.25 at every
  // size: 10000 points give 2500 round and a radius of about 398.
  const double radius = static_cast<double>(n) * 0.25 / (2.0 * M_PI);
  for (std::size_t k = 0; k < n; ++k) {
    const double th = 2.0 * M_PI * static_cast<double>(k) / static_cast<double>(n);
    // Seven whole waves of 5 % vary the curvature and still meet at the closing point, which is
    // not repeated because k stops at n - 1.
    const double r = radius * (1.0 + 0.05 * std::sin(7.0 * th));
    x[k] = r * std::cos(th);
    y[k] = r * std::sin(th);
  }
  for (auto _ : st) {
    // The returned track is a temporary, so freeing it is timed along with building it.
    benchmark::DoNotOptimize(race::build_track(x.data(), y.data(), w.data(), w.data(), n));
  }
}

}  // namespace

// Registration only stores the functions and their extra arguments; the speedway file is first
// read when a benchmark that needs it runs.
void register_race_benchmarks() {
  benchmark::RegisterBenchmark("race_project/speedway/no_hint", project, false);
  benchmark::RegisterBenchmark("race_project/speedway/hint", project, true);
  benchmark::RegisterBenchmark("race_place/speedway", place)->ArgName("threads")->Arg(1)->Arg(2);
  benchmark::RegisterBenchmark("race_scan/speedway", scan, 10.0)
      ->ArgName("beams")
      ->Arg(64)
      ->Arg(1080);
  // The scan RL users ask for: 1080 beams to 30 m.
  benchmark::RegisterBenchmark("race_scan/speedway_30m", scan, 30.0)->ArgName("beams")->Arg(1080);
  benchmark::RegisterBenchmark("race_build_track", build)
      ->ArgName("points")
      ->Arg(10000)
      ->Arg(100000)
      ->Arg(1000000)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace vorne::bench
