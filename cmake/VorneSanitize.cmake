# Instrumentation for the reliability builds. Included before any target is
# defined, so the directory-wide options reach every library, test and harness
# (and are recorded in the manifest's compiler flags, since they initialise
# each target's COMPILE_OPTIONS). The determinism flags of
# vorne_deterministic() are added on top and stay in force.
#
# VORNE_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer, every
#   finding fatal, plus the standard library's own bounds assertions.
# VORNE_FUZZ: the same with Clang's libFuzzer coverage, for the harnesses in
#   tests/reliability.
# VORNE_TSAN: ThreadSanitizer, for the code that runs threads (the batch
#   library's pool); it cannot be combined with AddressSanitizer.

if(VORNE_TSAN)
  if(VORNE_SANITIZE OR VORNE_FUZZ)
    message(FATAL_ERROR "VORNE_TSAN cannot be combined with VORNE_SANITIZE or VORNE_FUZZ")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "VORNE_TSAN needs GCC or Clang")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  return()
endif()

if(NOT (VORNE_SANITIZE OR VORNE_FUZZ))
  return()
endif()

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "VORNE_SANITIZE and VORNE_FUZZ need GCC or Clang")
endif()
if(VORNE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VORNE_FUZZ needs Clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()

set(_vorne_sanitizers address,undefined)
# GCC leaves the float-to-integer overflow check out of "undefined"; Clang
# includes it. Out-of-range conversions are undefined behaviour either way.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(APPEND _vorne_sanitizers ",float-cast-overflow")
endif()

add_compile_options(
  -fsanitize=${_vorne_sanitizers}
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer
  -D_GLIBCXX_ASSERTIONS)
add_link_options(-fsanitize=${_vorne_sanitizers})

if(VORNE_FUZZ)
  # Coverage for libFuzzer in every translation unit; only the harnesses link
  # the fuzzer's main (-fsanitize=fuzzer, set on them).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
