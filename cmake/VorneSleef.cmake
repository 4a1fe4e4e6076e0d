# SLEEF, for the portable maths backend (core/vorne_portable). Optional: the
# C library's backend builds without it. VORNE_PORTABLE_MATH defaults to ON
# where SLEEF's header and library are found; set ON without them, the
# configure step fails naming what is missing.
find_path(VORNE_SLEEF_INCLUDE_DIR sleef.h)
find_library(VORNE_SLEEF_LIBRARY NAMES sleef)
set(_vorne_sleef_found OFF)
if(VORNE_SLEEF_INCLUDE_DIR AND VORNE_SLEEF_LIBRARY)
  set(_vorne_sleef_found ON)
endif()
option(VORNE_PORTABLE_MATH "Build the portable maths backend (needs SLEEF)" ${_vorne_sleef_found})
if(VORNE_PORTABLE_MATH AND NOT _vorne_sleef_found)
  message(FATAL_ERROR "VORNE_PORTABLE_MATH is ON but SLEEF was not found (sleef.h: "
    "${VORNE_SLEEF_INCLUDE_DIR}, library: ${VORNE_SLEEF_LIBRARY}); install libsleef-dev or "
    "configure with -DVORNE_PORTABLE_MATH=OFF")
endif()
if(VORNE_PORTABLE_MATH)
  message(STATUS "Portable maths backend: SLEEF ${VORNE_SLEEF_LIBRARY}")
endif()
