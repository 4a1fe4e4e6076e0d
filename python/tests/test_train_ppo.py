"""The training recipe's loop runs end to end: a smoke of examples/train_ppo.py, not a training."""

import json
import os
import subprocess
import sys
from pathlib import Path

import vorne

ROOT = Path(__file__).resolve().parents[2]


def test_training_example_runs_races_and_its_record_verifies(tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "examples/train_ppo.py"), str(tmp_path), "--smoke"],
                            capture_output=True, text=True, timeout=600, env=dict(os.environ, MPLBACKEND="Agg"))
    assert result.returncode == 0, result.stdout + result.stderr
    for name in ("ppo_oval.zip", "ppo_race.zip", "summary.json"):
        assert (tmp_path / name).is_file(), name
    assert (tmp_path / "learning_curve.png").read_bytes()[:4] == b"\x89PNG"
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["verify_exit"] == 0 and summary["evaluations"]
    # The race the policy drove is a run record that replays to the bit.
    assert vorne.verify(tmp_path / "ppo_race.zip").problems == []
    assert vorne.load_record(tmp_path / "ppo_race.zip").trajectory_hash == summary["trajectory_hash"]
