"""Each example and the Python benchmark script, run once on a short setting."""

import csv
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import _vorne
from vorne_tiers import built_tiers

ROOT = Path(__file__).resolve().parents[1]
HASH = re.compile(r"^[0-9a-f]{16}$")


def run_script(relative_path, *args):
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run(
        [sys.executable, str(ROOT / relative_path), *map(str, args)],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_conformance_report_prints_true_hashes_and_writes_manifests_and_plot(tmp_path):
    out = tmp_path / "report"
    stdout = run_script("examples/conformance_report.py", out, "--duration", "0.3")

    expected_files = set()
    for tier in built_tiers():
        for integrator in _vorne.Integrator.__members__.values():
            spec = _vorne.ConformanceSpec()
            spec.tier = tier
            spec.integrator = integrator
            sim = _vorne.make_conformance_run(spec)
            sim.run(300)
            manifest = sim.manifest()
            # The table line carries this run's own hash and digest.
            line = next(
                row
                for row in stdout.splitlines()
                if row.split()[:2] == [tier.name, manifest.integrator]
            )
            assert line.split()[2:] == [manifest.trajectory_hash, manifest.configuration_digest()]

            name = f"conformance_{tier.name}_{manifest.integrator}.json"
            expected_files.add(name)
            parsed = json.loads((out / name).read_text(encoding="utf-8"))
            assert parsed["trajectory_hash"] == manifest.trajectory_hash
            assert parsed["run"]["steps"] == 300
            assert parsed["agents"][0]["tier"] == tier.name

    assert {p.name for p in out.glob("*.json")} == expected_files
    assert len(expected_files) == 2 * len(built_tiers()) >= 2
    assert (out / "conformance.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "L3_Extended: not run, refused by the factory" in stdout


def test_lockstep_replay_reproduces_the_recorded_hash(tmp_path):
    out = tmp_path / "lockstep"
    stdout = run_script("examples/lockstep_replay.py", out, "--steps", "250", "--agents", "4")

    recorded = re.search(r"^recorded hash: (\S+)$", stdout, re.M).group(1)
    replayed = re.search(r"^replayed hash: (\S+)$", stdout, re.M).group(1)
    assert HASH.match(recorded) and replayed == recorded
    assert "replay matches recording: yes" in stdout

    with open(out / "lockstep_inputs.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 250 * 4
    assert [(int(r["step"]), int(r["agent"])) for r in rows[:5]] == [
        (0, 0),
        (0, 1),
        (0, 2),
        (0, 3),
        (1, 0),
    ]
    # The noise is drawn per agent, so no two cars steer alike at the start.
    assert len({r["steer_cmd"] for r in rows[:4]}) == 4
    # ...and through the stream itself, so it changes every step.
    table = [line.split() for line in stdout.splitlines() if line.startswith("car")]
    assert len(table) == 4
    for row in table:
        assert float(row[4]) > 0.01 and int(row[5]) == 250

    manifest = json.loads((out / "lockstep_manifest.json").read_text(encoding="utf-8"))
    assert manifest["trajectory_hash"] == recorded
    assert manifest["run"]["steps"] == 250
    assert len(manifest["agents"]) == 4

    # The example verifies the run record it wrote.
    assert (out / "lockstep_record.zip").is_file()
    assert "MATCH: the replay reproduces every recorded state hash" in stdout


def test_python_benchmark_script_runs(tmp_path):
    stdout = run_script("benchmarks/bench_python.py", "--quick", "--native", "none")
    for section in ("make_conformance_run", "Python policy bridge", "VehicleModel.step"):
        assert section in stdout
