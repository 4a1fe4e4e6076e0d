#!/usr/bin/env bash
# The binary wheel as a user without a compiler gets it: built from this tree,
# repaired to a manylinux tag by auditwheel, installed into a fresh virtual
# environment whose PATH holds no compiler, and used there: the quick start,
# the version, and one command of each kind. Then an optional group is added
# and must install from the wheel without building anything.
#
# The wheel comes from scripts/wheel.sh; the environment it is checked in takes
# the locked versions (VORNE_DEPS=newest: the newest). A second run with an
# unchanged wheel and lock only says so.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${VORNE_VENV:-.venv}/bin/python"
venv="$PWD/build/wheel-venv"
say() { echo "wheel: $*"; }

bash scripts/wheel.sh
# wheel.sh leaves the one wheel it made.
wheel="$(realpath build/dist/vorne-*.whl)"

# pip takes constraints without hashes only (with them it asks every requirement to
# be pinned), so the lock's versions are passed on without their hashes.
constraints=""
if [[ "${VORNE_DEPS:-locked}" != newest ]]; then
  py_version="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  constraints="requirements/py$py_version/test.txt"
fi

stamp="$venv/.checked"
# By the wheel's contents (names and checksums), not its bytes, which hold the
# time it was built.
digest="$({ "$PY" -c 'import sys, zipfile
print(sorted((i.filename, i.CRC) for i in zipfile.ZipFile(sys.argv[1]).infolist()))' "$wheel"
  cat ${constraints:+"$constraints"} /dev/null; } | sha256sum | cut -c1-16)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$digest" ]]; then
  say "unchanged since it last passed"
  exit 0
fi

rm -rf "$venv"
base_py="$("$PY" -c 'import sys; print(sys._base_executable)')"
"$base_py" -m venv "$venv"
# No compiler anywhere on the PATH, and pip allowed binary packages only: a
# step that would build something fails instead.
if [[ -n "$constraints" ]]; then
  sed -e '/^ *--hash=/d' -e 's/ \\$//' "$constraints" >"$venv/constraints.txt"
else
  : >"$venv/constraints.txt"
fi
# ls alone beside the environment's programs, for the README's install line.
mkdir -p "$venv/tools"
ln -sf "$(command -v ls)" "$venv/tools/ls"
run() {
  env -u CC -u CXX PATH="$venv/bin:$venv/tools" PIP_ONLY_BINARY=:all: PIP_DISABLE_PIP_VERSION_CHECK=1 \
    PIP_CONSTRAINT="$venv/constraints.txt" "$@"
}
# The shell by its full path: the PATH has none.
if ! found="$(run "$BASH" -c 'for c in gcc cc g++ c++ clang; do command -v "$c"; done; true')"; then
  echo "wheel: could not look for a compiler on the environment's PATH" >&2
  exit 1
fi
if [[ -n "$found" ]]; then
  echo "wheel: a compiler is still on the PATH: $found" >&2
  exit 1
fi
# The README's install line and its quick start, as pasted: the line from the
# repository's root, the quick start in an empty folder.
install_line="$("$PY" python/tests/readme_blocks.py install)"
say "the README's install line: $install_line"
run "$BASH" -c "set -e; $install_line -q"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$PY" python/tests/readme_blocks.py quick-start >"$work/quick_start.py"
cd "$work"
say "the README's quick start"
run python quick_start.py >quick_start.log
test -s cars.png && test -f my_car/car.toml
grep -q "trajectory hash 1bbccc8a6af12ae0" quick_start.log ||
  { cat quick_start.log; echo "wheel: the quick start did not print the L2 conformance hash" >&2; exit 1; }

say "one command of each kind"
run python -m vorne --version
run python - <<'PYEOF'
import vorne
sim = vorne.Simulation(vorne.SimulationConfig())
spec = vorne.AgentSpec()
spec.name = "car"
spec.policy = lambda state, time, rng: vorne.DriveInput(0.1, 1.0)
sim.add_agent(spec)
sim.set_input_logging(True)
sim.run(200)
vorne.save_record(sim, "record.zip")
PYEOF
run python -m vorne verify record.zip >/dev/null
# The portable maths backend from the wheel's own copy of SLEEF (auditwheel puts
# it in vorne.libs/), so a machine without SLEEF installed gets the same six.
say "the portable conformance hashes, with the wheel's SLEEF"
run python -m vorne conformance --math portable >conformance.txt ||
  { cat conformance.txt; echo "wheel: the portable conformance hashes differ" >&2; exit 1; }
run python - <<'PYEOF'
import vorne._vorne_portable
maps = open("/proc/self/maps", encoding="utf-8").read()
sleef = {line.split()[-1] for line in maps.splitlines() if "libsleef" in line}
assert sleef and all("/vorne.libs/" in path for path in sleef), f"SLEEF loaded from {sleef}"
PYEOF
cat >sweep.toml <<'TOMLEOF'
[sweep]
tiers = ["L1_Bicycle"]
durations = [0.5]
[[manoeuvre]]
kind = "step_steer"
TOMLEOF
# An optional group the bare wheel lacks is named in one line, exit status 2,
# and nothing is left behind.
missing_extra() {
  local extra="$1" out="$2"
  shift 2
  local status=0
  run "$@" >said.txt 2>&1 || status=$?
  if [[ $status != 2 || $(wc -l <said.txt) != 1 || -e "$out" ]] || ! grep -qF "vorne[$extra]" said.txt; then
    cat said.txt
    echo "wheel: '$*' without its extra did not answer with one line naming it (status $status)" >&2
    exit 1
  fi
}
missing_extra sweep results python -m vorne sweep sweep.toml --out results
missing_extra identify fitted python -m vorne identify missing.csv --tier L1_Bicycle --fit izz --out fitted

say "adding optional groups builds nothing"
run "$venv/bin/python" -m pip install -q "$wheel[sweep,identify]"
run python -m vorne sweep sweep.toml --out results --no-progress >/dev/null
test -f results/results.parquet
run python -c 'import scipy, vorne.identification'

cd - >/dev/null
echo "$digest" >"$stamp"
say "passed"
