// _vorne_race: the native side of vorne.Track and the race judging. Arrays are
// checked here, once per call, naming the argument; the kernels then run
// without the interpreter lock, split over a Workers pool when one is given.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorne/batch/worker_pool.hpp"
#include "vorne/bindings/array_checks.hpp"
#include "vorne/race/contacts.hpp"
#include "vorne/race/laps.hpp"
#include "vorne/race/parallel.hpp"
#include "vorne/race/placement.hpp"
#include "vorne/race/range_sensor.hpp"
#include "vorne/race/track.hpp"

namespace py = pybind11;

namespace {

using vorne::bindings::converted_array;
using vorne::bindings::ConvertedArray;
using vorne::bindings::in_place_array;
using vorne::bindings::kAnyLength;

// An argument numpy can turn into an array: checked and converted by the
// call itself, so that its errors name the argument. Typed for the stubs.
struct ArrayLike {
  // An owning reference, so the object stays alive while the call works on it. The struct is a
  // type of its own so that it can have its own caster and its own name in the signatures.
  py::object obj;
};
// A caller's array the call updates in place (checked by the call).
struct DoublesInPlace {
  // The same member as in ArrayLike, but a separate type, because these arrays may not be
  // converted: writes to a converted copy would be lost to the caller.
  py::object obj;
};
struct IntsInPlace {
  // The int64 counterpart, for the lap counters that are whole numbers: next_line, laps and
  // void_line.
  py::object obj;
};
// Declared ahead because MaybeWorkers needs no more than a pointer; the class itself comes after
// the casters.
class Workers;
// A Workers pool or None (the calling thread alone).
struct MaybeWorkers {
  Workers* pool = nullptr;
};

}  // namespace

namespace pybind11::detail {
// load takes whatever object it is given and returns true, so pybind11 does not refuse the
// argument with its general signature error. Checking is left to the function bodies, which know
// the argument's name and the shape it must have.
template <>
struct type_caster<ArrayLike> {
  PYBIND11_TYPE_CASTER(ArrayLike, const_name("numpy.typing.ArrayLike"));
  bool load(handle src, bool /*convert*/) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const ArrayLike& a, return_value_policy /*policy*/, handle /*parent*/) {
    // pybind11 expects cast to hand over a new reference. Without inc_ref the receiver would
    // release a reference that was not its own.
    return a.obj.inc_ref();
  }
};
// The text in const_name is what signatures and stubs show; load does not test for it. The dtype
// is checked when the function body passes the object to in_place_array or scan_rows.
template <>
struct type_caster<DoublesInPlace> {
  PYBIND11_TYPE_CASTER(DoublesInPlace, const_name("numpy.typing.NDArray[numpy.float64]"));
  bool load(handle src, bool /*convert*/) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const DoublesInPlace& a, return_value_policy /*policy*/, handle /*parent*/) {
    return a.obj.inc_ref();
  }
};
template <>
struct type_caster<IntsInPlace> {
  PYBIND11_TYPE_CASTER(IntsInPlace, const_name("numpy.typing.NDArray[numpy.int64]"));
  bool load(handle src, bool /*convert*/) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const IntsInPlace& a, return_value_policy /*policy*/, handle /*parent*/) {
    return a.obj.inc_ref();
  }
};
// load is declared here and defined further down, since its body uses isinstance and cast on
// Workers, which need the complete class.
template <>
struct type_caster<MaybeWorkers> {
  PYBIND11_TYPE_CASTER(MaybeWorkers, const_name("Workers | None"));
  bool load(handle src, bool convert);
  static handle cast(const MaybeWorkers& /*w*/, return_value_policy /*policy*/, handle /*parent*/) {
    return none().release();
  }
};
}  // namespace pybind11::detail

namespace {

using Doubles = py::array_t<double>;
using Ints = py::array_t<std::int64_t>;
using Bools = py::array_t<bool>;
using Maybe = std::optional<ArrayLike>;

using vorne::race::Track;

// Small enough that the cast from int64 to unsigned in the Workers constructor keeps the value.
constexpr unsigned kMaxThreads = 256;

// A thread pool the kernels share; one call at a time.
class Workers {
 public:
  explicit Workers(std::int64_t threads) {
    if (threads < 1 || threads > kMaxThreads) {
      throw py::value_error("threads must be between 1 and " + std::to_string(kMaxThreads) +
                            ", got " + std::to_string(threads));
    }
    pool_ = std::make_unique<vorne::batch::WorkerPool>(static_cast<unsigned>(threads));
  }
  unsigned threads() const { return pool_->parts(); }

  // Holds the pool for one call (with the interpreter lock held, so a flag serves).
  class Use {
   public:
    // A null pool makes the guard do nothing, so callers need no branch for None. When this
    // throws, the destructor does not run, and the flag of the call in progress stays set.
    explicit Use(Workers* w) : w_(w) {
      if (w_ == nullptr) return;
      if (w_->busy_) {
        throw std::runtime_error("these Workers are running another call; they run one at a time");
      }
      w_->busy_ = true;
    }
    // Has to run with the interpreter lock held. Callers therefore declare the Use outside the
    // block that releases the lock, so that it is destroyed after the lock is back.
    ~Use() {
      if (w_ != nullptr) w_->busy_ = false;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // Null passes through to the kernels, which then run on the calling thread.
    vorne::batch::WorkerPool* pool() const { return w_ != nullptr ? w_->pool_.get() : nullptr; }

   private:
    Workers* w_;
  };

 private:
  std::unique_ptr<vorne::batch::WorkerPool> pool_;
  bool busy_ = false;
};

}  // namespace

// It stands outside the unnamed namespaces because the caster belongs to pybind11::detail.
bool pybind11::detail::type_caster<MaybeWorkers>::load(handle src, bool /*convert*/) {
  if (src.is_none()) {
    value.pool = nullptr;
    return true;
  }
  // Returning false makes pybind11 raise its TypeError for an object that is neither None nor a
  // Workers. The pointer taken below is borrowed: the Python argument keeps the pool alive during
  // the call.
  if (!isinstance<Workers>(src)) return false;
  value.pool = src.cast<Workers*>();
  return true;
}

namespace {

// These strings reach Python through check_centreline, so changing one changes what callers
// compare against. A new enumerator needs a case here; until it has one it is reported as
// "unknown".
const char* fault_kind(vorne::race::CentrelineFault f) {
  using vorne::race::CentrelineFault;
  switch (f) {
    case CentrelineFault::kNone:
      return "none";
    case CentrelineFault::kNonFinite:
      return "non_finite";
    case CentrelineFault::kNegativeWidth:
      return "negative_width";
    case CentrelineFault::kTooLarge:
      return "too_large";
    case CentrelineFault::kTooFewPoints:
      return "too_few_points";
    case CentrelineFault::kRepeatsPoint:
      return "repeats_point";
    case CentrelineFault::kTooShort:
      return "too_short";
    case CentrelineFault::kCrossesItself:
      return "crosses_itself";
    case CentrelineFault::kTurnsBack:
      return "turns_back";
  }
  return "unknown";
}

// Owns the four converted arrays, so the raw pointers given to check_centreline and build_track
// hold for as long as the Centreline is in scope.
struct Centreline {
  ConvertedArray<double> x, y, w_right, w_left;
  std::size_t n = 0;
};

Centreline centreline_arrays(const ArrayLike& x, const ArrayLike& y, const ArrayLike& wr,
                             const ArrayLike& wl) {
  Centreline c;
  // x may have any length and sets n; the other three are checked against it, so a mismatch is
  // reported under the name of the array that differs from x.
  c.x = converted_array<double>(x.obj, "x", {kAnyLength});
  const py::ssize_t n = c.x.shape(0);
  c.y = converted_array<double>(y.obj, "y", {n});
  c.w_right = converted_array<double>(wr.obj, "w_right", {n});
  c.w_left = converted_array<double>(wl.obj, "w_left", {n});
  c.n = static_cast<std::size_t>(n);
  return c;
}

// Closed polylines laid out for build_track: all points in order, and where
// each polyline begins (one more entry than polylines).
struct Walls {
  std::vector<double> x, y;
  // Starts at 0 and gains the running total after each wall: walls of 4 and 3 points give 0, 4, 7,
  // and wall k is the points from offset[k] up to offset[k + 1]. An empty wall repeats the offset
  // before it.
  std::vector<std::size_t> offset{0};
};

Walls wall_arrays(const std::vector<ArrayLike>& walls) {
  Walls w;
  for (std::size_t k = 0; k < walls.size(); ++k) {
    // The index goes into the name, so an error says which wall it means. The string is a local
    // because the call below takes a pointer into it.
    const std::string what = "walls[" + std::to_string(k) + "]";
    auto a = converted_array<double>(walls[k].obj, what.c_str(), {kAnyLength, 2});
    const py::ssize_t m = a.shape(0);
    for (py::ssize_t i = 0; i < m; ++i) {
      // The points lie row by row, so point i has its x at 2 * i and its y at 2 * i + 1.
      w.x.push_back(a.data()[2 * i]);
      w.y.push_back(a.data()[2 * i + 1]);
    }
    w.offset.push_back(w.x.size());
  }
  return w;
}

// A py::array is a reference to a numpy object, so clearing the flag through the by-value
// parameter changes the very object that is returned.
Doubles read_only(Doubles a) {
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// A read-only view of a track's array, kept alive by the track's Python object.
Doubles view(const py::object& owner, const std::vector<double>& v) {
  // With owner as the base nothing is copied, so the vector's buffer must stay put while the view
  // lives. PyTrack holds its Track as const, so it does not resize the vector. The view is
  // read-only because the kernels and other views read the same memory.
  return read_only(
      Doubles({static_cast<py::ssize_t>(v.size())}, {sizeof(double)}, v.data(), owner));
}

// Two of a track's arrays side by side, (n, 2), a read-only copy.
Doubles pairs_of(const std::vector<double>& a, const std::vector<double>& b) {
  // The length comes from a alone, so b must be at least as long.
  const std::size_t n = a.size();
  Doubles out({static_cast<py::ssize_t>(n), py::ssize_t{2}});
  auto m = out.mutable_unchecked<2>();
  for (std::size_t k = 0; k < n; ++k) {
    m(k, 0) = a[k];
    m(k, 1) = b[k];
  }
  return read_only(out);
}

class PyTrack {
 public:
  // Shared, because a PyRangeSensor takes its own reference: the geometry then outlives the Python
  // track if the sensor does. Being const, it can be read from several threads without a lock.
  explicit PyTrack(Track t) : track_(std::make_shared<const Track>(std::move(t))) {}
  const Track& track() const { return *track_; }
  std::shared_ptr<const Track> shared() const { return track_; }

  // The track's scan grid for this range, shared by every sensor of that range
  // on the track while any holds it (a thousand environments on one bundled
  // track build and keep one).
  std::shared_ptr<const vorne::race::ScanGrid> scan_grid(double max_range) const {
    // The mutex stays locked while a grid is built, so a second caller who wants the same range
    // waits and then finds it instead of building another.
    const std::lock_guard<std::mutex> lock(grids_->mutex);
    auto& held = grids_->held;
    // Entries whose grid no sensor holds any longer are cleared first, so the list does not grow
    // with ranges that have gone out of use.
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& g) { return g.expired(); }),
               held.end());
    for (const auto& g : held) {
      // lock() gives a strong reference or null, so a grid that expired since the clean-up is
      // passed over. The ranges are compared exactly: 10.0 and 10.0000001 get a grid each.
      auto grid = g.lock();
      if (grid && grid->range == max_range) return grid;
    }
    auto grid = std::make_shared<const vorne::race::ScanGrid>(
        vorne::race::make_scan_grid(*track_, max_range));
    // The list keeps a weak_ptr, so the returned reference is what holds the grid; once the last
    // sensor lets go, it is freed even though the track lives on.
    held.push_back(grid);
    return grid;
  }

 private:
  // Kept behind a shared_ptr, so that scan_grid can be const and still change the list, and so
  // that the mutex does not stop a PyTrack from being moved or copied. Copies share one list.
  struct Grids {
    std::mutex mutex;
    std::vector<std::weak_ptr<const vorne::race::ScanGrid>> held;
  };
  std::shared_ptr<const Track> track_;
  std::shared_ptr<Grids> grids_ = std::make_shared<Grids>();
};

// Without a hint the vector is empty, which callers turn into a null pointer. With a hint and n of
// 0 it is empty too, which does no harm as there is no point to look up. The values are copied
// because the converted array ends with this function.
std::vector<std::int64_t> hints(const Maybe& hint, py::ssize_t n) {
  std::vector<std::int64_t> out;
  if (!hint) return out;
  auto h = converted_array<std::int64_t>(hint->obj, "hint", {n});
  out.assign(h.data(), h.data() + n);
  return out;
}

// Runs on the calling thread with the interpreter lock held, one independent answer per point;
// unlike project it does not refuse a point that is not finite.
Bools inside_walls(const PyTrack& self, const ArrayLike& x_obj, const ArrayLike& y_obj) {
  auto x = converted_array<double>(x_obj.obj, "x", {kAnyLength});
  const py::ssize_t n = x.shape(0);
  auto y = converted_array<double>(y_obj.obj, "y", {n});
  Bools out(n);
  bool* o = out.mutable_data();
  for (py::ssize_t k = 0; k < n; ++k) {
    o[k] = vorne::race::inside_walls(self.track(), x.data()[k], y.data()[k]);
  }
  return out;
}

// Converts and checks the arguments, then lets go of the interpreter lock and splits the index
// range over the pool. A result depends on its own point and hint alone, so the way the range is
// split does not change it.
std::tuple<Doubles, Doubles, Ints, Doubles> project(const PyTrack& self, const ArrayLike& x_obj,
                                                    const ArrayLike& y_obj, const Maybe& hint_obj,
                                                    MaybeWorkers workers) {
  auto x = converted_array<double>(x_obj.obj, "x", {kAnyLength});
  const py::ssize_t n = x.shape(0);
  auto y = converted_array<double>(y_obj.obj, "y", {n});
  // The points are checked in order on this thread, so the error names the lowest bad index
  // whatever the number of workers.
  for (py::ssize_t k = 0; k < n; ++k) {
    if (!(std::isfinite(x.data()[k]) && std::isfinite(y.data()[k]))) {
      std::ostringstream s;
      s.precision(17);
      s << "point " << k << " is not finite: (" << x.data()[k] << ", " << y.data()[k]
        << "); Frenet coordinates need a finite point";
      throw py::value_error(s.str());
    }
  }
  const std::vector<std::int64_t> hint = hints(hint_obj, n);
  Doubles s(n), d(n), fraction(n);
  Ints segment(n);
  // Taken after the checks, so a call with bad arguments does not touch the pool's flag.
  Workers::Use use(workers.pool);
  {
    // The raw pointers are fetched while the interpreter lock is held, as mutable_data goes
    // through the Python objects. After the release the loop works on plain memory.
    const Track& tr = self.track();
    const double* px = x.data();
    const double* py_ = y.data();
    double* ps = s.mutable_data();
    double* pd = d.mutable_data();
    double* pf = fraction.mutable_data();
    std::int64_t* pk = segment.mutable_data();
    const std::int64_t* ph = hint.empty() ? nullptr : hint.data();
    py::gil_scoped_release release;
    // Index k writes slot k of the four outputs and nothing else, so runs on different threads
    // need no lock between them.
    auto run = [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        // kNoHint stands in for every point when the caller gave no hints.
        const vorne::race::Projection p =
            vorne::race::project(tr, px[k], py_[k], ph != nullptr ? ph[k] : vorne::race::kNoHint);
        ps[k] = p.s;
        pd[k] = p.d;
        pk[k] = p.segment;
        pf[k] = p.fraction;
      }
    };
    vorne::race::for_each_run(use.pool(), static_cast<std::size_t>(n), run);
  }
  return {s, d, segment, fraction};
}

// Takes d, segment and fraction in the form project returns them, so points projected once can be
// judged without a second projection.
Bools inside_at(const PyTrack& self, const ArrayLike& d_obj, const ArrayLike& seg_obj,
                const ArrayLike& frac_obj) {
  auto d = converted_array<double>(d_obj.obj, "d", {kAnyLength});
  const py::ssize_t n = d.shape(0);
  auto seg = converted_array<std::int64_t>(seg_obj.obj, "segment", {n});
  auto frac = converted_array<double>(frac_obj.obj, "fraction", {n});
  Bools out(n);
  bool* o = out.mutable_data();
  for (py::ssize_t k = 0; k < n; ++k) {
    o[k] = vorne::race::inside_at(self.track(), d.data()[k], seg.data()[k], frac.data()[k]);
  }
  return out;
}

using PlaceResult =
    std::tuple<Doubles, Doubles, Ints, Doubles, Doubles, Doubles, Doubles, Doubles, Bools>;

// Does in one call, over the pool, what project and footprint_corners do apart, and adds the
// heading error and the off-track flag. As in project, x sets the number of cars and the other
// arrays must match it.
PlaceResult place(const PyTrack& self, const ArrayLike& x_obj, const ArrayLike& y_obj,
                  const ArrayLike& yaw_obj, const ArrayLike& front_obj, const ArrayLike& rear_obj,
                  const ArrayLike& half_obj, const Maybe& hint_obj, MaybeWorkers workers) {
  auto x = converted_array<double>(x_obj.obj, "x", {kAnyLength});
  const py::ssize_t n = x.shape(0);
  auto y = converted_array<double>(y_obj.obj, "y", {n});
  auto yaw = converted_array<double>(yaw_obj.obj, "yaw", {n});
  auto front = converted_array<double>(front_obj.obj, "front", {n});
  auto rear = converted_array<double>(rear_obj.obj, "rear", {n});
  auto half = converted_array<double>(half_obj.obj, "half_width", {n});
  const std::vector<std::int64_t> hint = hints(hint_obj, n);
  Doubles s(n), d(n), fraction(n), herr(n), cos_yaw(n), sin_yaw(n);
  Ints segment(n);
  // Eight doubles a car: four corners of (x, y).
  Doubles corners({n, py::ssize_t{4}, py::ssize_t{2}});
  Bools off(n);
  // Backs the cast of the bool array's memory to uint8 further down: the kernel writes one byte
  // per car, and numpy reads one byte per bool.
  static_assert(sizeof(bool) == sizeof(std::uint8_t));
  // CarPoses and Placements are filled with pointers into the arrays above, so those arrays have
  // to stay in scope until place_cars returns.
  vorne::race::CarPoses cars;
  cars.count = static_cast<std::size_t>(n);
  cars.x = x.data();
  cars.y = y.data();
  cars.yaw = yaw.data();
  cars.front = front.data();
  cars.rear = rear.data();
  cars.half_width = half.data();
  cars.hint = hint.empty() ? nullptr : hint.data();
  vorne::race::Placements out;
  out.s = s.mutable_data();
  out.d = d.mutable_data();
  out.segment = segment.mutable_data();
  out.fraction = fraction.mutable_data();
  out.heading_error = herr.mutable_data();
  out.cos_yaw = cos_yaw.mutable_data();
  out.sin_yaw = sin_yaw.mutable_data();
  out.corners = corners.mutable_data();
  out.off_track = reinterpret_cast<std::uint8_t*>(off.mutable_data());
  Workers::Use use(workers.pool);
  {
    // place_cars gets plain pointers and the native pool, so no Python object is touched while the
    // lock is away.
    py::gil_scoped_release release;
    vorne::race::place_cars(self.track(), cars, out, use.pool());
  }
  return {s, d, segment, fraction, herr, cos_yaw, sin_yaw, corners, off};
}

// Takes the cosine and sine of the heading instead of the angle, so the cos and sin columns that
// place returns can be passed on as they are.
Doubles footprint_corners(const ArrayLike& x_obj, const ArrayLike& y_obj, const ArrayLike& cos_obj,
                          const ArrayLike& sin_obj, const ArrayLike& front_obj,
                          const ArrayLike& rear_obj, const ArrayLike& half_obj) {
  auto x = converted_array<double>(x_obj.obj, "x", {kAnyLength});
  const py::ssize_t n = x.shape(0);
  auto y = converted_array<double>(y_obj.obj, "y", {n});
  auto c = converted_array<double>(cos_obj.obj, "cos", {n});
  auto s = converted_array<double>(sin_obj.obj, "sin", {n});
  auto front = converted_array<double>(front_obj.obj, "front", {n});
  auto rear = converted_array<double>(rear_obj.obj, "rear", {n});
  auto half = converted_array<double>(half_obj.obj, "half_width", {n});
  Doubles out({n, py::ssize_t{4}, py::ssize_t{2}});
  double* o = out.mutable_data();
  for (py::ssize_t k = 0; k < n; ++k) {
    const vorne::race::Footprint fp{front.data()[k], rear.data()[k], half.data()[k]};
    // Car k's corners start at double 8 * k, so car 3 starts at 24, matching the (n, 4, 2) shape
    // of out.
    vorne::race::footprint_corners(x.data()[k], y.data()[k], c.data()[k], s.data()[k], fp,
                                   o + 8 * k);
  }
  return out;
}

// Compares a[k] with b[k] and no other combination; contacts is the one that looks for pairs
// within a single set. Both arrays advance by 8 doubles a rectangle.
Bools rectangles_touch(const ArrayLike& a_obj, const ArrayLike& b_obj) {
  auto a = converted_array<double>(a_obj.obj, "a", {kAnyLength, 4, 2});
  const py::ssize_t n = a.shape(0);
  auto b = converted_array<double>(b_obj.obj, "b", {n, 4, 2});
  Bools out(n);
  bool* o = out.mutable_data();
  for (py::ssize_t k = 0; k < n; ++k) {
    o[k] = vorne::race::rectangles_touch(a.data() + 8 * k, b.data() + 8 * k);
  }
  return out;
}

std::tuple<Bools, Ints> contacts(const ArrayLike& corners_obj, const Maybe& group_obj) {
  auto corners = converted_array<double>(corners_obj.obj, "corners", {kAnyLength, 4, 2});
  const py::ssize_t n = corners.shape(0);
  // Declared ahead of the branch, since g points into it while find_contacts runs.
  ConvertedArray<std::int64_t> group;
  if (group_obj) group = converted_array<std::int64_t>(group_obj->obj, "group", {n});
  Bools hit(n);
  std::vector<vorne::race::ContactPair> pairs;
  {
    const double* c = corners.data();
    const std::int64_t* g = group_obj ? group.data() : nullptr;
    auto* h = reinterpret_cast<std::uint8_t*>(hit.mutable_data());
    py::gil_scoped_release release;
    // The pairs come back in a std::vector because their number is not known beforehand and a
    // numpy array cannot be made without the interpreter lock. The hit flags have a known size and
    // are written in place.
    pairs = vorne::race::find_contacts(c, g, static_cast<std::size_t>(n), h);
  }
  // Back under the lock: the pairs are copied into int64 rows. Without contacts the array has
  // shape (0, 2), so callers can index its columns all the same.
  Ints out({static_cast<py::ssize_t>(pairs.size()), py::ssize_t{2}});
  auto m = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    m(i, 0) = static_cast<std::int64_t>(pairs[i].first);
    m(i, 1) = static_cast<std::int64_t>(pairs[i].second);
  }
  return {hit, out};
}

// The counter arrays belong to the caller and carry the race from one step to the next; progress
// and lap_time describe this step. The checks come before the kernel, the one place that writes to
// the counters, so a refused call leaves them as they were.
std::tuple<Doubles, Doubles> update_laps(
    double length, const ArrayLike& s_new_obj, const ArrayLike& time_obj, double dt,
    const DoublesInPlace& s_obj, const DoublesInPlace& position_obj, const IntsInPlace& next_obj,
    const DoublesInPlace& clock_obj, const IntsInPlace& laps_obj,
    const std::optional<IntsInPlace>& void_obj, const Maybe& outside_obj, double max_jump) {
  // Written as a negation so that NaN is refused: NaN > 0.0 is false, and the negation throws.
  if (!(length > 0.0 && std::isfinite(length))) {
    throw py::value_error("length must be positive and finite, got " + std::to_string(length));
  }
  auto s_new = converted_array<double>(s_new_obj.obj, "s_new", {kAnyLength});
  const py::ssize_t n = s_new.shape(0);
  auto time_before = converted_array<double>(time_obj.obj, "time_before", {n});
  // Taken in place, not converted: the updates made to a copy would be thrown away with it, and
  // the next step would start from old counters.
  auto s = in_place_array<double>(s_obj.obj, "s", {n});
  auto position = in_place_array<double>(position_obj.obj, "position", {n});
  auto next_line = in_place_array<std::int64_t>(next_obj.obj, "next_line", {n});
  auto clock = in_place_array<double>(clock_obj.obj, "clock", {n});
  auto laps = in_place_array<std::int64_t>(laps_obj.obj, "laps", {n});
  // The default max_jump of infinity sets no limit and so needs no void_line. A finite one, or an
  // outside array, does, as the voided laps would otherwise have nowhere to be recorded.
  if (!void_obj && (outside_obj || !std::isinf(max_jump))) {
    throw py::value_error("outside and max_jump void laps, which needs void_line");
  }
  // Minus infinity gets past the isinf test above and is caught here, along with zero, negative
  // numbers and NaN.
  if (std::isnan(max_jump) || max_jump <= 0.0) {
    throw py::value_error("max_jump must be positive, got " + std::to_string(max_jump));
  }
  // This array and outside exist even when their arguments were left out. The kernel's pointers
  // are therefore chosen by whether the argument was given, not by looking at the array.
  Ints void_line;
  if (void_obj) void_line = in_place_array<std::int64_t>(void_obj->obj, "void_line", {n});
  Bools outside;
  if (outside_obj) outside = converted_array<bool>(outside_obj->obj, "outside", {n});
  Doubles progress(n), lap_time(n);
  vorne::race::LapCounters counters;
  counters.s = s.mutable_data();
  counters.position = position.mutable_data();
  counters.next_line = next_line.mutable_data();
  counters.clock = clock.mutable_data();
  counters.laps = laps.mutable_data();
  counters.void_line = void_obj ? void_line.mutable_data() : nullptr;
  // Runs on the calling thread with the interpreter lock held, so no other Python thread sees the
  // counters half updated.
  vorne::race::update_laps(length, s_new.data(), time_before.data(), dt,
                           static_cast<std::size_t>(n), counters, progress.mutable_data(),
                           lap_time.mutable_data(), outside_obj ? outside.data() : nullptr,
                           max_jump);
  return {progress, lap_time};
}

// The caller's block of rows a scan writes into: float64, (n, beams), each
// row's readings next to each other and the rows any whole number of float64
// apart at least a row long (a block of columns of a wider array will do).
Doubles scan_rows(const py::handle& obj, py::ssize_t n, py::ssize_t beams) {
  // isinstance tests the dtype and converts nothing. A list or a float32 array is refused, since
  // readings written to a converted copy would not reach the caller.
  if (!py::isinstance<Doubles>(obj)) {
    throw py::type_error("out must be a numpy array of float64, written in place");
  }
  auto a = py::reinterpret_borrow<Doubles>(obj);
  vorne::bindings::check_shape(a, "out", {n, beams});
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  // Take 108 beams in an array 115 columns wide: its rows are 920 bytes apart, which is at least
  // 108 * 8 = 864 and a multiple of 8. Reversed rows have a negative stride and fail. With fewer
  // than two rows there is no distance between rows to check.
  const bool rows_ok = n < 2 || (a.strides(0) >= beams * item && a.strides(0) % item == 0);
  // With a single beam there is no step from one reading to the next, so strides(1) is not looked
  // at.
  if (!a.writeable() || !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) ||
      (beams > 1 && a.strides(1) != item) || !rows_ok) {
    throw py::value_error(
        "out must be writable and aligned, each row's readings next to each other and its rows "
        "in order at least a row apart (a C-contiguous array, or a block of its columns)");
  }
  return a;
}

// Whether two arrays' memory (from the first byte to the last they span) meets.
bool overlaps(const py::array& a, const py::array& b) {
  // The span ends one item after the last element, whose offset is the sum of (size - 1) * stride
  // over the axes. Shape (3, 108) with strides (920, 8) gives 1840 + 856 + 8 = 2704 bytes. Gaps
  // between rows belong to the span, so memory in the skipped columns counts as meeting it.
  const auto span = [](const py::array& v) {
    const auto* begin = static_cast<const char*>(v.data());
    py::ssize_t last = 0;
    for (py::ssize_t d = 0; d < v.ndim(); ++d) {
      // An axis of length 0 means no elements, and size - 1 would step backwards. The empty span
      // meets nothing in the final test.
      if (v.shape(d) == 0) return std::pair<const char*, const char*>{begin, begin};
      last += (v.shape(d) - 1) * v.strides(d);
    }
    return std::pair<const char*, const char*>{begin, begin + last + v.itemsize()};
  };
  const auto [a0, a1] = span(a);
  const auto [b0, b1] = span(b);
  return a0 < a1 && b0 < b1 && a0 < b1 && b0 < a1;
}

class PyRangeSensor {
 public:
  // The members are initialised in the order they are declared, so a configuration that
  // make_range_sensor refuses throws before the grid is looked up or built.
  PyRangeSensor(const PyTrack& track, const vorne::race::RangeSensorConfig& config)
      : track_(track.shared()),
        sensor_(vorne::race::make_range_sensor(config)),
        grid_(track.scan_grid(config.max_range)) {}

  const vorne::race::RangeSensor& sensor() const { return sensor_; }

  // Gathers pointers to the converted inputs in ScanCars and has the kernel write straight into
  // the result, either a new array or the caller's out. The sensor itself is not changed by a
  // scan: the random streams come from seed and scan_index, which the caller supplies.
  Doubles scan(const ArrayLike& x_obj, const ArrayLike& y_obj, const ArrayLike& yaw_obj,
               const Maybe& corners_obj, const Maybe& group_obj, const Maybe& seed_obj,
               const Maybe& index_obj, MaybeWorkers workers,
               const std::optional<DoublesInPlace>& out_obj, bool observed) const {
    auto x = converted_array<double>(x_obj.obj, "x", {kAnyLength});
    const py::ssize_t n = x.shape(0);
    auto y = converted_array<double>(y_obj.obj, "y", {n});
    auto yaw = converted_array<double>(yaw_obj.obj, "yaw", {n});
    vorne::race::ScanCars cars;
    cars.count = static_cast<std::size_t>(n);
    cars.x = x.data();
    cars.y = y.data();
    cars.yaw = yaw.data();
    // Declared here and not inside the branches, because cars keeps raw pointers into them until
    // the scan is done.
    ConvertedArray<double> corners;
    ConvertedArray<std::int64_t> group;
    ConvertedArray<std::uint64_t> seed;
    ConvertedArray<std::uint64_t> index;
    if (corners_obj) {
      corners = converted_array<double>(corners_obj->obj, "corners", {n, 4, 2});
      cars.corners = corners.data();
    }
    if (group_obj) {
      group = converted_array<std::int64_t>(group_obj->obj, "group", {n});
      cars.group = group.data();
    }
    // A sensor without noise or dropout needs neither seed nor scan_index, yet when they are given
    // their shapes are still checked and they are passed on.
    const bool noisy = sensor_.config.noise_std > 0.0 || sensor_.config.dropout > 0.0;
    if (noisy && (!seed_obj || !index_obj)) {
      throw py::value_error(
          "seed and scan_index are required: this sensor draws noise or dropout from each car's "
          "stream");
    }
    if (seed_obj) {
      seed = converted_array<std::uint64_t>(seed_obj->obj, "seed", {n});
      cars.seed = seed.data();
    }
    if (index_obj) {
      index = converted_array<std::uint64_t>(index_obj->obj, "scan_index", {n});
      cars.scan_index = index.data();
    }
    const auto beams = static_cast<py::ssize_t>(sensor_.config.beams);
    vorne::race::ScanLayout layout;
    layout.observed = observed;
    // Borrowed from grid_, which this sensor keeps alive for its own lifetime.
    layout.grid = grid_.get();
    Doubles out;
    if (out_obj) {
      out = scan_rows(out_obj->obj, n, beams);
      // numpy's strides count bytes and the layout counts doubles: rows 920 bytes apart give a
      // stride of 115. For two rows or more, scan_rows has made sure that the division leaves no
      // remainder.
      layout.stride = static_cast<std::size_t>(out.strides(0)) / sizeof(double);
      const char* inputs[] = {"x", "y", "yaw", "corners", "group", "seed", "scan_index"};
      // The test is made on the converted arrays, the memory the scan will read. Names and arrays
      // are matched by position, so an input added to one list has to be added to the other at the
      // same place.
      const py::array arrays[] = {x, y, yaw, corners, group, seed, index};
      for (std::size_t i = 0; i < std::size(arrays); ++i) {
        if (arrays[i] && overlaps(out, arrays[i])) {
          throw py::value_error(std::string("out must not overlap ") + inputs[i] +
                                ": the scan would overwrite what it reads");
        }
      }
    } else {
      // A new array is packed and shares no memory with the inputs, so it needs neither a stride
      // nor the overlap test.
      out = Doubles({n, beams});
    }
    Workers::Use use(workers.pool);
    {
      // The pointer is fetched before the lock is let go, as mutable_data goes through the Python
      // object.
      double* o = out.mutable_data();
      py::gil_scoped_release release;
      vorne::race::scan(*track_, sensor_, cars, o, use.pool(), layout);
    }
    // When out was given, this is the caller's own numpy object, not a copy of it.
    return out;
  }

 private:
  std::shared_ptr<const Track> track_;
  vorne::race::RangeSensor sensor_;
  // Which edge segments each cell of the track can reach: the track's, for this range.
  std::shared_ptr<const vorne::race::ScanGrid> grid_;
};

}  // namespace

PYBIND11_MODULE(_vorne_race, m) {
  m.doc() =
      "The native racing layer: track geometry, judging of cars and a range sensor. Use "
      "vorne.Track and vorne.race rather than this module directly; docs/racing-native.md "
      "describes it.";

  py::class_<Workers>(m, "Workers", "A pool of threads the batched calls can share.")
      .def(py::init<std::int64_t>(), py::arg("threads"),
           "threads in [1, 256]: the calling thread and threads - 1 more.")
      .def_property_readonly("threads", &Workers::threads);

  m.def(
      "check_centreline",
      [](const ArrayLike& x, const ArrayLike& y, const ArrayLike& wr,
         const ArrayLike& wl) -> std::optional<std::tuple<std::string, std::size_t, std::size_t>> {
        const Centreline c = centreline_arrays(x, y, wr, wl);
        const vorne::race::CentrelineCheck check = vorne::race::check_centreline(
            c.x.data(), c.y.data(), c.w_right.data(), c.w_left.data(), c.n);
        // A faulty centreline is an ordinary result here, returned as a tuple and not raised.
        // Arrays of the wrong shape still raise, from the conversion above.
        if (check.fault == vorne::race::CentrelineFault::kNone) return std::nullopt;
        return std::make_tuple(std::string(fault_kind(check.fault)), check.point, check.other);
      },
      py::arg("x"), py::arg("y"), py::arg("w_right"), py::arg("w_left"),
      "The first fault of a closed centreline as (kind, point, other), or None.");

  py::class_<PyTrack>(m, "TrackGeometry",
                      "A closed centreline with right and left widths, and its spatial indexes.")
      .def(py::init([](const ArrayLike& x, const ArrayLike& y, const ArrayLike& wr,
                       const ArrayLike& wl, const std::optional<std::vector<ArrayLike>>& walls) {
             const Centreline c = centreline_arrays(x, y, wr, wl);
             try {
               // None and an empty list differ: None builds the track from the widths, while an
               // empty list takes the walls branch with a wall count of 0.
               if (!walls) {
                 return std::make_unique<PyTrack>(vorne::race::build_track(
                     c.x.data(), c.y.data(), c.w_right.data(), c.w_left.data(), c.n));
               }
               // Has to stay in scope until build_track returns, as the call gets pointers into
               // it. The wall count passed is one less than the number of offsets: 0, 4, 7 means
               // two walls.
               const Walls w = wall_arrays(*walls);
               return std::make_unique<PyTrack>(vorne::race::build_track(
                   c.x.data(), c.y.data(), c.w_right.data(), c.w_left.data(), c.n, w.x.data(),
                   w.y.data(), w.offset.data(), w.offset.size() - 1));
             } catch (const std::invalid_argument& e) {
               // Turns build_track's refusal into a ValueError with the same text. The errors of
               // the array conversions are pybind11 exceptions of another type and pass by this
               // handler.
               throw py::value_error(e.what());
             }
           }),
           py::arg("x"), py::arg("y"), py::arg("w_right"), py::arg("w_left"),
           py::arg("walls") = py::none())
      .def_property_readonly("has_walls", [](const PyTrack& t) { return t.track().has_walls; })
      .def_property_readonly(
          "walls",
          [](const PyTrack& t) {
            // Each wall's points: the starts of its segments, (m, 2) read-only copies.
            const Track& tr = t.track();
            std::vector<Doubles> out;
            if (!tr.has_walls) return out;
            // edge_starts leaves out the first wall's start, so 0 is put in front and the number
            // of segments at the end. With edge_starts of {4} and 7 segments the bounds are 0, 4,
            // 7: one wall of 4 points and one of 3.
            std::vector<std::size_t> bounds(tr.edge_starts);
            bounds.insert(bounds.begin(), 0);
            bounds.push_back(tr.edge_ax.size());
            for (std::size_t w = 0; w + 1 < bounds.size(); ++w) {
              // In a closed polyline each point starts exactly one segment, so the segment starts
              // list a wall's points once each, without repeating the first at the end.
              const std::vector<double> wx(tr.edge_ax.begin() + bounds[w],
                                           tr.edge_ax.begin() + bounds[w + 1]);
              const std::vector<double> wy(tr.edge_ay.begin() + bounds[w],
                                           tr.edge_ay.begin() + bounds[w + 1]);
              out.push_back(pairs_of(wx, wy));
            }
            return out;
          },
          "The walls as closed polylines, each (m, 2); empty for a track without walls.")
      .def("inside_walls", &inside_walls, py::arg("x"), py::arg("y"),
           "Whether each point lies within the walls' free space (by the widths for a track "
           "without walls), (n,) bool.")
      .def_property_readonly("length", [](const PyTrack& t) { return t.track().length; })
      .def_property_readonly("count", [](const PyTrack& t) { return t.track().size(); })
      .def_property_readonly("min_width", [](const PyTrack& t) { return t.track().min_width; })
      .def_property_readonly(
          "x", [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().x); })
      .def_property_readonly(
          "y", [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().y); })
      .def_property_readonly(
          "w_right",
          [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().w_right); })
      .def_property_readonly(
          "w_left",
          [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().w_left); })
      .def_property_readonly(
          "heading",
          [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().heading); })
      .def_property_readonly(
          "s0", [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().s0); })
      .def_property_readonly(
          "segment_length",
          [](const py::object& o) { return view(o, o.cast<const PyTrack&>().track().seg_len); })
      .def_property_readonly("normals",
                             [](const PyTrack& t) { return pairs_of(t.track().nx, t.track().ny); })
      .def_property_readonly(
          "bisectors", [](const PyTrack& t) { return pairs_of(t.track().vnx, t.track().vny); })
      .def_property_readonly(
          "left_edge",
          [](const PyTrack& t) { return pairs_of(t.track().left_x, t.track().left_y); })
      .def_property_readonly(
          "right_edge",
          [](const PyTrack& t) { return pairs_of(t.track().right_x, t.track().right_y); })
      .def("project", &project, py::arg("x"), py::arg("y"), py::arg("hint") = py::none(),
           py::arg("workers") = py::none(),
           "Frenet coordinates of points: (s, d, segment, fraction), each (n,).")
      .def("inside_at", &inside_at, py::arg("d"), py::arg("segment"), py::arg("fraction"),
           "Whether each projected point lies on the track, (n,) bool.")
      .def("place", &place, py::arg("x"), py::arg("y"), py::arg("yaw"), py::arg("front"),
           py::arg("rear"), py::arg("half_width"), py::arg("hint") = py::none(),
           py::arg("workers") = py::none(),
           "Per car: (s, d, segment, fraction, heading_error, cos, sin, corners, off_track).");

  m.def("footprint_corners", &footprint_corners, py::arg("x"), py::arg("y"), py::arg("cos"),
        py::arg("sin"), py::arg("front"), py::arg("rear"), py::arg("half_width"),
        "The (n, 4, 2) corners: front left, front right, rear right, rear left.");
  m.def("rectangles_touch", &rectangles_touch, py::arg("a"), py::arg("b"),
        "Separating-axis test of (p, 4, 2) corner sets pairwise: (p,) bool.");
  m.def("contacts", &contacts, py::arg("corners"), py::arg("group") = py::none(),
        "Cars in contact: (hit (n,) bool, pairs (m, 2) int64 ascending).");
  m.def("update_laps", &update_laps, py::arg("length"), py::arg("s_new"), py::arg("time_before"),
        py::arg("dt"), py::arg("s"), py::arg("position"), py::arg("next_line"), py::arg("clock"),
        py::arg("laps"), py::arg("void_line") = py::none(), py::arg("outside") = py::none(),
        py::arg("max_jump") = std::numeric_limits<double>::infinity(),
        "One step of lap counting, the counters updated in place: (progress, lap_time). With "
        "void_line, a step whose s changes by more than max_jump or that ends outside the "
        "track voids the laps it touched.");

  py::class_<PyRangeSensor>(m, "RangeSensor", "A planar range sensor on each car.")
      .def(py::init([](const PyTrack& track, std::int64_t beams, double fov, double max_range,
                       double mount_x, double mount_y, double mount_yaw, double noise_std,
                       double dropout) {
             // Checked here because the cast to size_t would turn a negative count into a huge
             // one. The other settings are passed on as they are.
             if (beams < 1) {
               throw py::value_error("beams must be at least 1, got " + std::to_string(beams));
             }
             vorne::race::RangeSensorConfig c;
             c.beams = static_cast<std::size_t>(beams);
             c.fov = fov;
             c.max_range = max_range;
             c.mount_x = mount_x;
             c.mount_y = mount_y;
             c.mount_yaw = mount_yaw;
             c.noise_std = noise_std;
             c.dropout = dropout;
             try {
               // Building the sensor also finds or builds the track's grid for max_range, so the
               // first sensor of a range on a track costs more than the ones that share it.
               return std::make_unique<PyRangeSensor>(track, c);
             } catch (const std::invalid_argument& e) {
               throw py::value_error(e.what());
             }
           }),
           py::arg("track"), py::arg("beams"), py::arg("fov"), py::arg("max_range"),
           py::arg("mount_x") = 0.0, py::arg("mount_y") = 0.0, py::arg("mount_yaw") = 0.0,
           py::arg("noise_std") = 0.0, py::arg("dropout") = 0.0)
      .def_property_readonly("beams",
                             [](const PyRangeSensor& r) { return r.sensor().config.beams; })
      .def_property_readonly("fov", [](const PyRangeSensor& r) { return r.sensor().config.fov; })
      .def_property_readonly("max_range",
                             [](const PyRangeSensor& r) { return r.sensor().config.max_range; })
      .def_property_readonly("mount",
                             [](const PyRangeSensor& r) {
                               const auto& c = r.sensor().config;
                               return std::make_tuple(c.mount_x, c.mount_y, c.mount_yaw);
                             })
      .def_property_readonly("noise_std",
                             [](const PyRangeSensor& r) { return r.sensor().config.noise_std; })
      .def_property_readonly("dropout",
                             [](const PyRangeSensor& r) { return r.sensor().config.dropout; })
      .def_property_readonly("angles",
                             [](const PyRangeSensor& r) {
                               // A new copy on each access, unlike the track's x or heading, so it
                               // needs no owner to keep it alive. It is read-only so that a write
                               // raises an error instead of seeming to turn the beams.
                               Doubles a(static_cast<py::ssize_t>(r.sensor().angle.size()));
                               std::copy(r.sensor().angle.begin(), r.sensor().angle.end(),
                                         a.mutable_data());
                               return read_only(a);
                             })
      .def("scan", &PyRangeSensor::scan, py::arg("x"), py::arg("y"), py::arg("yaw"),
           py::arg("corners") = py::none(), py::arg("group") = py::none(),
           py::arg("seed") = py::none(), py::arg("scan_index") = py::none(),
           py::arg("workers") = py::none(), py::kw_only(), py::arg("out") = py::none(),
           py::arg("observed") = false,
           "Readings of every car's sensor: (n, beams). With out, an (n, beams) float64 "
           "array (or a block of columns of one) that overlaps no input, they are written "
           "into it, which is returned. With observed, as the environments observe them: "
           "a NaN (a non-finite pose) reads 0 and a zero reads +0.");
}
