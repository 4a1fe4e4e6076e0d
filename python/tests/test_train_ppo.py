"""The training recipe's loop runs end to end, and trains the same bits on one core and on two:
short runs
of examples/train_ppo.py, not a training."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import vorne

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.slow  # compiles the JAX graphs and races four controllers: tens of seconds
def test_training_example_runs_races_and_its_record_verifies(tmp_path):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples/train_ppo.py"), str(tmp_path), "--smoke"],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    for name in ("ppo_oval.flax", "ppo_race.zip", "summary.json"):
        assert (tmp_path / name).is_file(), name
    assert (tmp_path / "learning_curve.png").read_bytes()[:4] == b"\x89PNG"
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["verify_exit"] == 0 and summary["evaluations"]
    # The race the policy drove is a run record that replays to the bit.
    assert vorne.verify(tmp_path / "ppo_race.zip").problems == []
    assert (
        vorne.load_record(tmp_path / "ppo_race.zip").trajectory_hash == summary["trajectory_hash"]
    )
    # The plot redraws from what the run kept, without training again.
    (tmp_path / "learning_curve.png").unlink()
    redraw = subprocess.run(
        [sys.executable, str(ROOT / "examples/train_ppo.py"), str(tmp_path), "--plot-only"],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert redraw.returncode == 0, redraw.stderr
    assert (tmp_path / "learning_curve.png").read_bytes()[:4] == b"\x89PNG"


@pytest.mark.slow  # compiles the JAX graphs and races five controllers: about 15 s
def test_the_tight_task_trains_on_the_scan_and_motion_alone_and_its_race_verifies(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples/train_ppo.py"),
            str(tmp_path),
            "--task",
            "tight",
            "--smoke",
        ],
        capture_output=True,
        text=True,
        timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert (summary["task"], summary["track"]) == ("tight", "spielberg_like")
    # The policy saw its own motion and 108 beams, nothing of where it is on the track.
    assert summary["observation"][:4] == ["vx", "vy", "yaw_rate", "steer"]
    assert summary["observation"][4:] == [f"scan_{k}" for k in range(108)]
    assert set(summary["mpc"]) == {"LTV-MPC", "NMPC", "pure pursuit on the raceline"}
    assert summary["verify_exit"] == 0
    assert (tmp_path / "ppo_tight.flax").is_file()
    assert (
        vorne.load_record(tmp_path / "ppo_race.zip").trajectory_hash == summary["trajectory_hash"]
    )


@pytest.mark.parametrize(
    "options, message",
    [
        (["--task", "curvy"], "invalid choice: 'curvy'"),
        (["--off-track-penalty", "-1"], "--off-track-penalty must be a number >= 0, got -1.0"),
        (["--envs", "0"], "--envs must be at least 1, got 0"),
    ],
)
def test_bad_options_exit_2_with_one_line(tmp_path, options, message):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples/train_ppo.py"), str(tmp_path), *options],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 2 and message in result.stderr
    assert "Traceback" not in result.stderr and not any(tmp_path.iterdir())


@pytest.mark.slow  # two short trainings side by side: about 15 s on two cores
def test_training_gives_the_same_policy_and_race_on_one_core_and_on_two(tmp_path):
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs os.sched_setaffinity to pin the runs to cores")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        pytest.skip(f"needs two cores to compare one with two, this process may use {len(cores)}")
    # One full update of 2048 rows (64 cars x 32 steps): the shortest batch in which XLA's sums
    # split by its thread count showed in the policy (1024 rows did not); the smoke's 16 are far too
    # few.
    options = [
        "--smoke",
        "--envs",
        "64",
        "--rollout",
        "32",
        "--timesteps",
        "2048",
        "--eval-every",
        "2048",
    ]
    runs = {}
    for count in (1, 2):
        out, pinned = tmp_path / f"cores{count}", set(cores[:count])
        out.mkdir()
        log = (out / "log.txt").open("w")
        # Side by side, the one-core run's core shared: contention must not change the bits either.
        runs[count] = (
            out,
            log,
            subprocess.Popen(
                [sys.executable, str(ROOT / "examples/train_ppo.py"), str(out), *options],
                stdout=log,
                stderr=subprocess.STDOUT,
                env=dict(os.environ, MPLBACKEND="Agg"),
                preexec_fn=lambda pinned=pinned: os.sched_setaffinity(0, pinned),
            ),
        )
    summaries = {}
    try:
        for count, (out, log, process) in runs.items():
            returncode = process.wait(timeout=600)
            log.close()
            assert returncode == 0, (out / "log.txt").read_text()
            summaries[count] = json.loads((out / "summary.json").read_text())
            assert summaries[count]["cores"] == count
    finally:
        for _, log, process in runs.values():
            if process.poll() is None:
                process.kill()
                process.wait()
            log.close()
    one, two = (runs[count][0] for count in (1, 2))
    for name in ("ppo_oval.flax", "ppo_last.flax"):
        assert (one / name).read_bytes() == (two / name).read_bytes(), name
    assert summaries[1]["trajectory_hash"] == summaries[2]["trajectory_hash"]
    assert (
        vorne.load_record(two / "ppo_race.zip").trajectory_hash == summaries[1]["trajectory_hash"]
    )

    # The evaluations drove the same laps; only their wall times may differ.
    def driven(summary):
        return [
            {key: value for key, value in e.items() if key != "wall"}
            for e in summary["evaluations"]
        ]

    assert driven(summaries[1]) == driven(summaries[2]) != []
