#!/usr/bin/env bash
# Installs what vorne needs and installs the package into the project's own
# virtual environment (.venv, or VORNE_VENV), so that no package goes into the
# system's interpreter: Debian's own Python refuses that, and it would mix
# vorne's dependencies with the system's.
#
#   bash scripts/setup.sh main   what the example program needs: a compiler,
#                                CMake, and the package with matplotlib
#   bash scripts/setup.sh test   (the default) also the native test tree with its
#                                frameworks, the checkers, and every optional
#                                group the tests exercise
#
# PYTHON names the interpreter the environment is made from (default python3;
# any CPython 3.10 or newer). Every step is skipped or incremental when
# nothing changed, so a second run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

purpose="${1:-test}"
case "$purpose" in
  main | test) ;;
  *)
    echo "setup: unknown purpose '$purpose' (main or test)" >&2
    exit 2
    ;;
esac
BASE_PY="${PYTHON:-python3}"
VENV="${VORNE_VENV:-.venv}"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"

say() { echo "setup: $*"; }

if ! "$BASE_PY" -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
  echo "setup: $BASE_PY is not Python 3.10 or newer; set PYTHON to one that is" >&2
  exit 2
fi

# Debian packages. The compiler and CMake build the extension module; Debian's
# own Python needs its venv and header packages besides.
debs=(g++ cmake ninja-build)
if [[ "$purpose" == test ]]; then
  # Test and benchmark frameworks, Clang with its runtime libraries for the
  # fuzzing harnesses, the style and static checkers, the locale data the
  # decimal-comma manifest tests run under, and the browser the replay page is
  # tested in.
  debs+=(git libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy locales
    chromium)
fi
py_version="$("$BASE_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if ! "$BASE_PY" -c 'import ensurepip, venv' 2>/dev/null; then
  debs+=("python${py_version}-venv")
fi
if ! "$BASE_PY" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  debs+=("python${py_version}-dev")
fi
missing=()
for pkg in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ "$purpose" == test ]] && ! locale -a 2>/dev/null | grep -qx 'de_DE.utf8'; then
  say "generating the de_DE.UTF-8 locale"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

if [[ ! -x "$VENV/bin/python" ]]; then
  say "creating the virtual environment $VENV from $BASE_PY"
  "$BASE_PY" -m venv "$VENV"
fi
PY="$VENV/bin/python"
pip_install() { "$PY" -m pip install -q --disable-pip-version-check "$@"; }

# A requirements file is installed only when one of its packages is missing or
# older than its lower bound (every package line is NAME[extras]>=VERSION;
# option lines such as --extra-index-url are passed through to pip).
install_requirements() {
  local file="$1"
  if ! "$PY" - "$file" <<'PYEOF' 2>/dev/null; then
import importlib.metadata as md, re, sys
from pip._vendor.packaging.markers import Marker
def numbers(version):
    return tuple(int(n) for n in re.findall(r"\d+", version)[:3])
for line in open(sys.argv[1]):
    line, _, marker = line.split("#")[0].strip().partition(";")
    if not line or line.startswith("-") or (marker and not Marker(marker).evaluate()):
        continue
    name, _, lower = line.partition(">=")
    name = name.split("[")[0].strip()
    if numbers(md.version(name)) < numbers(lower or "0"):
        sys.exit(1)
PYEOF
    say "installing the Python packages of $file"
    pip_install -r "$file"
  fi
}

install_requirements requirements-build.txt
if [[ "$purpose" == test ]]; then
  install_requirements requirements-dev.txt
else
  install_requirements requirements-main.txt
fi

# Stable-Baselines3 on PyTorch for the training example and its smoke test (the
# optional group "rl"). CPU-only PyTorch is all it needs: from PyTorch's CPU
# index where the machine reaches it, otherwise PyPI's, which brings CUDA
# libraries along (gigabytes).
if [[ "$purpose" == test ]] && ! "$PY" -c 'import stable_baselines3, torch' 2>/dev/null; then
  say "installing PyTorch and Stable-Baselines3"
  pip_install --retries 0 --timeout 20 torch --index-url https://download.pytorch.org/whl/cpu \
    2>/dev/null || pip_install torch
  pip_install "stable-baselines3>=2.3"
fi

# The native tree: libraries, tests, benchmarks, examples and a test copy of
# the module. The example program needs none of it.
if [[ "$purpose" == test ]]; then
  py_exe="$("$PY" -c 'import sys; print(sys.executable)')"
  # Configured once, and again only when the environment's interpreter moved.
  cached="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)"
  if [[ "$cached" != "$py_exe" ]]; then
    # The module built here is the tests' second copy (the installed one is the
    # first), so it skips link-time optimisation; warnings are errors.
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$py_exe" \
      -DVORNE_PYTHON_LTO=OFF -DVORNE_WERROR=ON >/dev/null
  fi
  say "building the native tree in $BUILD_DIR"
  cmake --build "$BUILD_DIR" --parallel 2
fi

# The extension modules and the vorne package, installed as a user would
# (incremental through the persistent build folder set in pyproject.toml); not
# even that when no source file changed since the last install.
stamp="$VENV/.vorne-installed"
sources=""
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  sources="$(git ls-files -co --exclude-standard -- pyproject.toml CMakeLists.txt cmake core \
    orchestration bindings python/vorne | sort | { xargs -d '\n' sha1sum 2>/dev/null || true; } |
    sha1sum | cut -c1-16)"
fi
if [[ -z "$sources" || ! -f "$stamp" || "$(cat "$stamp")" != "$sources" ]] ||
  ! "$PY" -c 'import vorne' 2>/dev/null; then
  say "building and installing vorne into $VENV"
  rm -f "$stamp"
  pip_install --no-build-isolation --no-deps .
  echo "$sources" >"$stamp"
fi
