"""Sweeps on one machine: declaration, rows against direct runs, failures, files and resume."""

import csv
import dataclasses
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import _vorne
import pytest

import vorne
from vorne.sweep import COLUMNS, Car, Manoeuvre, Sweep, load_sweep, merged_digest, run_sweep
from vorne.sweep.worker import run_one

from sweep_reference import direct_run

ALL_MANOEUVRES = [
    Manoeuvre("step_steer", {"steer": [0.05, 0.12]}),
    Manoeuvre("constant_radius", {"radius": 1.5, "ramp_rate": 1.0}),
    Manoeuvre("sine_steer", {"amplitude": 0.15, "frequency": 2.0, "t_start": 0.2}),
    Manoeuvre("brake_in_turn", {"t_start": 0.2, "t_brake": 0.6, "decel": 4.0}),
]


def test_runs_are_the_product_of_the_axes_with_seeds_from_the_root():
    sweep = Sweep(
        cars=["default", Car("default", {"mass": 4.0}, "heavy")],
        tiers=["L1_Bicycle", _vorne.Tier.L2_DoubleTrack],
        integrators=["rk4", _vorne.Integrator.SemiImplicitEuler],
        manoeuvres=ALL_MANOEUVRES,
        durations=[1.0],
        repeats=2,
        root_seed=99,
    )
    runs = sweep.runs()
    assert len(runs) == 2 * 2 * 2 * 5 * 2
    assert [r.run_id for r in runs] == list(range(len(runs)))
    assert [r.seed for r in runs] == [_vorne.derive_seed(99, i) for i in range(len(runs))]
    assert (runs[0].car, runs[0].tier, runs[0].integrator, runs[0].settings) == (
        "default",
        "L1_Bicycle",
        "rk4",
        (("steer", 0.05),),
    )
    assert runs[-1].car == "heavy" and runs[-1].params["mass"] == 4.0
    assert runs[-1].integrator == "semi_implicit_euler" and runs[-1].manoeuvre == "brake_in_turn"
    assert runs[1].key() == dataclasses.replace(runs[0], run_id=1, seed=runs[1].seed).key()
    assert runs[0].key() != runs[1].key()


@pytest.mark.parametrize(
    "sweep, message",
    [
        (Sweep(manoeuvres=[Manoeuvre("slalom")]), "unknown manoeuvre 'slalom'"),
        (Sweep(manoeuvres=[Manoeuvre("sine_steer", {"radius": 1.0})]), "no setting 'radius'"),
        (Sweep(manoeuvres=[Manoeuvre("sine_steer", {"amplitude": []})]), "empty list"),
        (Sweep(manoeuvres=[Manoeuvre("sine_steer", {"amplitude": "big"})]), "expected a number"),
        (Sweep(tiers=["L9"]), "unknown tier 'L9'"),
        (Sweep(integrators=["euler"]), "unknown integrator 'euler'"),
        (
            Sweep(cars=[Car("default", {"mas": 1.0})]),
            "car 'default': unknown parameter 'mas'; did you mean 'mass'",
        ),
        (Sweep(cars=[Car("default", {"mass": "heavy"})]), "car 'default'"),
        (Sweep(cars=["default", "default"]), "labels must differ"),
        (Sweep(cars=["no/such/car"]), "no car directory"),
        (Sweep(durations=[]), "durations: the sweep needs at least one"),
        (Sweep(repeats=0), "repeats"),
        (Sweep(root_seed=-1), "root_seed"),
        (Sweep(tiers="L1_Bicycle"), "tiers: expected a list, got 'L1_Bicycle'"),
        (Sweep(durations=0.1), "durations: expected a list, got 0.1"),
        (Sweep(cars=[Car("default", label=5)]), "cars\\[0\\]: label: expected a text, got 5"),
        (Sweep(manoeuvres=[5]), "manoeuvres\\[0\\]: expected a Manoeuvre"),
    ],
)
def test_bad_declarations_are_refused_naming_the_entry(sweep, message):
    with pytest.raises((ValueError, FileNotFoundError), match=message):
        sweep.runs()


def test_rows_agree_with_the_same_runs_made_directly_through_vorne():
    sweep = Sweep(
        cars=["default", Car("awd", {"tyre_front.mu_y0": 0.8}, "awd-slippery")],
        tiers=["L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack"],
        integrators=["rk4", "semi_implicit_euler"],
        manoeuvres=ALL_MANOEUVRES,
        durations=[0.8],
        root_seed=5,
    )
    runs = sweep.runs()
    # Every tier, manoeuvre and car; both integrators along the way.
    chosen = [
        r
        for r in runs
        if (r.run_id % 7 == 0) or (r.tier == "L2_DoubleTrack" and r.integrator == "rk4")
    ]
    assert {(r.tier, r.manoeuvre, r.car) for r in chosen} >= {
        (t, m.kind, c)
        for t in ["L2_DoubleTrack"]
        for m in ALL_MANOEUVRES
        for c in ["default", "awd-slippery"]
    }
    for run in chosen:
        result = run_one(run)
        assert result["error"] is None
        manifest, figures = direct_run(run)
        assert result["trajectory_hash"] == manifest.trajectory_hash, run
        assert result["configuration_digest"] == manifest.configuration_digest()
        assert result["params_digest"] == manifest.agents[0].params_digest
        assert result["manifest_json"] == manifest.to_json()
        assert result["steps"] == 800
        for name, value in figures.items():
            assert result[name] == value, (name, run)


def test_step_steer_with_the_conformance_setup_gives_the_conformance_hash():
    run = dataclasses.replace(Sweep(durations=[5.0]).runs()[0], car="conformance", seed=20260801)
    assert run_one(run)["trajectory_hash"] == "0d8f69a1e3b58038"


def test_a_refused_run_becomes_a_row_with_its_error_and_the_sweep_goes_on(tmp_path):
    sweep = Sweep(
        cars=["default", Car("default", {"mass": -1.0}, "massless")],
        tiers=["L1_Bicycle", "L3_Extended"],
        durations=[0.1],
    )
    result = run_sweep(sweep, out=tmp_path)
    by_car_tier = {(r["car"], r["tier"]): r for r in result.rows}
    assert by_car_tier["default", "L1_Bicycle"]["error"] is None
    assert by_car_tier["default", "L1_Bicycle"]["trajectory_hash"]
    refused = by_car_tier["massless", "L1_Bicycle"]
    assert refused["error"].startswith("ValueError: ") and "mass" in refused["error"]
    assert refused["trajectory_hash"] is None and refused["peak_lateral_accel"] is None
    assert by_car_tier["default", "L3_Extended"]["error"].startswith("ValueError: ")
    assert len(result.failed) == 3
    # A failed run has its row but no manifest.
    assert sorted(p.name for p in (tmp_path / "manifests").iterdir()) == ["run-000000.json"]


def test_output_folder_holds_tables_manifests_and_the_digest(tmp_path):
    sweep = Sweep(
        tiers=["L0_Kinematic", "L1_Bicycle"],
        manoeuvres=ALL_MANOEUVRES[:2],
        durations=[0.3],
        root_seed=3,
    )
    result = run_sweep(sweep, out=tmp_path)
    assert (result.computed, result.reused) == (6, 0)
    assert (tmp_path / "digest.txt").read_text() == result.digest + "\n"
    assert result.digest == merged_digest(reversed(result.rows))

    with open(tmp_path / "results.csv", newline="") as f:
        table = list(csv.reader(f))
    assert tuple(table[0]) == tuple(COLUMNS)
    assert [row[table[0].index("trajectory_hash")] for row in table[1:]] == [
        r["trajectory_hash"] for r in result.rows
    ]
    assert (
        float(table[1][table[0].index("peak_lateral_accel")])
        == result.rows[0]["peak_lateral_accel"]
    )

    import pyarrow.parquet as pq

    assert pq.read_table(tmp_path / "results.parquet").to_pylist() == result.rows

    for row in result.rows:
        manifest = json.loads(
            (tmp_path / "manifests" / f"run-{row['run_id']:06d}.json").read_text()
        )
        assert manifest["trajectory_hash"] == row["trajectory_hash"]
        assert manifest["run"]["master_seed"] == row["seed"]

    # A second call finds everything done; a changed run is recomputed.
    again = run_sweep(sweep, out=tmp_path)
    assert (again.computed, again.reused, again.digest) == (0, 6, result.digest)
    changed = dataclasses.replace(sweep, root_seed=4)
    assert run_sweep(changed, out=tmp_path).computed == 6


def test_merged_digest_is_sha256_of_the_canonical_lines():
    import hashlib

    rows = [
        {name: None for name in COLUMNS} | {"run_id": i, "final_speed": 0.1 * i} for i in (1, 0)
    ]
    text = "".join(
        json.dumps([r[c] for c in COLUMNS], separators=(",", ":")) + "\n"
        for r in sorted(rows, key=lambda r: r["run_id"])
    )
    assert merged_digest(rows) == hashlib.sha256(text.encode()).hexdigest()
    rows[0]["final_speed"] = 0.1 + 2**-55  # one bit of one figure
    assert merged_digest(rows) != hashlib.sha256(text.encode()).hexdigest()


SWEEP_FILE = """
[sweep]
name = "file sweep"
root_seed = 11
tiers = ["L1_Bicycle", "L2_DoubleTrack"]
durations = [{duration}]
cars = ["default"]

[[car]]
source = "mycar"
label = "mine"
set = {{ mass = 4.0, tyre_front = {{ mu_y0 = 0.9 }} }}

[[manoeuvre]]
kind = "step_steer"
steer = [0.05, 0.1, 0.15, 0.2, 0.25]
"""


def write_sweep_file(folder, duration):
    vorne.save_car(vorne.load_car("fwd"), folder / "mycar")
    path = folder / "sweep.toml"
    path.write_text(SWEEP_FILE.format(duration=duration))
    return path


def test_sweep_file_declares_cars_overrides_and_swept_settings(tmp_path):
    sweep = load_sweep(write_sweep_file(tmp_path, 1.0))
    runs = sweep.runs()
    assert len(runs) == 2 * 2 * 5 and sweep.name == "file sweep"
    mine = [r for r in runs if r.car == "mine"][0]
    expected = vorne.to_dict(vorne.load_car("fwd"))
    expected["mass"] = 4.0
    expected["tyre_front"]["mu_y0"] = 0.9
    assert mine.params == expected

    bad = tmp_path / "bad.toml"
    for text, message in [
        ("[sweep]\ntires = []\n", "bad.toml \\[sweep\\]: unknown key 'tires'"),
        ("[[manoeuvre]]\nkind = 'sine_steer'\nsteer = 1.0\n", "bad.toml: .*no setting 'steer'"),
        ("[sweep\n", "bad.toml: not valid TOML"),
    ]:
        bad.write_text(text)
        with pytest.raises(ValueError, match=message):
            load_sweep(bad)


def cli(*args):
    return [sys.executable, "-m", "vorne", "sweep", *map(str, args)]


@pytest.mark.parametrize(
    "backend, stop", [("serial", signal.SIGKILL), ("processes", signal.SIGINT)]
)
def test_a_stopped_sweep_resumes_computing_only_the_missing_runs(tmp_path, backend, stop):
    # Twenty L2 runs of a few hundredths of a second each: long enough to stop part way.
    path = write_sweep_file(tmp_path, 8.0)
    out = tmp_path / "out"
    env = dict(os.environ, MPLBACKEND="Agg")
    process = subprocess.Popen(
        cli(path, "--backend", backend, "--workers", 2, "--out", out, "--no-progress"),
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 120
    while len(list((out / "runs").glob("run-*.json"))) < 3:
        assert process.poll() is None and time.monotonic() < deadline, process.communicate()
        time.sleep(0.005)
    process.send_signal(stop)
    _, stderr = process.communicate(timeout=120)
    assert process.returncode == (-9 if stop == signal.SIGKILL else 130), stderr
    done = sorted((out / "runs").glob("run-*.json"))
    assert 3 <= len(done) < 20, "the sweep was not stopped part way"
    assert not (out / "results.csv").exists()
    if stop != signal.SIGKILL:  # a process killed outright may leave a temporary file behind
        assert not [p for p in out.rglob(".*partial")]

    # One finished run's file is damaged: that run is computed again too.
    done[0].write_text('{"key": "tru')
    # As a writer killed between writing and renaming would leave it.
    (out / "manifests" / ".run-000001.json.1-0123456789ab.partial").write_text("{")
    resumed = run_sweep(load_sweep(path), out=out)
    assert (resumed.computed, resumed.reused) == (20 - len(done) + 1, len(done) - 1)
    assert not [p for p in out.rglob(".*partial")], "the resumed sweep left temporaries behind"
    fresh = run_sweep(load_sweep(path))
    assert resumed.rows == fresh.rows and resumed.digest == fresh.digest


@pytest.mark.slow
def test_command_line_runs_on_a_local_ray_cluster_and_draws_the_plot(tmp_path):
    path = write_sweep_file(tmp_path, 0.3)
    out = tmp_path / "out"
    env = dict(os.environ, MPLBACKEND="Agg")
    done = subprocess.run(
        cli(path, "--backend", "ray", "--workers", 2, "--out", out),
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    expected = run_sweep(load_sweep(path))
    assert f"merged digest (sha256): {expected.digest}" in done.stdout
    assert "20 runs: 20 computed, 0 reused, 0 failed" in done.stdout
    assert (out / "digest.txt").read_text() == expected.digest + "\n"
    assert (out / "sweep.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_command_line_reports_a_bad_file_and_exits_two(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text("[sweep]\ntiers = ['L7']\n")
    done = subprocess.run(cli(bad, "--out", tmp_path / "o"), capture_output=True, text=True)
    assert done.returncode == 2
    assert "unknown tier 'L7'" in done.stderr and str(bad) in done.stderr


def test_example_sweep_file_loads():
    example = Path(__file__).resolve().parents[2] / "examples" / "sweeps" / "steer_gain.toml"
    runs = load_sweep(example).runs()
    assert len(runs) == 42 and {r.car for r in runs} == {"default", "low grip"}


# --- hostile and careless input ---------------------------------------------------------------


def test_a_run_whose_state_stops_being_finite_is_a_failed_row_naming_step_and_field(tmp_path):
    path = tmp_path / "diverging.toml"
    path.write_text(
        '[sweep]\ndurations = [0.1]\ncars = ["default"]\n\n'
        '[[car]]\nlabel = "tiny"\nset = { mass = 5e-324 }\n'
    )  # validate() accepts it
    done = subprocess.run(
        cli(path, "--out", tmp_path / "out", "--no-progress"),
        capture_output=True,
        text=True,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert done.returncode == 1, done.stderr
    assert "2 runs: 2 computed, 0 reused, 1 failed" in done.stdout
    with open(tmp_path / "out" / "results.csv", newline="") as f:
        rows = {row["car"]: row for row in csv.DictReader(f)}
    assert rows["default"]["error"] == ""
    assert rows["tiny"]["error"].startswith(
        "RuntimeError: the state is not finite after step 0 (t = 0.001 s): "
    )
    assert "vel_body.x = nan" in rows["tiny"]["error"] and rows["tiny"]["peak_lateral_accel"] == ""

    (row,) = run_sweep(Sweep(initial_speed=float("nan"), durations=[0.1])).rows
    assert row["error"] == "ValueError: initial_speed must be finite [m/s], got nan"


def drop_column(stored):
    del stored["row"]["final_speed"]


def claim_other_id(stored):
    stored["row"]["run_id"] = 1  # the file of run 0, its row relabelled


def edit_figure(stored):
    stored["row"]["peak_lateral_accel"] = 99.0


def edit_figure_and_digest(stored):
    from vorne.sweep.store import row_digest

    stored["row"]["peak_lateral_accel"] = "fast"
    stored["digest"] = row_digest(stored["row"])


def older_layout(stored):
    del stored["digest"]


@pytest.mark.parametrize(
    "tamper",
    [drop_column, claim_other_id, edit_figure, edit_figure_and_digest, older_layout, "no manifest"],
)
def test_resume_takes_a_stored_row_only_when_it_is_that_runs_and_whole(tmp_path, tamper):
    sweep = Sweep(tiers=["L0_Kinematic", "L1_Bicycle"], durations=[0.2], root_seed=8)
    first = run_sweep(sweep, out=tmp_path)
    row_file = tmp_path / "runs" / "run-000000.json"
    if tamper == "no manifest":
        (tmp_path / "manifests" / "run-000000.json").unlink()
    else:
        stored = json.loads(row_file.read_text())
        tamper(stored)
        row_file.write_text(json.dumps(stored))
    again = run_sweep(sweep, out=tmp_path)
    assert (again.computed, again.reused) == (1, 1)
    assert again.rows == first.rows and again.digest == first.digest


@pytest.mark.parametrize(
    "text, message",
    [
        (
            "[sweep]\ndurations = 0.1\n",
            "[sweep]: key 'durations': expected a list of numbers, got 0.1",
        ),
        (
            "[sweep]\ntiers = 'L1_Bicycle'\n",
            "[sweep]: key 'tiers': expected a list of texts, got 'L1_Bicycle'",
        ),
        ("[sweep]\nname = 5\n", "[sweep]: key 'name': expected a text, got 5"),
        ("sweep = 5\n", ": key 'sweep': expected a table, got 5"),
        ("car = 5\n", ": key 'car': expected a list of tables, got 5"),
        ("manoeuvre = [5]\n", ": key 'manoeuvre': expected a list of tables, got [5]"),
        ("[[car]]\nlabel = 5\n", "[[car]] 0: key 'label': expected a text, got 5"),
        ("[[car]]\nset = 5\n", "[[car]] 0: key 'set': expected a table, got 5"),
        (
            "[[manoeuvre]]\nkind = 'step_steer'\nsteer = ['big']\n",
            "[[manoeuvre]] 0: key 'steer': expected a number or a list of numbers",
        ),
    ],
)
def test_a_sweep_file_of_wrong_types_exits_two_naming_file_key_and_type(tmp_path, text, message):
    path = tmp_path / "typed.toml"
    path.write_text(text)
    done = subprocess.run(cli(path, "--out", tmp_path / "out"), capture_output=True, text=True)
    assert done.returncode == 2, done.stderr
    assert f"{path}{message}" in done.stderr or f"{path} {message}" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "out").exists()  # refused before any run started


def test_a_plot_that_cannot_be_written_exits_two_and_keeps_the_results(tmp_path):
    path = write_sweep_file(tmp_path, 0.1)
    out = tmp_path / "out"
    (out / "sweep.png").mkdir(parents=True)
    done = subprocess.run(
        cli(path, "--out", out, "--no-progress"),
        capture_output=True,
        text=True,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(f"vorne sweep: cannot write the plot {out / 'sweep.png'}: ")
    assert done.stderr.count("\n") == 1 and (out / "digest.txt").exists()
    assert not [p for p in out.rglob("*.partial")]


def test_a_second_sweep_on_a_folder_in_use_is_refused(tmp_path):
    from vorne.sweep.store import FolderBusy, Store

    path = write_sweep_file(tmp_path, 0.1)
    out = tmp_path / "out"
    with Store(out).locked():
        done = subprocess.run(cli(path, "--out", out), capture_output=True, text=True)
        assert done.returncode == 2, done.stderr
        assert f"{out} is being written by another sweep (process {os.getpid()})" in done.stderr
        with pytest.raises(FolderBusy):
            run_sweep(load_sweep(path), out=out)
    assert not list((out / "runs").iterdir())
    assert run_sweep(load_sweep(path), out=out).computed == 20  # free again once the first is done


def test_two_writers_of_one_file_never_share_a_temporary_name(tmp_path):
    from vorne.sweep.results import replace_file, replace_text

    target = tmp_path / "digest.txt"

    def outer(partial):
        partial.write_text("outer\n")
        replace_text(target, "inner\n")  # another writer finishes in the meantime

    replace_file(target, outer)
    assert target.read_text() == "outer\n"
    assert list(tmp_path.iterdir()) == [target]
