#!/usr/bin/env bash
# Sets everything up, then runs every test: native (CTest) and Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PY="${PYTHON:-python3}"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel 2
# Sanitizer tests, short fuzzing runs, and the builds compared across below.
bash scripts/reliability.sh
# Four builds of the conformance hash printer: optimised, unoptimised,
# instrumented with GCC and instrumented with Clang.
hash_programs="$PWD/$BUILD_DIR/tests/reliability/vorne_conformance_hashes"
for dir in build/o0 build/asan build/fuzz; do
  hash_programs+=":$PWD/$dir/tests/reliability/vorne_conformance_hashes"
done
# The probe module lives in the native tree; _vorne itself is the installed one.
VORNE_PROBE_DIR="$PWD/$BUILD_DIR/probe" VORNE_HASH_PROGRAMS="$hash_programs" "$PY" -m pytest -q tests
# The vorne package in a session of its own: importing it registers pickle and
# copy support for the records, which the module's tests require to be absent.
# The record replayers beside the hash printers check a run record in every build.
VORNE_HASH_PROGRAMS="$hash_programs" "$PY" -m pytest -q python/tests
# House style and static checks of the C++ sources, last: the slowest to run cold.
bash scripts/lint.sh
