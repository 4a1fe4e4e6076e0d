#!/usr/bin/env bash
# Sets everything up, then runs the example program: the conformance scenario
# on every tier with both integrators, manifests and a plot into the folder
# given as the first argument (default out/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

PY="${PYTHON:-python3}"
"$PY" examples/conformance_report.py "${1:-out}"
