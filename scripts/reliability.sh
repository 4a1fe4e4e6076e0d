#!/usr/bin/env bash
# Reliability checks beyond the ordinary build, run by scripts/test.sh:
#   - every native test again under AddressSanitizer and UndefinedBehaviorSanitizer
#     (build/asan, GCC, every finding fatal);
#   - the batch library's tests, which run its thread pool, and the racing
#     kernels' tests on that pool, under ThreadSanitizer (build/tsan, GCC);
#   - short fixed-seed runs of the libFuzzer harnesses (build/fuzz, Clang);
#   - an unoptimised build (build/o0) of the conformance hash printer and the
#     record replayer, which tests/test_cross_build.py and
#     python/tests/test_run_records_builds.py compare with the other builds.
# Build folders are configured once and then built incrementally, so a second
# run when nothing changed only checks. VORNE_FUZZ_RUNS sets the inputs per
# harness (default 30000).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet.sh

JOBS="${VORNE_JOBS:-2}"
FUZZ_RUNS="${VORNE_FUZZ_RUNS:-30000}"

configure() {
  local dir="$1"
  shift
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S . -B "$dir" -G Ninja -DVORNE_BUILD_PYTHON=OFF -DVORNE_BUILD_BENCHMARKS=OFF \
      -DVORNE_BUILD_EXAMPLES=OFF "$@" >/dev/null
  fi
}

echo "reliability: native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DVORNE_SANITIZE=ON
quiet_build reliability build/asan --parallel "$JOBS"
ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  quiet_ctest reliability build/asan --parallel "$JOBS"

echo "reliability: batch and racing-kernel tests under ThreadSanitizer"
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNE_TSAN=ON
quiet_build reliability build/tsan --parallel "$JOBS" --target vorne_batch_tests \
  vorne_batch_allocation_test vorne_race_tests
# Without address-space randomisation: ThreadSanitizer's fixed shadow layout
# does not fit every randomised mapping of newer kernels.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  setarch "$(uname -m)" -R bash -c 'source scripts/quiet.sh; quiet_ctest reliability "$@"' _ build/tsan \
  --parallel "$JOBS" -R '^(Batch|BatchAllocation|Partition|WorkerPool|PlaceCars|Scan)\.'

echo "reliability: unoptimised build for the cross-build comparison"
configure build/o0 -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0
quiet_build reliability build/o0 --parallel "$JOBS" --target vorne_conformance_hashes \
  vorne_record_replay

echo "reliability: fuzzing, ${FUZZ_RUNS} inputs per harness, fixed seed"
configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DVORNE_FUZZ=ON \
  -DVORNE_BUILD_TESTS=OFF
quiet_build reliability build/fuzz --parallel "$JOBS"
for name in params text replay; do
  corpus="build/fuzz/corpus-ci/$name"
  rm -rf "$corpus"
  mkdir -p "$corpus" build/fuzz/findings
  log="build/fuzz/$name.log"
  if ! "build/fuzz/tests/reliability/fuzz_$name" -seed=1 -runs="$FUZZ_RUNS" \
      -artifact_prefix="build/fuzz/findings/$name-" "$corpus" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "reliability: fuzz_$name found a failing input (see build/fuzz/findings)" >&2
    exit 1
  fi
  tail -n 1 "$log"
done
