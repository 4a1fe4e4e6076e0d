#!/usr/bin/env bash
# Sets up what the example program needs (in the project's virtual environment,
# .venv), then runs it: the conformance scenario on every tier with both
# integrators, manifests and a plot into the folder given as the first argument
# (default out/).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh main

"${VORNE_VENV:-.venv}/bin/python" examples/conformance_report.py "${1:-out}"
