// Checks of the numpy arrays the extension modules hand to native code, shared
// so that every module refuses a bad array with the same words. Three kinds:
// a strict check that takes the caller's float64 array as it is (no copy), a
// converting check that lets numpy turn any numeric argument into the wanted
// dtype, and an in-place check for a caller's array the call writes to.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace vorne {
namespace bindings {

// In a wanted shape, a place that takes any length.
constexpr pybind11::ssize_t kAnyLength = -1;

// A shape as Python writes it, "(3, 2)", "(4,)": one writer for every
// message, so an array's shape and the shape wanted read alike.
inline std::string shape_text(const std::vector<pybind11::ssize_t>& shape,
                              const char* any_name = "n") {
  std::ostringstream s;
  s << "(";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d) s << ", ";
    if (shape[d] < 0) {
      s << any_name;
    } else {
      s << shape[d];
    }
  }
  if (shape.size() == 1) s << ",";
  s << ")";
  return s.str();
}

// An array's shape as Python writes it.
inline std::string shape_text(const pybind11::array& a) {
  return shape_text(std::vector<pybind11::ssize_t>(a.shape(), a.shape() + a.ndim()));
}

// Whether `a` has `shape`, a kAnyLength place matching any length.
inline bool shape_matches(const pybind11::array& a, const std::vector<pybind11::ssize_t>& shape) {
  bool same = a.ndim() == static_cast<pybind11::ssize_t>(shape.size());
  for (std::size_t d = 0; same && d < shape.size(); ++d) {
    same = shape[d] < 0 || a.shape(static_cast<pybind11::ssize_t>(d)) == shape[d];
  }
  return same;
}

// Throws ValueError "<what> must have shape <wanted>, got <shape>" unless `a`
// has `shape`; a kAnyLength place is written as `any_name`.
inline void check_shape(const pybind11::array& a, const char* what,
                        const std::vector<pybind11::ssize_t>& shape, const char* any_name = "n") {
  if (!shape_matches(a, shape)) {
    throw pybind11::value_error(std::string(what) + " must have shape " +
                                shape_text(shape, any_name) + ", got " + shape_text(a));
  }
}

// The array `what`, checked to be a C-contiguous, aligned, native float64
// array of `shape`; no copy is made, so the caller's own memory is read (and
// an alias of other native memory can be found). The errors name the argument
// and what was wrong.
inline pybind11::array checked_array(const pybind11::handle& obj, const char* what,
                                     const std::vector<pybind11::ssize_t>& shape,
                                     const char* any_name = "n") {
  namespace py = pybind11;
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of float64 with shape " +
                         shape_text(shape, any_name) + ", got " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!py::array_t<double>::check_(a)) {
    throw py::type_error(std::string(what) + " must have dtype float64, got " +
                         std::string(py::str(a.dtype())));
  }
  check_shape(a, what, shape, any_name);
  if (!(a.flags() & py::array::c_style)) {
    throw py::value_error(std::string(what) +
                          " must be C-contiguous (numpy.ascontiguousarray gives a copy that is)");
  }
  if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
    throw py::value_error(std::string(what) + " must be aligned for float64");
  }
  return a;
}

// An array numpy made C-contiguous and of dtype T, converting when it must.
template <class T>
using ConvertedArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// The argument `what` as a C-contiguous array of T with `shape`: numpy
// converts what it can (lists, other numeric dtypes), at the price of a copy.
template <class T>
ConvertedArray<T> converted_array(const pybind11::handle& obj, const char* what,
                                  const std::vector<pybind11::ssize_t>& shape,
                                  const char* any_name = "n") {
  namespace py = pybind11;
  ConvertedArray<T> a;
  try {
    a = ConvertedArray<T>::ensure(obj);
  } catch (const py::error_already_set&) {
    a = ConvertedArray<T>();
  }
  if (!a) {
    throw py::type_error(std::string(what) + " must be an array of numbers, got " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  check_shape(a, what, shape, any_name);
  return a;
}

// A caller's array the call updates in place: exactly dtype T, `shape`,
// C-contiguous and writable, since a converted copy would take the update
// away from the caller.
template <class T>
pybind11::array_t<T> in_place_array(const pybind11::handle& obj, const char* what,
                                    const std::vector<pybind11::ssize_t>& shape,
                                    const char* any_name = "n") {
  namespace py = pybind11;
  if (!py::isinstance<py::array_t<T>>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy array of " +
                         std::string(py::str(py::dtype::of<T>())) + ", updated in place");
  }
  auto a = py::reinterpret_borrow<py::array_t<T>>(obj);
  check_shape(a, what, shape, any_name);
  if (!(a.flags() & py::array::c_style) || !a.writeable()) {
    throw py::value_error(std::string(what) + " must be C-contiguous and writable");
  }
  return a;
}

}  // namespace bindings
}  // namespace vorne
