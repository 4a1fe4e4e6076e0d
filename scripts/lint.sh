#!/usr/bin/env bash
# Style and static checks of the project's own files, run by scripts/test.sh:
#   - clang-format: every tracked .cpp/.hpp must already be in the house style
#     (.clang-format); `clang-format -i FILE` mends one;
#   - ruff (pyproject.toml [tool.ruff]): every Python file laid out as `ruff format`
#     lays it out and clean under `ruff check`, at the same 100 columns;
#   - clang-tidy (.clang-tidy) over the translation units of the libraries, the
#     extension modules and the tools, with the compile commands of the native
#     build (VORNE_BUILD_DIR, default build/native).
# A file clang-tidy passed is not checked again until it, a project header or
# the configuration changes (stamps under build/lint), so a re-run with nothing
# changed costs seconds. Given C++ files as arguments, checks just those (both
# C++ tools, without stamps): how the tests show that a bad file fails.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"
JOBS="${VORNE_JOBS:-2}"
status=0

if (($#)); then
  format_files=("$@")
  tidy_files=("$@")
else
  mapfile -t format_files < <(git ls-files '*.cpp' '*.hpp')
  # Translation units of shipped code; the tests and benchmarks are held to the
  # format and the compiler's warnings.
  mapfile -t tidy_files < <(git ls-files ':(glob)core/*/src/*.cpp' ':(glob)orchestration/*/src/*.cpp' \
    ':(glob)bindings/*/src/*.cpp' tests/reliability/conformance_hashes.cpp)
fi

echo "lint: clang-format on ${#format_files[@]} files"
if ! clang-format --style=file:.clang-format --dry-run --Werror "${format_files[@]}"; then
  echo "lint: the files above are not in the house style; clang-format -i FILE mends them" >&2
  status=1
fi

if ((!$#)); then
  ruff="${VORNE_VENV:-.venv}/bin/ruff"
  echo "lint: ruff format and ruff check on the Python files"
  if ! "$ruff" format --check --quiet .; then
    echo "lint: the files above are not laid out as ruff lays them out; ruff format FILE mends them" >&2
    status=1
  fi
  if ! "$ruff" check --quiet .; then
    status=1
  fi
fi

if (($#)); then
  # Files outside the build get the project's language settings and include paths.
  includes=()
  for dir in core/*/include orchestration/*/include; do includes+=("-I$dir"); done
  if ! clang-tidy --quiet --config-file=.clang-tidy "${tidy_files[@]}" -- -std=c++17 "${includes[@]}"; then
    status=1
  fi
  exit "$status"
fi

if [[ ! -f "$BUILD_DIR/compile_commands.json" ]]; then
  echo "lint: $BUILD_DIR/compile_commands.json is missing; build the native tree first" >&2
  exit 1
fi
stamps="build/lint"
mkdir -p "$stamps"
# What every unit's verdict depends on besides its own text.
context="$(cat .clang-tidy $(git ls-files '*.hpp') "$BUILD_DIR/compile_commands.json" | sha256sum | cut -c1-16)"
pending=()
for f in "${tidy_files[@]}"; do
  key="$(cat "$f" | sha256sum | cut -c1-16)-$context"
  [[ -f "$stamps/${f//\//_}.$key" ]] || pending+=("$f")
done
echo "lint: clang-tidy on ${#pending[@]} of ${#tidy_files[@]} translation units (the rest unchanged)"
if ((${#pending[@]})); then
  failed="$stamps/failed"
  : >"$failed"
  printf '%s\n' "${pending[@]}" | xargs -P "$JOBS" -I{} sh -c \
    'clang-tidy --quiet -p "$1" "$2" 2>/dev/null || echo "$2" >>"$3"' _ "$BUILD_DIR" {} "$failed"
  for f in "${pending[@]}"; do
    if grep -qxF "$f" "$failed"; then
      clang-tidy --quiet -p "$BUILD_DIR" "$f" 2>/dev/null | head -n 40 || true
      status=1
    else
      rm -f "$stamps/${f//\//_}".*
      touch "$stamps/${f//\//_}.$(cat "$f" | sha256sum | cut -c1-16)-$context"
    fi
  done
fi
exit "$status"
