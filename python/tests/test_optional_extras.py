"""A missing optional package is one line naming the extra that brings it: exit
status 2, no traceback, nothing written. Each case blocks one package in a fresh
process, as if it were not installed."""

import subprocess
import sys

import pytest

import vorne

BLOCKED_RUN = """
import importlib.abc, sys
blocked = sys.argv[1]
class Missing(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] == blocked:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, Missing())
from vorne.cli import main
sys.exit(main(sys.argv[2:]))
"""

SWEEP = """[sweep]
tiers = ["L0_Kinematic"]
durations = [0.2]
"""


@pytest.fixture
def inputs(tmp_path):
    (tmp_path / "sweep.toml").write_text(SWEEP)
    (tmp_path / "log.csv").write_text("time,steer_cmd,accel_cmd,vel_body.x\n0,0,0,1\n0.01,0,0,1\n")
    (tmp_path / "drive.mcap").write_bytes(b"")
    sim = vorne.Simulation(vorne.SimulationConfig())
    spec = vorne.AgentSpec()
    spec.policy = lambda state, time, rng: vorne.DriveInput(0.0, 1.0)
    sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(10)
    vorne.save_record(sim, tmp_path / "record.zip")
    return tmp_path


@pytest.mark.parametrize(
    "blocked, extra, args, written",
    [
        (
            "scipy",
            "identify",
            ["identify", "log.csv", "--tier", "L1_Bicycle", "--fit", "izz", "--out", "fitted"],
            "fitted",
        ),
        (
            "matplotlib",
            "plot",
            ["identify", "log.csv", "--fit", "izz", "--out", "fitted", "--plot", "f.png"],
            "fitted",
        ),
        ("pyarrow", "sweep", ["sweep", "sweep.toml", "--out", "out"], "out"),
        ("ray", "ray", ["sweep", "sweep.toml", "--backend", "ray", "--out", "out"], "out"),
        (
            "distributed",
            "dask",
            ["sweep", "sweep.toml", "--backend", "dask", "--out", "out"],
            "out",
        ),
        ("matplotlib", "plot", ["replay", "record.zip", "--plot", "run.png"], "run.png"),
        (
            "rosbags",
            "ros",
            ["identify", "drive.mcap", "--tier", "L1_Bicycle", "--fit", "izz", "--out", "fitted"],
            "fitted",
        ),
        ("rosbags", "ros", ["replay", "record.zip", "--mcap", "run.mcap"], "run.mcap"),
        ("mcap", "ros", ["replay", "record.zip", "--mcap", "run.mcap"], "run.mcap"),
        ("cryptography", "sign", ["keys", "new", "team.key"], "team.key"),
    ],
)
def test_missing_extra_is_one_line_exit_2_and_nothing_written(
    inputs, blocked, extra, args, written
):
    done = subprocess.run(
        [sys.executable, "-c", BLOCKED_RUN, blocked, *args],
        cwd=inputs,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert f'pip install "vorne[{extra}]"' in done.stderr
    assert not (inputs / written).exists()


def test_run_sweep_checks_its_backend_before_writing(tmp_path, monkeypatch):
    from vorne._optional import MissingExtra

    monkeypatch.setitem(sys.modules, "ray", None)  # import ray now fails
    with pytest.raises(MissingExtra, match=r"vorne\[ray\]"):
        vorne.run_sweep(
            vorne.Sweep(tiers=["L0_Kinematic"], durations=[0.2]),
            backend="ray",
            out=tmp_path / "out",
        )
    assert not (tmp_path / "out").exists()


def test_version_names_the_package_version():
    done = subprocess.run(
        [sys.executable, "-m", "vorne", "--version"], capture_output=True, text=True
    )
    assert (done.returncode, done.stdout) == (0, f"vorne {vorne.__version__}\n")
