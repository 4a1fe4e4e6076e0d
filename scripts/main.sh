#!/usr/bin/env bash
# Sets everything up, then runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR="${VORNE_BUILD_DIR:-build/native}"
"$BUILD_DIR/examples/l0_drive"
