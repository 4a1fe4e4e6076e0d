#!/usr/bin/env bash
# Sets everything up, then runs every test: native (CTest, sanitizers, fuzzing),
# Python (pytest), the wheel as a user without a compiler gets it, and the
# style and static checks. Each step says what it does as it starts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet.sh

steps=7
step() { echo; echo "test: [$1/$steps] $2"; }

step 1 "set-up (the virtual environment, the native tree, the package)"
bash scripts/setup.sh test

PY="${VORNE_VENV:-.venv}/bin/python"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

step 2 "native unit tests (CTest)"
quiet_ctest test "$BUILD_DIR" --parallel 2

step 3 "sanitizers, fuzzing and the unoptimised build"
bash scripts/reliability.sh
# Four builds of the conformance hash printer: optimised, unoptimised,
# instrumented with GCC and instrumented with Clang.
hash_programs="$PWD/$BUILD_DIR/tests/reliability/vorne_conformance_hashes"
for dir in build/o0 build/asan build/fuzz; do
  hash_programs+=":$PWD/$dir/tests/reliability/vorne_conformance_hashes"
done

step 4 "the module's tests (pytest tests/)"
# The probe module lives in the native tree; _vorne itself is the installed one.
VORNE_PROBE_DIR="$PWD/$BUILD_DIR/probe" VORNE_HASH_PROGRAMS="$hash_programs" "$PY" -m pytest -q tests

step 5 "the package's tests (pytest python/tests/)"
# The vorne package in a session of its own: importing it registers pickle and
# copy support for the value types, which the module's tests require to be absent.
# The record replayers beside the hash printers check a run record in every build.
VORNE_HASH_PROGRAMS="$hash_programs" "$PY" -m pytest -q python/tests \
  --ignore python/tests/test_typing.py
echo "test: the type checkers on the package, the examples and the quick start (about a minute)"
"$PY" -m pytest -q python/tests/test_typing.py

step 6 "the wheel: built, repaired, installed and used without a compiler"
bash scripts/wheel_check.sh

step 7 "style and static checks of the C++ sources"
# Last: the slowest to run cold.
bash scripts/lint.sh
