#!/usr/bin/env bash
# Installs what vorne needs, builds the native tree and installs the _vorne
# module into the current Python. Every step is skipped or incremental when
# nothing changed, so a second run is quick.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${PYTHON:-python3}"
PY_EXE="$("$PY" -c 'import sys; print(sys.executable)')"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

# Debian packages: compiler, build tools, test and benchmark frameworks, Clang
# with its runtime libraries for the fuzzing harnesses, the style and static
# checkers, and the locale data the decimal-comma manifest tests run under.
debs=(g++ cmake ninja-build git libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
  clang-tidy locales)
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

# A decimal-comma locale: manifests must print the same numbers under it.
if ! locale -a 2>/dev/null | grep -qx 'de_DE.utf8'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# Python packages: only when one in requirements-dev.txt is missing or older
# than its lower bound (every line there is NAME[extras]>=VERSION).
if ! "$PY" - requirements-dev.txt <<'PYEOF' 2>/dev/null; then
import importlib.metadata as md, re, sys
def numbers(version):
    return tuple(int(n) for n in re.findall(r"\d+", version)[:3])
for line in open(sys.argv[1]):
    line = line.split("#")[0].strip()
    if line:
        name, _, lower = re.split(r"(>=)", line, maxsplit=1) if ">=" in line else (line, "", "0")
        name = name.split("[")[0].strip()
        if numbers(md.version(name)) < numbers(lower):
            sys.exit(1)
PYEOF
  echo "setup: installing Python packages"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore -r requirements-dev.txt
fi
# SciPy for parameter identification (the optional group "identify" of pyproject.toml).
if ! "$PY" -c 'import importlib.metadata as md, sys; sys.exit(int(md.version("scipy").split(".")[0]) < 1)' 2>/dev/null; then
  echo "setup: installing SciPy"
  "$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore "scipy>=1.9"
fi

# Stable-Baselines3 on PyTorch for the training example and its smoke test (the
# optional group "rl"). CPU-only PyTorch is all it needs: from PyTorch's CPU
# index where the machine reaches it, otherwise PyPI's, which brings CUDA
# libraries along (gigabytes).
if ! "$PY" -c 'import stable_baselines3, torch' 2>/dev/null; then
  echo "setup: installing PyTorch and Stable-Baselines3"
  pip_quiet=(-q --disable-pip-version-check --root-user-action=ignore)
  "$PY" -m pip install "${pip_quiet[@]}" --retries 0 --timeout 20 torch \
    --index-url https://download.pytorch.org/whl/cpu 2>/dev/null ||
    "$PY" -m pip install "${pip_quiet[@]}" torch
  "$PY" -m pip install "${pip_quiet[@]}" "stable-baselines3>=2.3"
fi

# Native tree: libraries, tests, benchmarks, examples and a test copy of the module.
if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  # The module built here is the tests' second copy (the installed one is the
  # first), so it skips link-time optimisation; warnings are errors.
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PY_EXE" \
    -DVORNE_PYTHON_LTO=OFF -DVORNE_WERROR=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --parallel 2

# The extension module and the vorne package, installed as a user would: pip
# install . (incremental through the persistent build folder set in pyproject.toml).
"$PY" -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
