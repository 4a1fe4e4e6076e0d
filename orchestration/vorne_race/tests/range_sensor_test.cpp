// The range sensor: readings are the bits of trying every segment with every
// beam, the noise is the documented draw of the car's stream, and nothing
// depends on the thread count.
#include "vorne/race/range_sensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "test_tracks.hpp"
#include "vorne/batch/worker_pool.hpp"
#include "vorne/car_lanes.hpp"
#include "vorne/race/placement.hpp"
#include "vorne/race/scan_grid.hpp"
#include "vorne/race/segment_tree.hpp"
#include "vorne/sim/rng.hpp"

namespace vorne::race {
namespace {

constexpr double kPi = 3.141592653589793;

// One entry per car in each vector, except corners, which holds eight doubles per car: x and y of
// four corners in order round the body. A view holds raw pointers into these vectors, so the Cars
// must outlive it, and growing a vector makes an earlier view stale.
struct Cars {
  std::vector<double> x, y, yaw, corners;
  std::vector<std::int64_t> group;
  std::vector<std::uint64_t> seed, index;
  // Leaving corners null is how a scan is asked to ignore other cars, and leaving group null is
  // how every car is made visible to every other. scan_everything takes the same two flags and
  // must read them the same way.
  ScanCars view(bool with_cars, bool grouped) const {
    ScanCars c;
    c.count = x.size();
    c.x = x.data();
    c.y = y.data();
    c.yaw = yaw.data();
    c.corners = with_cars ? corners.data() : nullptr;
    c.group = grouped ? group.data() : nullptr;
    c.seed = seed.data();
    c.scan_index = index.data();
    return c;
  }
};

// Cars on and around the track, close enough to see each other.
Cars cars_on(const Track& tr, std::uint64_t seed, std::size_t n) {
  sim::Rng rng(seed);
  Cars c;
  // All cars start within 40 points after one random base point, which keeps them in sight of each
  // other. The modulo carries the choice over the end of the closed track.
  const auto base = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(tr.size())));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (base + static_cast<std::size_t>(rng.uniform(0.0, 40.0))) % tr.size();
    // The offset reaches 1.2 times min_width to either side, so sensors are tried near the edges
    // as well as near the centreline.
    const double lateral = rng.uniform(-1.2, 1.2) * tr.min_width;
    c.x.push_back(tr.x[k] + lateral * tr.vnx[k]);
    c.y.push_back(tr.y[k] + lateral * tr.vny[k]);
    // About one car in ten is turned by half a turn, so that some look back at the others.
    c.yaw.push_back(tr.heading[k] + rng.uniform(-0.6, 0.6) + (rng.uniform() < 0.1 ? kPi : 0.0));
    double corners[8];
    footprint_corners(c.x.back(), c.y.back(), std::cos(c.yaw.back()), std::sin(c.yaw.back()),
                      Footprint{0.3, 0.12, 0.15}, corners);
    c.corners.insert(c.corners.end(), corners, corners + 8);
    // Groups are interleaved: with 12 cars, cars 0, 3, 6 and 9 form group 0, so neighbours in the
    // arrays are never in the same group.
    c.group.push_back(static_cast<std::int64_t>(i % 3));
    c.seed.push_back(rng.next_u64());
    c.index.push_back(static_cast<std::uint64_t>(rng.uniform(0.0, 1000.0)));
  }
  return c;
}

// Every edge segment and every other car's edges with every beam.
std::vector<double> scan_everything(const Track& tr, const RangeSensor& sensor, const Cars& cars,
                                    bool with_cars, bool grouped) {
  const RangeSensorConfig& cfg = sensor.config;
  std::vector<double> out;
  for (std::size_t i = 0; i < cars.x.size(); ++i) {
    const double c = std::cos(cars.yaw[i]);
    const double s = std::sin(cars.yaw[i]);
    // The mount offset is given in the car's own frame, so it is turned by the yaw before it is
    // added. At yaw 0, a car at x = 20 with mount_x = 0.3 has its sensor at 20.3.
    const double ox = cars.x[i] + cfg.mount_x * c - cfg.mount_y * s;
    const double oy = cars.y[i] + cfg.mount_x * s + cfg.mount_y * c;
    // Fresh copies for each car, because the edges of the other cars are appended below and differ
    // from one sensor to the next.
    std::vector<double> ax(tr.edge_ax), ay(tr.edge_ay), ex(tr.edge_ex), ey(tr.edge_ey);
    for (std::size_t j = 0; with_cars && j < cars.x.size(); ++j) {
      // A car never sees its own body, and with groups it sees only cars of its own group.
      if (j == i || (grouped && cars.group[j] != cars.group[i])) continue;
      for (std::size_t q = 0; q < 4; ++q) {
        // The last corner joins back to the first (q = 3 gives next = 0), which closes the body
        // into four edges. Each edge is stored as a start point and the vector to its end.
        const std::size_t next = (q + 1) % 4;
        ax.push_back(cars.corners[8 * j + 2 * q]);
        ay.push_back(cars.corners[8 * j + 2 * q + 1]);
        ex.push_back(cars.corners[8 * j + 2 * next] - ax.back());
        ey.push_back(cars.corners[8 * j + 2 * next + 1] - ay.back());
      }
    }
    for (std::size_t k = 0; k < cfg.beams; ++k) {
      // The beam's direction is the car's heading turned by the beam's angle, by the angle
      // addition formulas. Calling cos(yaw + angle) instead could round differently, and the
      // results are compared bit for bit.
      const double ux = c * sensor.beam_cos[k] - s * sensor.beam_sin[k];
      const double uy = s * sensor.beam_cos[k] + c * sensor.beam_sin[k];
      // Starting from the maximum range makes a beam that hits nothing, or only something farther
      // away, read exactly max_range.
      double best = cfg.max_range;
      for (std::size_t j = 0; j < ax.size(); ++j) {
        const double rx = ax[j] - ox;
        const double ry = ay[j] - oy;
        // Solves origin + t * u = a + w * e with cross products. As u has unit length, t is the
        // distance along the beam, and w is the fraction along the segment. From (0, 0) looking
        // along (1, 0) at a = (5, -1), e = (0, 2): denom = 2, t = 10 / 2 = 5 and w = 1 / 2, a hit
        // at 5 m.
        const double denom = ux * ey[j] - uy * ex[j];
        const double t = (rx * ey[j] - ry * ex[j]) / denom;
        const double w = (rx * uy - ry * ux) / denom;
        // A beam parallel to the segment has denom 0 and has already produced an infinity or NaN
        // above, so it is rejected here. Both ends of the segment count as hits, so a beam through
        // a shared corner does not slip between two segments.
        if (denom != 0.0 && t >= 0.0 && w >= 0.0 && w <= 1.0) best = std::min(best, t);
      }
      out.push_back(best);
    }
  }
  return out;
}

// The kernels this build and machine run, each of which the scan must give the same bits on.
std::vector<LaneKernel> kernels_here() {
  std::vector<LaneKernel> out;
  // Kernels that are not available are left out rather than failed, so a machine without AVX-512
  // simply checks fewer of them.
  for (const LaneKernel k : {LaneKernel::kPortable, LaneKernel::kAvx2, LaneKernel::kAvx512}) {
    if (lane_kernel_available(k)) out.push_back(k);
  }
  return out;
}

// The readings, checking that the scan wrote nothing past its cars' rows
// (a vector loop's last lanes).
std::vector<double> run_scan(const Track& tr, const RangeSensor& sensor, const ScanCars& cars,
                             batch::WorkerPool* pool = nullptr, const ScanLayout& layout = {}) {
  constexpr std::size_t kGuard = 16;
  // Infinity cannot be mistaken for a reading, since make_range_sensor refuses an infinite
  // max_range. The guard is 16 doubles, two full vectors of eight lanes.
  const double kUntouched = std::numeric_limits<double>::infinity();
  const std::size_t n = cars.count * sensor.config.beams;
  std::vector<double> out(n + kGuard, kUntouched);
  scan(tr, sensor, cars, out.data(), pool, layout);
  for (std::size_t i = n; i < out.size(); ++i) {
    EXPECT_EQ(out[i], kUntouched) << "written past the rows at " << i - n;
  }
  // The guard is cut off so that callers get exactly count * beams readings, car after car.
  out.resize(n);
  return out;
}

// Compares bytes rather than values: 0.0 and -0.0 differ here, while NaNs with the same bits
// match, which the test with a NaN pose relies on. It stops at the first difference, as one wrong
// lane often spoils a whole row.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b,
                      const char* what) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) {
      ADD_FAILURE() << what << ": reading " << i << " is " << a[i] << ", expected " << b[i];
      return;
    }
  }
}

TEST(Scan, ReadingsAreTheBitsOfTryingEverySegmentWithEveryBeam) {
  struct Setup {
    std::size_t beams;
    double fov, range, mount_x, mount_y, mount_yaw;
  };
  const std::vector<Setup> setups = {
      {64, 1.5 * kPi, 10.0, 0.0, 0.0, 0.0},
      {1080, 1.5 * kPi, 10.0, 0.2, 0.0, 0.0},
      {1, 1.0, 30.0, 0.1, 0.05, 0.0},
      {7, 2.0 * kPi, 4.0, -0.1, 0.0, kPi},
      {360, 2.0 * kPi, 25.0, 0.15, -0.05, 0.3},
      {33, 0.2, 50.0, 0.0, 0.0, -1.0},
      // Beam counts just past whole vectors (4, 8 lanes), wide enough that
      // runs wrap past beam 0: a lane's reading going to a neighbour shows.
      {9, 2.0 * kPi, 30.0, 0.0, 0.0, 0.2},
      {1083, 2.0 * kPi, 30.0, 0.1, 0.0, 0.0},
  };
  // Raised before each use, so every pair of track and setup gets its own set of cars.
  std::uint64_t seed = 1;
  for (const Track& tr : testing::test_tracks()) {
    for (const Setup& st : setups) {
      RangeSensorConfig cfg;
      cfg.beams = st.beams;
      cfg.fov = st.fov;
      cfg.max_range = st.range;
      cfg.mount_x = st.mount_x;
      cfg.mount_y = st.mount_y;
      cfg.mount_yaw = st.mount_yaw;
      RangeSensor sensor = make_range_sensor(cfg);
      const Cars cars = cars_on(tr, ++seed, 12);
      for (const bool with_cars : {false, true}) {
        for (const bool grouped : {false, true}) {
          // The expected readings are worked out once and shared by all kernels, so agreeing with
          // them also means that the kernels agree with each other.
          const std::vector<double> want = scan_everything(tr, sensor, cars, with_cars, grouped);
          for (const LaneKernel kernel : kernels_here()) {
            SCOPED_TRACE(to_string(kernel));
            // The kernel is a plain field of the finished sensor, so switching it leaves the beam
            // directions as they were. This is why the sensor is not const.
            sensor.kernel = kernel;
            expect_same_bits(run_scan(tr, sensor, cars.view(with_cars, grouped)), want, "scan");
          }
        }
      }
    }
  }
}

// A track with walls: its own edges as two walls and small octagonal pillars
// on the centreline, so that runs of segments meet where one wall ends and
// the next begins.
Track walled(const Track& tr) {
  std::vector<double> wx, wy;
  // Wall w takes the points from offset[w] up to, but not including, offset[w + 1]. There is one
  // more offset than there are walls, hence the size() - 1 passed to build_track.
  std::vector<std::size_t> offset{0};
  for (const auto* side : {&tr.left_x, &tr.right_x}) {
    // Picks the y values of the same side as the x values, by comparing addresses.
    const auto& ys = side == &tr.left_x ? tr.left_y : tr.right_y;
    wx.insert(wx.end(), side->begin(), side->end());
    wy.insert(wy.end(), ys.begin(), ys.end());
    offset.push_back(wx.size());
  }
  // A pillar at points 5, 42, 79 and so on. Its eight points lie 0.2 m from the centre at steps of
  // 45 degrees, and the first is not repeated at the end because walls are closed by themselves.
  for (std::size_t k = 5; k < tr.size(); k += 37) {
    for (int c = 0; c < 8; ++c) {
      wx.push_back(tr.x[k] + 0.2 * std::cos(c * kPi / 4));
      wy.push_back(tr.y[k] + 0.2 * std::sin(c * kPi / 4));
    }
    offset.push_back(wx.size());
  }
  return build_track(tr.x.data(), tr.y.data(), tr.w_right.data(), tr.w_left.data(), tr.size(),
                     wx.data(), wy.data(), offset.data(), offset.size() - 1);
}

TEST(Scan, WallsAreSeenAsTheBitsOfTryingEveryWallSegment) {
  RangeSensorConfig cfg;
  cfg.beams = 360;
  cfg.fov = 2.0 * kPi;
  cfg.max_range = 25.0;
  RangeSensor sensor = make_range_sensor(cfg);
  std::uint64_t seed = 40;
  for (const Track& plain : testing::test_tracks()) {
    const Track tr = walled(plain);
    // Without this check the test could pass on the plain edges alone and prove nothing about
    // walls.
    ASSERT_TRUE(tr.has_walls);
    ASSERT_GT(tr.edge_starts.size(), 2u);
    const Cars cars = cars_on(tr, ++seed, 12);
    const std::vector<double> want = scan_everything(tr, sensor, cars, true, false);
    for (const LaneKernel kernel : kernels_here()) {
      SCOPED_TRACE(to_string(kernel));
      sensor.kernel = kernel;
      expect_same_bits(run_scan(tr, sensor, cars.view(true, false)), want, "walled scan");
    }
    // Inside the walls: the parity of every wall segment the ray towards +x crosses.
    for (std::size_t i = 0; i < cars.x.size(); ++i) {
      const double x = cars.x[i];
      const double y = cars.y[i];
      // An odd number of crossings means inside. A point within a pillar has one crossing more
      // than the track around it, so it comes out as outside.
      bool inside = false;
      for (std::size_t j = 0; j < tr.edge_ax.size(); ++j) {
        const double ay = tr.edge_ay[j];
        const double by = tr.edge_by[j];
        // A segment counts only if its ends lie on different sides of y. Using the same strict
        // comparison for both ends counts a corner lying exactly at y once for a wall passing
        // through it, and it skips level segments, so the division by edge_ey below is never by
        // zero.
        if ((ay > y) == (by > y)) continue;
        if (tr.edge_ax[j] + (y - ay) * tr.edge_ex[j] / tr.edge_ey[j] > x) inside = !inside;
      }
      EXPECT_EQ(inside_walls(tr, x, y), inside) << i;
    }
  }
}

// With a grid of cells, each car takes its segments from its cell: the same
// bits as trying everything, for sensors inside cells, on their corners
// (where rounding may put them in either neighbour), outside the grid (found
// the usual way), on tracks with walls, and with a grid for another range
// (left unused).
TEST(Scan, SegmentsFromTheGridsCellsGiveTheBitsOfTryingEverything) {
  struct Setup {
    std::size_t beams;
    double fov, range;
  };
  const std::vector<Setup> setups = {
      {64, 1.5 * kPi, 10.0}, {1083, 2.0 * kPi, 30.0}, {7, 2.0 * kPi, 4.0}};
  std::uint64_t seed = 70;
  for (const Track& plain : testing::test_tracks()) {
    for (const bool with_walls : {false, true}) {
      const Track tr = with_walls ? walled(plain) : plain;
      for (const Setup& st : setups) {
        RangeSensorConfig cfg;
        cfg.beams = st.beams;
        cfg.fov = st.fov;
        cfg.max_range = st.range;
        RangeSensor sensor = make_range_sensor(cfg);
        const ScanGrid grid = make_scan_grid(tr, st.range);
        ASSERT_FALSE(grid.empty());
        // Only the poses are changed below; the corners keep the places cars_on gave them. Both
        // the scan and the reference read those same corners, so the comparison still holds.
        Cars cars = cars_on(tr, ++seed, 12);
        // Half the sensors (at the cars' centres: no mount offset) on a cell corner.
        for (std::size_t i = 0; i < cars.x.size(); i += 2) {
          // Rounds to the nearest whole number of cells from the grid's origin. With x0 = 0 and a
          // cell of 2, x = 5.3 gives round(2.65) = 3 and so 6.
          cars.x[i] = grid.x0 + std::round((cars.x[i] - grid.x0) / grid.cell) * grid.cell;
          cars.y[i] = grid.y0 + std::round((cars.y[i] - grid.y0) / grid.cell) * grid.cell;
        }
        // Two cars off the grid: beyond its lower left corner and its far side.
        cars.x[1] = grid.x0 - 0.5;
        cars.x[3] = grid.x0 + static_cast<double>(grid.nx) * grid.cell + 0.5;
        // A grid for half the range need only hold segments within that half, so taking segments
        // from it could miss hits farther out. The scan has to notice the mismatch and give the
        // full readings anyway.
        const ScanGrid other = make_scan_grid(tr, 0.5 * st.range);
        for (const bool with_cars : {false, true}) {
          const std::vector<double> want = scan_everything(tr, sensor, cars, with_cars, false);
          for (const LaneKernel kernel : kernels_here()) {
            SCOPED_TRACE(to_string(kernel));
            sensor.kernel = kernel;
            for (const ScanGrid* g : {&grid, &other}) {
              ScanLayout layout;
              layout.grid = g;
              expect_same_bits(run_scan(tr, sensor, cars.view(with_cars, false), nullptr, layout),
                               want, g == &grid ? "grid scan" : "another range's grid");
            }
          }
        }
      }
    }
  }
}

TEST(ScanGrid, CellsHoldEveryLeafWithinReachOfTheirPoints) {
  for (const Track& tr : testing::test_tracks()) {
    const double range = 3.0;
    const ScanGrid grid = make_scan_grid(tr, range);
    // The runs of cell c are those from first[c] up to first[c + 1], so the list needs one entry
    // more than there are cells, and its last entry is the total number of runs.
    ASSERT_EQ(grid.first.size(), grid.nx * grid.ny + 1);
    EXPECT_EQ(grid.first.back(), grid.run_begin.size());
    // From points spread over cells, every segment within the range lies in a
    // run of the point's cell.
    sim::Rng rng(5);
    for (int n = 0; n < 200; ++n) {
      const double x = grid.x0 + rng.uniform(0.0, static_cast<double>(grid.nx) * grid.cell);
      const double y = grid.y0 + rng.uniform(0.0, static_cast<double>(grid.ny) * grid.cell);
      // Cells are numbered row by row: with nx = 10, column 3 of row 2 is cell 23.
      const auto c = static_cast<std::size_t>(std::floor((y - grid.y0) / grid.cell)) * grid.nx +
                     static_cast<std::size_t>(std::floor((x - grid.x0) / grid.cell));
      for (std::size_t j = 0; j < tr.edge_ax.size(); ++j) {
        const Box b{std::min(tr.edge_ax[j], tr.edge_bx[j]), std::min(tr.edge_ay[j], tr.edge_by[j]),
                    std::max(tr.edge_ax[j], tr.edge_bx[j]), std::max(tr.edge_ay[j], tr.edge_by[j])};
        // The distance to a segment's bounding box is never more than the distance to the segment
        // itself, so this asks for every segment within range and some just beyond it. Both sides
        // are squared.
        if (box_distance2(b, x, y) > range * range) continue;
        bool held = false;
        for (std::uint32_t r = grid.first[c]; r < grid.first[c + 1]; ++r) {
          // A run covers segments from run_begin up to, but not including, run_end; one run
          // holding the segment is enough.
          held = held || (grid.run_begin[r] <= j && j < grid.run_end[r]);
        }
        EXPECT_TRUE(held) << "segment " << j << " from (" << x << ", " << y << ")";
      }
    }
  }
  EXPECT_THROW(make_scan_grid(testing::test_tracks()[0], 0.0), std::invalid_argument);
}

TEST(Walls, WithoutWallsTheInsideTestIsTheWidths) {
  for (const Track& tr : testing::test_tracks()) {
    const Cars cars = cars_on(tr, 9, 50);
    for (std::size_t i = 0; i < cars.x.size(); ++i) {
      const Projection p = project(tr, cars.x[i], cars.y[i]);
      EXPECT_EQ(inside_walls(tr, cars.x[i], cars.y[i]), inside_at(tr, p.d, p.segment, p.fraction));
    }
    // A NaN coordinate must count as outside rather than throw or pass as inside.
    EXPECT_FALSE(inside_walls(tr, std::nan(""), 0.0));
  }
}

TEST(Walls, FaultsAreNamedAndTheCentrelineIsKeptBitForBit) {
  const Track plain = testing::test_tracks().front();
  const Track tr = walled(plain);
  // Adding walls changes what the sensor sees, but progress along the track and the stored widths
  // must stay identical to the last bit.
  EXPECT_EQ(std::memcmp(tr.s0.data(), plain.s0.data(), plain.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(tr.w_left.data(), plain.w_left.data(), plain.size() * sizeof(double)), 0);
  // Shared by the cases below: the first three points form a sound triangle, and the fourth
  // repeats the third.
  const double x[4] = {0, 1, 1, 1};
  const double y[4] = {0, 0, 1, 1};
  const std::size_t three[2] = {0, 3};
  EXPECT_EQ(describe(check_walls(x, y, three, 1)), "sound walls");
  const std::size_t four[2] = {0, 4};
  EXPECT_EQ(describe(check_walls(x, y, four, 1)), "wall 0, point 3: repeats the point before it");
  // The offsets give the first wall three points and the second only two, so the message must name
  // wall 1.
  const std::size_t two[3] = {0, 3, 5};
  EXPECT_EQ(describe(check_walls(x, y, two, 2)),
            "wall 1: too few points (a closed wall needs at least 3)");
  const double bad_x[3] = {0, std::nan(""), 1};
  EXPECT_EQ(describe(check_walls(bad_x, y, three, 1)), "wall 0, point 1: non-finite coordinate");
  // build_track must refuse the same wall that check_walls has just described, rather than build a
  // track with a NaN in it.
  EXPECT_THROW(build_track(plain.x.data(), plain.y.data(), plain.w_right.data(),
                           plain.w_left.data(), plain.size(), bad_x, y, three, 1),
               std::invalid_argument);
}

TEST(Scan, TheSensorSitsAtItsMountAndSeesOtherCarsButNotItsOwn) {
  // A straight corridor along x, 4 m wide: a sensor looking straight ahead from
  // 0.3 m ahead of the centre of gravity reads to the car in front.
  const testing::Points corridor{{0, 100, 100, 0}, {0, 0, 50, 50}, {2, 2, 2, 2}, {2, 2, 2, 2}};
  const Track tr = corridor.build();
  RangeSensorConfig cfg;
  cfg.beams = 1;
  cfg.max_range = 50.0;
  cfg.mount_x = 0.3;
  const RangeSensor sensor = make_range_sensor(cfg);
  Cars cars;
  // Both cars face along +x at y = 25, midway between the long sides of the loop, 10 m apart.
  for (const double x : {20.0, 30.0}) {
    cars.x.push_back(x);
    cars.y.push_back(25.0);
    cars.yaw.push_back(0.0);
    double c[8];
    footprint_corners(x, 25.0, 1.0, 0.0, Footprint{0.3, 0.2, 0.15}, c);
    cars.corners.insert(cars.corners.end(), c, c + 8);
    cars.group.push_back(0);
    cars.seed.push_back(0);
    cars.index.push_back(0);
  }
  const std::vector<double> r = run_scan(tr, sensor, cars.view(true, false));
  // The sensor is at 20 + 0.3 = 20.3 and the rear of the other car at 30 - 0.2 = 29.8, so the
  // reading is 9.5 m. A small tolerance is allowed because the expected value is summed in another
  // order than the scan's.
  EXPECT_NEAR(r[0], 30.0 - 0.2 - 20.3, 1e-12);  // to the rear of the car ahead
  EXPECT_EQ(r[1], 50.0);  // nothing ahead within range: its own body is not in the way
  // With the front car in another group, the beam goes on to the far side of the loop, more than
  // 70 m away, and so reads the maximum range.
  cars.group[1] = 1;
  EXPECT_EQ(run_scan(tr, sensor, cars.view(true, true))[0], 50.0);  // another race
}

TEST(Scan, NoiseAndDropoutAreTheDocumentedDrawsOfTheCarsStream) {
  const Track tr = testing::bundled("speedway").build();
  RangeSensorConfig cfg;
  cfg.beams = 64;
  const RangeSensor clean = make_range_sensor(cfg);
  cfg.noise_std = 0.05;
  cfg.dropout = 0.1;
  const RangeSensor noisy = make_range_sensor(cfg);
  Cars cars = cars_on(tr, 77, 40);
  // The clean sensor differs only in noise and dropout, so its readings are the exact distances
  // that the noise is applied to.
  const std::vector<double> exact = run_scan(tr, clean, cars.view(false, false));
  const std::vector<double> read = run_scan(tr, noisy, cars.view(false, false));
  double dropped = 0.0;
  double hits = 0.0;
  for (std::size_t i = 0; i < cars.x.size(); ++i) {
    // Each car's stream is rebuilt from its own seed and scan index alone, with no state carried
    // from other cars or earlier scans.
    sim::Rng rng(sim::derive_seed(cars.seed[i], cars.index[i]));
    for (std::size_t k = 0; k < cfg.beams; ++k) {
      // Two draws per beam, the uniform one first, and taken even when the beam hits nothing.
      // Drawing only on a hit would shift the stream for all later beams of the car.
      const double u = rng.uniform();
      const double z = rng.normal();
      const double r = exact[i * cfg.beams + k];
      double want = r;
      // A beam that hit nothing stays at max_range without noise, so it is also left out of the
      // dropout rate.
      if (r < cfg.max_range) {
        hits += 1.0;
        // A dropped beam reads as if it had hit nothing. Otherwise the noisy value is held within
        // 0 and max_range: r = 0.02 with z = -1 gives -0.03, which becomes 0.
        want = u < cfg.dropout ? cfg.max_range
                               : std::min(std::max(r + cfg.noise_std * z, 0.0), cfg.max_range);
        dropped += u < cfg.dropout ? 1.0 : 0.0;
      }
      EXPECT_EQ(read[i * cfg.beams + k], want) << i << ", " << k;
    }
  }
  // There are at most 40 * 64 = 2560 hits. With that many, the rate has a standard deviation of
  // about 0.006, so 0.03 leaves ample room.
  EXPECT_NEAR(dropped / hits, 0.1, 0.03);
  // A scan is a function of its own seed and index: shuffling the others' changes nothing.
  const std::vector<double> again = run_scan(tr, noisy, cars.view(false, false));
  expect_same_bits(again, read, "repeat");
  // One car gets a new seed and another a new index, to show that either one alone changes that
  // car's row and no other.
  cars.seed[3] += 1;
  cars.index[5] += 1;
  const std::vector<double> moved = run_scan(tr, noisy, cars.view(false, false));
  for (std::size_t i = 0; i < cars.x.size(); ++i) {
    // Each row is 64 readings, the beam count set above.
    const bool changed =
        !std::equal(moved.begin() + i * 64, moved.begin() + (i + 1) * 64, read.begin() + i * 64);
    EXPECT_EQ(changed, i == 3 || i == 5) << i;
  }
}

TEST(Scan, BitsDoNotDependOnTheThreadCountAndANonFinitePoseReadsNaN) {
  const Track tr = testing::bundled("hairpins").build();
  RangeSensorConfig cfg;
  cfg.beams = 90;
  cfg.noise_std = 0.02;
  cfg.dropout = 0.05;
  const RangeSensor sensor = make_range_sensor(cfg);
  // 101 cars do not divide evenly among two or three threads, so the shares are uneven.
  Cars cars = cars_on(tr, 5, 101);
  // Set after the corners were computed, so car 17's body stays finite and the other cars can
  // still see it; only its own row should turn to NaN.
  cars.yaw[17] = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> one = run_scan(tr, sensor, cars.view(true, true));
  for (unsigned threads : {2u, 3u}) {
    batch::WorkerPool pool(threads);
    // Every thread count is held to the run without a pool, including the NaN row, which an
    // ordinary == would report as different.
    expect_same_bits(run_scan(tr, sensor, cars.view(true, true), &pool), one, "threads");
  }
  EXPECT_TRUE(std::all_of(one.begin() + 17 * 90, one.begin() + 18 * 90,
                          [](double v) { return std::isnan(v); }));
}

TEST(RangeSensorConfig, RefusesEachFieldOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each row spoils one value of an otherwise sound config, {0, 0, 0, 1.0, 8, 10.0, 0, 0}, so the
  // refusal can only come from the named field. The 6.3 is just over a full turn, 2 * pi = 6.283.
  const std::vector<std::pair<RangeSensorConfig, const char*>> bad = {
      {RangeSensorConfig{0, 0, 0, 1.0, 0, 10.0, 0, 0}, "beams"},
      {RangeSensorConfig{0, 0, 0, 0.0, 8, 10.0, 0, 0}, "fov"},
      {RangeSensorConfig{0, 0, 0, 6.3, 8, 10.0, 0, 0}, "fov"},
      {RangeSensorConfig{0, 0, 0, nan, 8, 10.0, 0, 0}, "fov"},
      {RangeSensorConfig{0, 0, 0, 1.0, 8, 0.0, 0, 0}, "max_range"},
      {RangeSensorConfig{0, 0, 0, 1.0, 8, inf, 0, 0}, "max_range"},
      {RangeSensorConfig{0, 0, 0, 1.0, 8, 10.0, -0.1, 0}, "noise_std"},
      {RangeSensorConfig{0, 0, 0, 1.0, 8, 10.0, 0, 1.5}, "dropout"},
      {RangeSensorConfig{0, 0, 0, 1.0, 8, 10.0, 0, nan}, "dropout"},
      {RangeSensorConfig{nan, 0, 0, 1.0, 8, 10.0, 0, 0}, "mount"},
  };
  for (const auto& [cfg, field] : bad) {
    try {
      make_range_sensor(cfg);
      // Reached only if nothing was thrown, so a config that is wrongly accepted fails the test.
      ADD_FAILURE() << field << " accepted";
    } catch (const std::invalid_argument& e) {
      // The message has to contain the field's name, so a refusal for the wrong reason fails too.
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
  // Beams fan from the right end of the field of view to the left end.
  RangeSensorConfig fan;
  fan.beams = 3;
  fan.fov = 2.0;
  fan.mount_yaw = 0.5;
  const RangeSensor s = make_range_sensor(fan);
  // The fan is centred on mount_yaw and both ends carry a beam: 0.5 - 1 = -0.5, then steps of 2.0
  // / (3 - 1) = 1. These values are exact in binary, so they can be compared with ==.
  EXPECT_EQ(s.angle, (std::vector<double>{-0.5, 0.5, 1.5}));
}

}  // namespace
}  // namespace vorne::race
