// Checks of the numpy arrays the extension modules hand to native code, shared
// so that every module refuses a bad array with the same words.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <sstream>
#include <string>
#include <vector>

namespace vorne {
namespace bindings {

// An array's shape as Python writes it: "(3, 2)", "(4,)".
inline std::string shape_text(const pybind11::array& a) {
  std::ostringstream s;
  s << "(";
  for (pybind11::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d) s << ", ";
    s << a.shape(d);
  }
  if (a.ndim() == 1) s << ",";
  s << ")";
  return s.str();
}

// The array `what`, checked to be a C-contiguous, aligned, native float64
// array of exactly `shape`; the errors name the argument and what was wrong.
inline pybind11::array checked_array(const pybind11::handle& obj, const char* what,
                                     const std::vector<pybind11::ssize_t>& shape,
                                     const std::string& shape_name) {
  namespace py = pybind11;
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy.ndarray of float64 with shape " +
                         shape_name + ", got " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!py::array_t<double>::check_(a)) {
    throw py::type_error(std::string(what) + " must have dtype float64, got " +
                         std::string(py::str(a.dtype())));
  }
  bool same = a.ndim() == static_cast<py::ssize_t>(shape.size());
  for (std::size_t d = 0; same && d < shape.size(); ++d) same = a.shape(d) == shape[d];
  if (!same) {
    throw py::value_error(std::string(what) + " must have shape " + shape_name + ", got " +
                          shape_text(a));
  }
  if (!(a.flags() & py::array::c_style)) {
    throw py::value_error(std::string(what) +
                          " must be C-contiguous (numpy.ascontiguousarray gives a copy that is)");
  }
  if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) {
    throw py::value_error(std::string(what) + " must be aligned for float64");
  }
  return a;
}

}  // namespace bindings
}  // namespace vorne
