#!/usr/bin/env bash
# Sets everything up, then runs every test: native (CTest) and Python (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PY="${PYTHON:-python3}"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel 2
# The probe module lives in the native tree; _vorne itself is the installed one.
VORNE_PROBE_DIR="$PWD/$BUILD_DIR/probe" "$PY" -m pytest -q tests
