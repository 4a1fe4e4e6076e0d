#!/usr/bin/env bash
# Installs what vorne needs, builds the native tree and installs the _vorne
# module into the current Python. Every step is skipped or incremental when
# nothing changed, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
PY_EXE="$("$PY" -c 'import sys; print(sys.executable)')"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

# Debian packages: compiler, build tools, test and benchmark frameworks, and
# Clang with its runtime libraries for the fuzzing harnesses.
debs=(g++ cmake ninja-build git libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)
missing=()
for pkg in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python packages: only when one is missing or too old.
if ! "$PY" - <<'PYEOF' 2>/dev/null; then
import importlib.metadata as md, sys
def major(name):
    return int(md.version(name).split(".")[0])
def major_minor(name):
    return tuple(int(part) for part in md.version(name).split(".")[:2])
ok = (major("pybind11") >= 3 and md.version("scikit-build-core") and major("pytest") >= 7
      and major_minor("matplotlib") >= (3, 5) and major("hypothesis") >= 6
      and major("numpy") >= 1)
sys.exit(0 if ok else 1)
PYEOF
  echo "setup: installing Python packages"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore -r requirements-dev.txt
fi
# SciPy for parameter identification (the optional group "identify" of pyproject.toml).
if ! "$PY" -c 'import importlib.metadata as md, sys; sys.exit(int(md.version("scipy").split(".")[0]) < 1)' 2>/dev/null; then
  echo "setup: installing SciPy"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "scipy>=1.9"
fi

# Native tree: libraries, tests, benchmarks, examples and a test copy of the module.
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY_EXE" >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel 2

# The extension module and the vorne package, installed as a user would: pip
# install . (incremental through the persistent build folder set in pyproject.toml).
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
