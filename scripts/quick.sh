#!/usr/bin/env bash
# The quick loop while working: rebuilds the native tree incrementally, then runs
# the native unit tests and the Python tests straight against the build tree
# (the package's sources from python/vorne, the modules from build/native),
# installing nothing, after ruff (format and check) and mypy on the package (its
# cache makes a re-run cost a second). Tests marked slow (the full type-checker
# tests, cluster start-ups, the wheel) are left to scripts/test.sh, which CI runs.
#
#   bash scripts/quick.sh                 everything but the slow tests
#   bash scripts/quick.sh -k batch        pytest arguments narrow both sessions
#
# Needs one run of scripts/setup.sh (or scripts/test.sh) first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet.sh

PY="${VORNE_VENV:-.venv}/bin/python"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"
if [[ ! -x "$PY" || ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  echo "quick: run 'bash scripts/setup.sh' once first" >&2
  exit 2
fi

echo "quick: building $BUILD_DIR"
quiet_build quick "$BUILD_DIR" --parallel 2 >/dev/null

# The package as the tests import it: its sources linked in place (edits show at
# once), next to the extension modules of this build.
site="$PWD/$BUILD_DIR/site"
rm -rf "$site"
mkdir -p "$site/vorne"
for entry in python/vorne/*; do
  ln -s "$PWD/$entry" "$site/vorne/"
done
while IFS= read -r module; do
  case "$(basename "$module")" in
    _vorne.*) ln -sf "$PWD/$module" "$site/" ;;
    *) ln -sf "$PWD/$module" "$site/vorne/" ;;
  esac
done < <(find "$BUILD_DIR/bindings" -name '*.so')

echo "quick: ruff and mypy"
"${VORNE_VENV:-.venv}/bin/ruff" format --check --quiet . && "${VORNE_VENV:-.venv}/bin/ruff" check --quiet .
PYTHONPATH="$site" "$PY" -m mypy --strict --cache-dir build/mypy-quick --no-error-summary -p vorne

echo "quick: native unit tests"
quiet_ctest quick "$BUILD_DIR" --parallel 2

# Two sessions, as in the test command. Status 5 (nothing selected, e.g. by a
# -k that matches only the other session's tests) is not a failure.
session() {
  local status=0
  PYTHONPATH="$site" VORNE_PROBE_DIR="$PWD/$BUILD_DIR/probe" \
    VORNE_HASH_PROGRAMS="$PWD/$BUILD_DIR/tests/reliability/vorne_conformance_hashes" \
    "$PY" -m pytest -q -n 2 -m "not slow" -p no:cacheprovider "$@" || status=$?
  [[ $status == 0 || $status == 5 ]]
}
echo "quick: the module's tests"
session tests "$@"
echo "quick: the package's tests"
session python/tests "$@"
