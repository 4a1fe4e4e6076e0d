# pybind11 adds link-time optimisation to its modules unless this variable is
# set either way; turning it off makes a relink after an edit cheap.
if(NOT VORNE_PYTHON_LTO)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
endif()
# pybind11 3 comes from PyPI; ask the interpreter where its CMake package is.
find_package(Python 3 COMPONENTS Interpreter Development.Module)
if(Python_FOUND)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m pybind11 --cmakedir
    OUTPUT_VARIABLE _vorne_pybind11_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(_vorne_pybind11_dir)
    list(APPEND CMAKE_PREFIX_PATH "${_vorne_pybind11_dir}")
  endif()
  find_package(pybind11 3 CONFIG QUIET)
endif()
if(NOT pybind11_FOUND)
  message(WARNING "pybind11 >= 3 not found for ${Python_EXECUTABLE}: the _vorne module is not built")
endif()
