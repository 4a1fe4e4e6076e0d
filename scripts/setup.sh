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
#   bash scripts/setup.sh wheel  what building the binary wheel needs
#   bash scripts/setup.sh lock   only the environment and uv (scripts/lock.sh)
#
# The Python packages are the versions locked for the interpreter's version
# (requirements/pyX.Y/PURPOSE.txt, with hashes), installed by uv with the lock
# as constraints; VORNE_DEPS=newest takes the newest versions the requirement
# files allow instead (scripts/test_newest.sh). PYTHON names the interpreter the
# environment is made from (default python3; CPython 3.10 to 3.13). Every step
# is skipped or incremental when nothing changed, so a second run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/quiet.sh
source scripts/uv_env.sh

purpose="${1:-test}"
case "$purpose" in
  main | test | wheel | lock) ;;
  *)
    echo "setup: unknown purpose '$purpose' (main, test, wheel or lock)" >&2
    exit 2
    ;;
esac
BASE_PY="${PYTHON:-python3}"
VENV="${VORNE_VENV:-.venv}"
BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"
DEPS="${VORNE_DEPS:-locked}"
case "$DEPS" in
  locked | newest) ;;
  *)
    echo "setup: VORNE_DEPS is '$DEPS'; it takes locked (the default) or newest" >&2
    exit 2
    ;;
esac

say() { echo "setup: $*"; }

if ! "$BASE_PY" -c 'import sys; sys.exit(sys.version_info < (3, 10))' 2>/dev/null; then
  echo "setup: $BASE_PY is not Python 3.10 or newer; set PYTHON to one that is" >&2
  exit 2
fi
py_version="$("$BASE_PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
if [[ "$DEPS" == locked && ! -d "requirements/py$py_version" ]]; then
  echo "setup: $BASE_PY is Python $py_version, which has no lock (locked: $(ls -d requirements/py3.* |
    sed 's#requirements/py##' | paste -sd' ')); set PYTHON to one of those, or VORNE_DEPS=newest" >&2
  exit 2
fi

# Debian packages. The compiler and CMake build the extension module; SLEEF
# the portable maths backend; Debian's own Python needs its venv and header
# packages besides.
debs=()
if [[ "$purpose" != lock ]]; then
  debs+=(g++ cmake ninja-build libsleef-dev)
fi
if [[ "$purpose" == test ]]; then
  # Test and benchmark frameworks, Clang with its runtime libraries for the
  # fuzzing harnesses, the style and static checkers, the locale data the
  # decimal-comma manifest tests run under, and the browser the replay page is
  # tested in.
  debs+=(git libgtest-dev libbenchmark-dev clang libclang-rt-14-dev clang-format clang-tidy locales
    chromium)
  # The portable backend's proofs: the aarch64 cross build run under qemu
  # against arm64 SLEEF (Debian's multiarch), and the accuracy program's
  # correctly rounded reference (LLVM's libc). Some 72 MB in 36 packages.
  debs+=(g++-aarch64-linux-gnu qemu-user libsleef-dev:arm64 libllvmlibc-22-dev)
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    say "adding the arm64 architecture (multiarch) for arm64 SLEEF"
    dpkg --add-architecture arm64  # the package lists are updated below, with the install
  fi
fi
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
  say "installing ${missing[*]} from Debian's packages"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ "$purpose" == test ]] && ! locale -a 2>/dev/null | grep -qx 'de_DE.utf8'; then
  say "generating the de_DE.UTF-8 locale"
  localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

PY="$VENV/bin/python"
UV="$VENV/bin/uv"
# An environment of another Python version than PYTHON's is made anew: its
# packages were locked for that version.
venv_version="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
if [[ -n "$venv_version" && "$venv_version" != "$py_version" ]]; then
  say "$VENV holds Python $venv_version, not $py_version; making it anew"
  rm -rf "$VENV"
  venv_version=""
fi
if [[ -z "$venv_version" ]]; then
  say "creating the virtual environment $VENV from $BASE_PY"
  "$BASE_PY" -m venv "$VENV"
fi

# uv itself is installed with pip from its own lock, and again only when the lock
# names another version.
uv_wanted="$(sed -n 's/^uv==\([^ ]*\).*/\1/p' requirements/uv.txt)"
if [[ "$("$UV" --version 2>/dev/null | cut -d' ' -f2)" != "$uv_wanted" ]]; then
  say "installing uv $uv_wanted, the installer (requirements/uv.txt)"
  "$PY" -m pip install -q --disable-pip-version-check --require-hashes --no-deps \
    -r requirements/uv.txt
fi
if [[ "$purpose" == lock ]]; then
  exit 0
fi

# uv's summary lines (resolved, installed, ...) are shown; its whole output only
# when it fails.
uv_install() {
  local log="$VENV/.uv-install.log"
  if ! "$UV" pip install --python "$PY" --color never "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "setup: uv could not install the Python packages (its output is above)" >&2
    exit 1
  fi
  sed -n 's/^\(Resolved\|Prepared\|Uninstalled\|Installed\|Audited\|Checked\) /setup:   &/p' "$log"
}

wanted="requirements/$purpose.in"
if [[ "$DEPS" == newest ]]; then
  say "installing the newest versions $wanted allows (not the lock)"
  uv_install --upgrade -r "$wanted"
else
  lock="requirements/py$py_version/$purpose.txt"
  # A requirement file edited without a new lock stops here, before anything installs.
  "$PY" scripts/locks.py check
  say "installing the Python packages of $wanted as locked in $lock"
  uv_install -r "$wanted" -c "$lock" --verify-hashes
fi
if [[ "$purpose" == wheel ]]; then
  exit 0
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
  quiet_build setup "$BUILD_DIR" --parallel 2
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
  say "building and installing vorne into $VENV (a minute or two on a fresh tree)"
  rm -f "$stamp"
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps .
  echo "$sources" >"$stamp"
fi
