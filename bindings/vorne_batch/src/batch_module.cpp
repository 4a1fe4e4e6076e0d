// _vorne_batch: the native side of vorne.Batch. Arrays are checked here, in
// one place, so that a call from Python costs little more than the loop; the
// loop runs without the interpreter lock, in chunks, and between chunks the
// lock is taken back to look for Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "vorne/batch/batch.hpp"
#include "vorne/batch/worker_pool.hpp"
#if defined(VORNE_BATCH_PORTABLE_MATH)
#include "vorne/portable.hpp"
#endif
#include "vorne/bindings/array_checks.hpp"

namespace py = pybind11;

namespace {

using vorne::bindings::checked_array;
using vorne::bindings::kAnyLength;
using vorne::bindings::shape_matches;
using vorne::bindings::shape_text;

using vorne::DriveInput;
using vorne::Integrator;
using vorne::StepDiagnostics;
using vorne::Tier;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::batch::Batch;

// States cross to numpy as rows of doubles, so the width is taken from the record's size: 224
// bytes / 8 = 28 columns.
constexpr std::size_t kStateDoubles = sizeof(VehicleState) / sizeof(double);
constexpr std::size_t kInputDoubles = sizeof(DriveInput) / sizeof(double);
// A field added to either record changes its width and stops the build here. The (count, 2) input
// shape, the 28 in the docstrings and the casts between double and these records rest on the two
// numbers.
static_assert(kStateDoubles == 28 && kInputDoubles == 2);
// step and rollout read numpy's doubles straight through a DriveInput pointer, which needs a plain
// layout.
static_assert(std::is_standard_layout_v<DriveInput> && std::is_trivially_copyable_v<DriveInput>);

// About this many car-steps between two looks for Ctrl-C: a few milliseconds
// of L0 or L1 work, some tens of milliseconds of L2, so an interrupt is quick
// and the look itself (taking back the interpreter lock) costs well under 1 %.
constexpr std::uint64_t kCarStepsPerChunk = 16384;

// step and rollout call this before they take the Busy guard, so a refused dt leaves the batch as
// it was. NaN fails the first comparison, and infinity fails the second because HUGE_VAL is itself
// infinity for a double.
void check_dt(double dt) {
  // Catches NaN too. Backward, zero and infinite steps are not steps of a run.
  if (!(dt > 0.0 && dt < HUGE_VAL)) {
    std::ostringstream s;
    // Seventeen significant digits tell two different doubles apart; the default six would show
    // -0.1000000001 as -0.1.
    s.precision(17);
    s << "dt must be positive and finite [s], got " << dt;
    throw py::value_error(s.str());
  }
}

// The record's fields as (name, numpy format, byte offset), so that the
// package can describe StepDiagnostics to numpy as a structured dtype whose
// arrays the native step writes into directly.
std::vector<std::tuple<std::string, std::string, std::size_t>> diagnostics_fields() {
  using D = StepDiagnostics;
  std::vector<std::tuple<std::string, std::string, std::size_t>> fields;
  auto add = [&fields](const char* name, const char* format, std::size_t offset) {
    fields.emplace_back(name, format, offset);
  };
  // The offsets come from offsetof, so the compiler's padding is carried over to numpy. "(4,)f8"
  // is four doubles, 32 bytes, and "?" is a one-byte bool. A field added to StepDiagnostics needs
  // a line here before Python can read it by name.
  add("alpha", "(4,)f8", offsetof(D, alpha));
  add("kappa", "(4,)f8", offsetof(D, kappa));
  add("fx", "(4,)f8", offsetof(D, fx));
  add("fy", "(4,)f8", offsetof(D, fy));
  add("fz", "(4,)f8", offsetof(D, fz));
  add("tyre_saturated", "(4,)?", offsetof(D, tyre_saturated));
  add("alpha_front", "f8", offsetof(D, alpha_front));
  add("alpha_rear", "f8", offsetof(D, alpha_rear));
  add("fy_front", "f8", offsetof(D, fy_front));
  add("fy_rear", "f8", offsetof(D, fy_rear));
  add("fz_front", "f8", offsetof(D, fz_front));
  add("fz_rear", "f8", offsetof(D, fz_rear));
  add("ax", "f8", offsetof(D, ax));
  add("ay", "f8", offsetof(D, ay));
  add("load_transfer_long", "f8", offsetof(D, load_transfer_long));
  add("load_transfer_lat", "f8", offsetof(D, load_transfer_lat));
  add("drive_torque", "f8", offsetof(D, drive_torque));
  add("pack_current", "f8", offsetof(D, pack_current));
  add("steer_saturated", "?", offsetof(D, steer_saturated));
  add("accel_saturated", "?", offsetof(D, accel_saturated));
  add("speed_saturated", "?", offsetof(D, speed_saturated));
  add("esc_saturated", "?", offsetof(D, esc_saturated));
  add("tier", "i4", offsetof(D, tier));
  return fields;
}

// offsetof is well defined for standard-layout types, and numpy moves records as raw bytes, so
// both properties have to hold.
static_assert(std::is_standard_layout_v<StepDiagnostics> &&
              std::is_trivially_copyable_v<StepDiagnostics>);
// With a wider bool, the flags after the first in tyre_saturated would be read from the wrong
// bytes, since numpy steps one byte at a time.
static_assert(sizeof(bool) == 1);

// A writable, C-contiguous (count,) array of records StepDiagnostics wide: the
// package makes them with the dtype built from diagnostics_fields().
StepDiagnostics* checked_diagnostics(const py::handle& obj, std::size_t count) {
  const std::string what =
      "diagnostics must be a numpy array of vorne.batch.DIAGNOSTICS_DTYPE with shape " +
      shape_text({static_cast<py::ssize_t>(count)});
  if (!py::isinstance<py::array>(obj)) throw py::type_error(what);
  auto a = py::reinterpret_borrow<py::array>(obj);
  // The dtype is judged by its record size and by having fields. The size is that of the whole
  // struct, padding included, the same number the module exports as DIAGNOSTICS_SIZE.
  if (a.itemsize() != static_cast<py::ssize_t>(sizeof(StepDiagnostics)) ||
      !shape_matches(a, {static_cast<py::ssize_t>(count)}) || !a.dtype().has_fields()) {
    throw py::value_error(what + ", got dtype " + std::string(py::str(a.dtype())) + " and shape " +
                          shape_text(a));
  }
  // The native step writes record after record through one pointer. A slice such as d[::2] has
  // gaps that those writes would land in, and a misaligned record may not be accessed through a
  // StepDiagnostics pointer at all.
  if (!(a.flags() & py::array::c_style) || !a.writeable() ||
      !(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
    throw py::value_error("diagnostics must be writable, aligned and C-contiguous");
  }
  // The pointer is borrowed: the caller's argument keeps the array alive for the length of the
  // call.
  return static_cast<StepDiagnostics*>(a.mutable_data());
}

// Compares half-open byte ranges as integers, since the language does not specify < between
// pointers into unrelated objects. Ranges that merely touch do not meet: for [1000, 1016) and
// [1016, 1240) the last test is 1016 < 1016. An empty range overlaps nothing.
bool overlaps(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto pa = reinterpret_cast<std::uintptr_t>(a);
  const auto pb = reinterpret_cast<std::uintptr_t>(b);
  return a_bytes && b_bytes && pa < pb + b_bytes && pb < pa + a_bytes;
}

// A batch with what its Python face needs beside it: room for the inputs of
// one call when they alias the states, and a guard against a second thread
// stepping while the first has let go of the interpreter lock.
class PyBatch {
 public:
  // batch_ is declared before input_copy_ and so is initialised first; with the two members
  // swapped, count() would be called through a null pointer. The buffer is sized once, one
  // DriveInput per car, so step need not allocate for it.
  explicit PyBatch(std::unique_ptr<Batch> batch)
      : batch_(std::move(batch)), input_copy_(batch_->count()) {}

  Batch& batch() { return *batch_; }
  std::size_t count() const { return batch_->count(); }

  // One row of inputs per car is held over all the steps, as every chunk gets the same u. With
  // steps of 0 the arguments are still checked, but neither states nor diagnostics are written.
  void step(const py::handle& inputs_obj, double dt, std::int64_t steps,
            const py::handle& diagnostics_obj) {
    py::array inputs = checked_array(inputs_obj, "inputs", {static_cast<py::ssize_t>(count()), 2});
    check_dt(dt);
    if (steps < 0)
      throw py::value_error("steps must be zero or more, got " + std::to_string(steps));
    StepDiagnostics* diagnostics = nullptr;
    if (!diagnostics_obj.is_none()) diagnostics = checked_diagnostics(diagnostics_obj, count());
    // Held to the end of the call, across the stretches where the interpreter lock is let go and
    // another Python thread could call step or rollout on this batch.
    const Busy busy(*this);
    const auto* u = static_cast<const DriveInput*>(inputs.data());
    // Inputs carved out of the states would change under the step.
    if (overlaps(u, count() * sizeof(DriveInput), batch_->states(),
                 count() * sizeof(VehicleState))) {
      // Copied once, ahead of the first chunk, so that later chunks also read the inputs as they
      // were at the call.
      std::copy(u, u + count(), input_copy_.begin());
      u = input_copy_.data();
    }
    // 1000 cars give 16384 / 1000 = 16 steps a chunk; 20000 cars give 0, raised to 1 so that the
    // loop moves on. The inner max keeps an empty batch from dividing by zero.
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kCarStepsPerChunk / std::max<std::size_t>(1, count()));
    for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(steps);) {
      const std::uint64_t n =
          std::min<std::uint64_t>(chunk, static_cast<std::uint64_t>(steps) - done);
      {
        // The lock is back when this block ends, which PyErr_CheckSignals and ~Busy both need. An
        // exception from the native step takes it back on the way out too.
        py::gil_scoped_release release;
        // Each chunk is handed the same diagnostics records, so what the caller finds there comes
        // from the last one.
        batch_->step(u, dt, n, diagnostics);
      }
      done += n;
      // A signal handler that raised, as the one for Ctrl-C does, ends the call here. The finished
      // chunks are not undone: the batch stays done steps further on.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  // Unlike step, this takes a row of inputs for each step, and the states are written straight
  // into the array that is returned. The horizon is the length of the first axis, zero included.
  py::array rollout(const py::handle& inputs_obj, double dt) {
    const std::size_t n = count();
    py::array inputs =
        checked_array(inputs_obj, "inputs", {kAnyLength, static_cast<py::ssize_t>(n), 2}, "T");
    const py::ssize_t horizon = inputs.shape(0);
    check_dt(dt);
    const Busy busy(*this);
    const auto steps = static_cast<std::size_t>(horizon);
    if (overlaps(inputs.data(), steps * n * sizeof(DriveInput), batch_->states(),
                 n * sizeof(VehicleState))) {
      // input_copy_ has room for one row per car, not for a horizon, so aliased inputs get an
      // array of their own.
      inputs = py::array(inputs.dtype(),
                         std::vector<py::ssize_t>{horizon, static_cast<py::ssize_t>(n), 2},
                         inputs.data());  // a copy owned by the new array
    }
    // One row more than there are steps: row 0 is the state before the first input, row t the
    // state after t steps.
    py::array_t<double> out(std::vector<py::ssize_t>{horizon + 1, static_cast<py::ssize_t>(n),
                                                     static_cast<py::ssize_t>(kStateDoubles)});
    auto* states = reinterpret_cast<VehicleState*>(out.mutable_data());
    const auto* u = static_cast<const DriveInput*>(inputs.data());
    // Has to come before the division by n below. The result still has its (T + 1, 0, 28) shape.
    if (n == 0) return std::move(out);
    // Without inputs the single row is the present state, and the batch does not move.
    if (steps == 0) {
      std::copy(batch_->states(), batch_->states() + n, states);
      return std::move(out);
    }
    const std::size_t chunk = std::max<std::size_t>(1, kCarStepsPerChunk / n);
    for (std::size_t t = 0; t < steps;) {
      const std::size_t len = std::min(chunk, steps - t);
      {
        py::gil_scoped_release release;
        // No start state is passed: the batch goes on from where the previous chunk left it, and
        // the output resumes on the row that chunk ended with. With 1000 cars and 40 steps, the
        // chunks start at rows 0, 16 and 32.
        batch_->rollout(u + t * n, len, dt, states + t * n);
      }
      t += len;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    return std::move(out);
  }

 private:
  // Set and cleared with the interpreter lock held, so a plain flag serves.
  // A flag set before a fork belongs to a thread the child does not have: in
  // the child it is stale, and the batch is free to step.
  class Busy {
   public:
    // When this throws, the guard was not constructed and its destructor does not run, so a
    // refused call cannot clear the flag of the call in progress.
    explicit Busy(PyBatch& b) : b_(b) {
      const std::uint64_t epoch = vorne::batch::fork_epoch();
      // A flag from another epoch is ignored and overwritten: one set in epoch 0 does not stop a
      // child whose epoch is 1.
      if (b_.busy_ && b_.busy_epoch_ == epoch) {
        throw std::runtime_error(
            "this Batch is already stepping in another thread; a batch steps one call at a time");
      }
      b_.busy_ = true;
      b_.busy_epoch_ = epoch;
    }
    // Runs on exceptions as well, so an interrupted call leaves the batch able to step again.
    ~Busy() { b_.busy_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    PyBatch& b_;
  };

  std::unique_ptr<Batch> batch_;
  std::vector<DriveInput> input_copy_;
  bool busy_ = false;
  std::uint64_t busy_epoch_ = 0;  // the fork epoch busy_ was set in
};

// The value is narrowed after the range check. Cast first, 4294967297 would wrap to 1 with a
// 32-bit unsigned and be accepted.
unsigned checked_threads(std::int64_t threads) {
  if (threads < 1 || threads > Batch::kMaxThreads) {
    throw py::value_error("threads must be between 1 and " + std::to_string(Batch::kMaxThreads) +
                          ", got " + std::to_string(threads));
  }
  return static_cast<unsigned>(threads);
}

}  // namespace

namespace {

// The maths backends this build has, the C library's first.
std::vector<const vorne::MathsBackend*> backends() {
  std::vector<const vorne::MathsBackend*> out{&vorne::libm_maths()};
#if defined(VORNE_BATCH_PORTABLE_MATH)
  out.push_back(&vorne::portable_maths());
#endif
  return out;
}

// Gathers the names it passes, so that the error can list what this build offers. The reference
// returned is to the backend itself, not into the temporary vector, which holds pointers.
const vorne::MathsBackend& backend_named(const std::string& name) {
  std::string names;
  for (const vorne::MathsBackend* b : backends()) {
    if (name == b->name) return *b;
    names += std::string(names.empty() ? "" : ", ") + b->name;
  }
  throw py::value_error("math must be one of " + names + " in this build, got '" + name + "'");
}

}  // namespace

PYBIND11_MODULE(_vorne_batch, m) {
  m.doc() =
      "Batched stepping for vorne: the native side of vorne.Batch. Use vorne.Batch rather than "
      "this module directly.";
  // The tiers, integrators and parameter records are _vorne's types.
  py::module_::import("_vorne");
  m.attr("STATE_WIDTH") = kStateDoubles;
  m.attr("DIAGNOSTICS_SIZE") = sizeof(StepDiagnostics);
  m.def("diagnostics_fields", &diagnostics_fields,
        "StepDiagnostics' fields as (name, numpy format, byte offset).");
  m.def(
      "lane_kernel", [] { return std::string(vorne::to_string(vorne::best_lane_kernel())); },
      "The lane kernel batches use on this machine: portable, avx2 or avx512 "
      "(VORNE_LANE_KERNEL picks one the machine has).");

  m.def(
      "maths",
      [] {
        std::vector<std::string> names;
        for (const vorne::MathsBackend* b : backends()) names.emplace_back(b->name);
        return names;
      },
      "The maths backends this build has, the C library's first.");

  py::class_<PyBatch>(m, "NativeBatch", "N cars of one tier and integrator, stepped together.")
      .def_static(
          "shared",
          [](Tier tier, const VehicleParams& params, std::int64_t count, Integrator integrator,
             std::int64_t threads, const std::string& math) {
            // Checked ahead of the cast to size_t, where -1 would become the largest size there
            // is.
            if (count < 0)
              throw py::value_error("count must be zero or more, got " + std::to_string(count));
            const vorne::MathsBackend& backend = backend_named(math);
            return std::make_unique<PyBatch>(
                Batch::create(tier, params, static_cast<std::size_t>(count), integrator,
                              checked_threads(threads), backend));
          },
          py::arg("tier"), py::arg("params"), py::arg("count"), py::arg("integrator"),
          py::arg("threads"), py::arg("math") = "libm", "One parameter set shared by count cars.")
      .def_static(
          "per_car",
          [](Tier tier, const std::vector<VehicleParams>& params, Integrator integrator,
             std::int64_t threads, const std::string& math) {
            const vorne::MathsBackend& backend = backend_named(math);
            return std::make_unique<PyBatch>(
                Batch::create(tier, params, integrator, checked_threads(threads), backend));
          },
          py::arg("tier"), py::arg("params"), py::arg("integrator"), py::arg("threads"),
          py::arg("math") = "libm", "One parameter set per car.")
      .def_property_readonly("math", [](PyBatch& b) { return std::string(b.batch().maths().name); })
      .def_property_readonly("count", &PyBatch::count)
      .def_property_readonly("tier", [](PyBatch& b) { return b.batch().tier(); })
      .def_property_readonly("integrator", [](PyBatch& b) { return b.batch().integrator(); })
      .def_property_readonly("threads", [](PyBatch& b) { return b.batch().threads(); })
      .def_property_readonly("shares_params", [](PyBatch& b) { return b.batch().shares_params(); })
      .def(
          "params",
          [](PyBatch& b, std::int64_t car) {
            // Negative numbers do not count from the end as Python indices do: -1 is an
            // IndexError.
            if (car < 0 || static_cast<std::size_t>(car) >= b.count()) {
              throw py::index_error("car " + std::to_string(car) + " out of range for " +
                                    std::to_string(b.count()) + " cars");
            }
            // The lambda returns by value, so changing the result in Python does not reach the
            // batch; set_params does that.
            return b.batch().model(static_cast<std::size_t>(car)).params();
          },
          py::arg("car"), "A copy of the car's parameter set.")
      .def(
          "states_view",
          [](const py::object& self) {
            // The Python object is needed, not just the PyBatch&, because it becomes the array's
            // base. With a base, pybind11 wraps the memory and holds a reference to it; without
            // one it would copy, and writes to the view would not reach the batch.
            PyBatch& b = self.cast<PyBatch&>();
            auto* data = reinterpret_cast<double*>(b.batch().states());
            return py::array_t<double>(
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(b.count()),
                                         static_cast<py::ssize_t>(kStateDoubles)},
                std::vector<py::ssize_t>{static_cast<py::ssize_t>(sizeof(VehicleState)),
                                         static_cast<py::ssize_t>(sizeof(double))},
                data, self);
          },
          "A writable (count, 28) view of the states; it keeps the batch alive.")
      .def("step", &PyBatch::step, py::arg("inputs"), py::arg("dt"), py::arg("steps"),
           py::arg("diagnostics") = py::none(),
           "Advance every car steps times by dt with its row of inputs; with diagnostics, each "
           "car's StepDiagnostics of the last step land in its record.")
      .def(
          "set_params",
          [](PyBatch& b, std::int64_t car, const VehicleParams& params) {
            if (car < 0 || static_cast<std::size_t>(car) >= b.count()) {
              throw py::index_error("car " + std::to_string(car) + " out of range for " +
                                    std::to_string(b.count()) + " cars");
            }
            b.batch().set_params(static_cast<std::size_t>(car), params);
          },
          py::arg("car"), py::arg("params"),
          "Give one car a new parameter set (a batch with a set per car only).")
      .def("rollout", &PyBatch::rollout, py::arg("inputs"), py::arg("dt"),
           "Open loop over T steps; returns the (T + 1, count, 28) states.");
}
