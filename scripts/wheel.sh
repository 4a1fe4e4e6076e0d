#!/usr/bin/env bash
# Builds the binary wheel alone, as a user who wants to install vorne elsewhere
# would: sets up what the build needs (scripts/setup.sh wheel), builds the wheel
# from this tree and repairs it to a manylinux tag with auditwheel. The wheel
# lands in build/dist/ and its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh wheel

PY="${VORNE_VENV:-.venv}/bin/python"
raw="build/dist/raw"
dist="build/dist"
rm -rf "$raw"
echo "wheel: building the wheel (incremental through build/wheel/)"
"$PY" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps . -w "$raw"
rm -f "$dist"/vorne-*.whl
# The environment's own patchelf, by an absolute path: auditwheel runs it from a folder of
# its own while it grafts the maths library into the wheel.
tools="$(cd "$(dirname "$PY")" && pwd)"
if ! PATH="$tools:$PATH" "$PY" -m auditwheel repair "$raw"/vorne-*.whl -w "$dist" \
    >"$raw/auditwheel.log" 2>&1; then
  cat "$raw/auditwheel.log" >&2
  echo "wheel: auditwheel could not repair the wheel" >&2
  exit 1
fi
wheel="$(realpath --relative-to=. "$dist"/vorne-*.whl)"
echo "wheel: $(($(stat -c %s "$wheel") / 1024)) KiB"
echo "$wheel"
