/*
 * Python extension module with three functions that throw the caller's message as a standard C++
 * exception, which pybind11 translates into ValueError, IndexError and RuntimeError respectively.
 */
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

PYBIND11_MODULE(_vorne_probe, m) {
  m.def(
      "throw_invalid_argument",
      [](const std::string& message) { throw std::invalid_argument(message); },
      pybind11::arg("message"));
  m.def(
      "throw_out_of_range", [](const std::string& message) { throw std::out_of_range(message); },
      pybind11::arg("message"));
  m.def(
      "throw_runtime_error", [](const std::string& message) { throw std::runtime_error(message); },
      pybind11::arg("message"));
}
