#!/usr/bin/env bash
# The test command against the newest versions the requirement files allow
# instead of the locked ones, in an environment and build folders of its own
# (.venv-newest, build/newest/), so the locked set stays as it is. A maintainer
# runs it before `bash scripts/lock.sh --upgrade` to see an upgrade break before
# it lands.
set -euo pipefail
cd "$(dirname "$0")/.."

export VORNE_DEPS=newest
export VORNE_VENV="${VORNE_VENV:-.venv-newest}"
export VORNE_BUILD_DIR="${VORNE_BUILD_DIR:-build/newest/native}"
# The wheel's incremental build folder, apart from the locked set's.
export SKBUILD_BUILD_DIR="build/newest/wheel/{wheel_tag}"
exec bash scripts/test.sh "$@"
