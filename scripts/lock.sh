#!/usr/bin/env bash
# Regenerates the locks of the Python packages (requirements/pyX.Y/*.txt and
# requirements/uv.txt) from the requirement files (requirements/*.in) with the
# project's own uv, for every Python version the project supports.
#
#   bash scripts/lock.sh             after editing a requirement file: keeps every
#                                    pin its file still allows, resolves the rest
#   bash scripts/lock.sh --upgrade   every package to the newest version allowed
#                                    (try it first with scripts/test_newest.sh)
#
# Then run the test command on the new locks and commit them with the change.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "" | --upgrade) ;;
  *)
    echo "lock: unknown option '$1' (only --upgrade)" >&2
    exit 2
    ;;
esac
bash scripts/setup.sh lock
source scripts/uv_env.sh
VENV="${VORNE_VENV:-.venv}"
"$VENV/bin/python" scripts/locks.py refresh "$VENV/bin/uv" "$@"
echo "lock: every lock is current; run bash scripts/test.sh before committing them"
