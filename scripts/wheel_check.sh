#!/usr/bin/env bash
# The binary wheel as a user without a compiler gets it: built from this tree,
# repaired to a manylinux tag by auditwheel, installed into a fresh virtual
# environment whose PATH holds no compiler, and used there: the quick start,
# the version, and one command of each kind. Then an optional group is added
# and must install from the wheel without building anything.
#
# The repaired wheel lands in build/dist/. A second run with an unchanged wheel
# only says so.
set -euo pipefail
cd "$(dirname "$0")/.."

PY="${VORNE_VENV:-.venv}/bin/python"
raw="build/dist/raw"
dist="build/dist"
venv="$PWD/build/wheel-venv"
say() { echo "wheel: $*"; }

rm -rf "$raw"
"$PY" -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps . -w "$raw"
rm -f "$dist"/vorne-*.whl
PATH="$(dirname "$PY"):$PATH" "$PY" -m auditwheel repair "$raw"/vorne-*.whl -w "$dist" >/dev/null 2>&1 ||
  { echo "wheel: auditwheel could not repair the wheel" >&2; exit 1; }
wheel="$(realpath "$dist"/vorne-*.whl)"
say "$(basename "$wheel"), $(($(stat -c %s "$wheel") / 1024)) KiB"

stamp="$venv/.checked"
digest="$(sha256sum "$wheel" | cut -c1-16)"
if [[ -f "$stamp" && "$(cat "$stamp")" == "$digest" ]]; then
  say "unchanged since it last passed"
  exit 0
fi

rm -rf "$venv"
base_py="$("$PY" -c 'import sys; print(sys._base_executable)')"
"$base_py" -m venv "$venv"
# No compiler anywhere on the PATH, and pip allowed binary packages only: a
# step that would build something fails instead.
run() { env -u CC -u CXX PATH="$venv/bin" PIP_ONLY_BINARY=:all: PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"; }
if run bash -c 'command -v gcc || command -v cc || command -v g++ || command -v c++' >/dev/null 2>&1; then
  echo "wheel: a compiler is still on the PATH" >&2
  exit 1
fi
run "$venv/bin/python" -m pip install -q "$wheel"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
say "the quick start"
run python - <<'PYEOF'
import vorne

params = vorne.load_car("default")
model = vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, params)
state = vorne.VehicleState()
for _ in range(1000):
    model.step(state, vorne.DriveInput(steer_cmd=0.1, accel_cmd=2.0), 0.001)
assert state.vel_body.x > 1.0, state

spec = vorne.ConformanceSpec()
spec.tier = vorne.Tier.L2_DoubleTrack
run = vorne.make_conformance_run(spec)
run.run(5000)
assert run.trajectory_hash() == "1bbccc8a6af12ae0", run.trajectory_hash()

batch = vorne.Batch(vorne.Tier.L1_Bicycle, params, count=4)
import numpy as np
batch.step(np.tile([0.1, 1.0], (4, 1)), 0.01)
print("quick start: hashes as the reference, batch of", len(batch.states))
PYEOF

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
