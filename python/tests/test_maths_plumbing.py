"""The maths backend chosen per object: records, races, environments and race files carry it,
a record replays in its own backend, and a libm record is what it was before backends."""

from __future__ import annotations

import json
import subprocess
import sys
import zipfile

import numpy as np
import pytest

import vorne
from vorne import maths

pytest.importorskip("vorne._vorne_portable", reason="this build has no portable maths backend")


def _record(tmp_path, math: str, steps: int = 5000):
    sim = maths.make_conformance_run(math=math)
    sim.set_input_logging(True)
    sim.run(steps)
    path = tmp_path / f"{math}.zip"
    vorne.save_record(sim, path)
    return sim, path


def _document(path) -> dict:
    return json.loads(zipfile.ZipFile(path).read("record.json"))


def _verify_cli(path):
    return subprocess.run(
        [sys.executable, "-m", "vorne", "verify", str(path)],
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("math", ["libm", "portable"])
def test_a_record_names_its_backend_and_replays_in_it(tmp_path, math):
    sim, path = _record(tmp_path, math)
    document = _document(path)
    manifest = json.loads(zipfile.ZipFile(path).read("manifest.json"))
    # libm writes no key at all, so its records and manifests are what they were.
    assert document.get("maths") == (None if math == "libm" else math)
    assert manifest["run"].get("maths") == (None if math == "libm" else math)
    assert document["machine"]["glibc_maths_variant"] in ("fma", "no-fma")
    rec = vorne.load_record(path)
    assert rec.maths == math
    report = vorne.verify(path)
    assert report.status == 0, report.problems
    assert _verify_cli(path).returncode == 0


def test_the_backends_hash_apart_and_a_relabelled_record_fails(tmp_path):
    libm_sim, _ = _record(tmp_path, "libm")
    portable_sim, path = _record(tmp_path, "portable")
    assert libm_sim.trajectory_hash() != portable_sim.trajectory_hash()
    # The same record told it was libm: the manifest and the replay both object.
    rec = vorne.load_record(path)
    rec.maths = "libm"
    from vorne.verify import verify_record

    report = verify_record(rec)
    # One line naming both, not a list of every hash that follows from it.
    assert report.status == 1
    assert report.problems == [
        "maths backend: record.json names 'libm', its manifest 'portable'; "
        "a run of one backend does not replay in the other"
    ]


def _rewrite(path, target, change) -> None:
    with zipfile.ZipFile(path) as src, zipfile.ZipFile(target, "w") as dst:
        for item in src.infolist():
            data = src.read(item.filename)
            if item.filename == "record.json":
                document = json.loads(data)
                change(document)
                data = json.dumps(document).encode()
            dst.writestr(item, data)


@pytest.mark.parametrize(
    "value, fragment",
    [
        ("fast", "key 'maths': expected libm or portable"),
        (3, "key 'maths': expected libm or portable"),
    ],
)
def test_a_record_naming_an_unknown_backend_is_one_line_exit_2(tmp_path, value, fragment):
    _, path = _record(tmp_path, "portable", steps=50)
    bad = tmp_path / "bad.zip"
    _rewrite(path, bad, lambda d: d.__setitem__("maths", value))
    done = _verify_cli(bad)
    assert done.returncode == 2
    assert len(done.stderr.strip().splitlines()) == 1 and fragment in done.stderr


def test_a_backend_this_build_lacks_is_one_line(monkeypatch):
    monkeypatch.setattr(maths, "MATHS", ("libm",))
    with pytest.raises(maths.MissingBackendError, match="this build has no portable maths backend"):
        maths.check_math("portable")


@pytest.mark.parametrize(
    "make",
    [
        lambda m: vorne.Race("oval", math=m),
        lambda m: vorne.race.RaceSettings(math=m).checked(),
        lambda m: maths.create_model(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), math=m),
        lambda m: maths.simulation(vorne.SimulationConfig(), m),
    ],
)
def test_an_unknown_backend_name_lists_the_choices(make):
    with pytest.raises(ValueError, match="math must be one of libm, portable, got 'sleef'"):
        make("sleef")


def _race_states(math: str):
    race = vorne.Race("oval", math=math, seed=3)
    race.add_agent("a", tier="L2")
    race.add_agent("b", tier="L1")
    race.reset()
    for _ in range(150):
        race.step({"a": (0.1, 1.0), "b": (-0.05, 1.5)})
    return race


def test_a_race_steps_in_its_backend_and_its_simulation_and_record_follow(tmp_path):
    libm, portable = _race_states("libm"), _race_states("portable")
    a, b = (
        np.column_stack([r.car_arrays()[k] for k in ("x", "y", "yaw", "vx", "vy", "yaw_rate")])
        for r in (libm, portable)
    )
    assert a.tobytes() != b.tobytes()
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)  # physically the same cars
    sim = portable.simulation  # refuses to hand out a run that does not replay the race
    assert json.loads(sim.manifest().to_json())["run"]["maths"] == "portable"
    path = tmp_path / "race.zip"
    vorne.save_record(sim, path)
    assert vorne.load_record(path).maths == "portable" and vorne.verify(path).status == 0


def _observe(kind: str, math: str) -> bytes:
    """60 steps of one environment, steering through a corner; the last observation."""
    from vorne.race.gym_env import RaceEnv
    from vorne.envs.pettingzoo_env import RaceParallelEnv
    from vorne.race.vector_env import RaceVectorEnv

    settings = vorne.race.RaceSettings(track="oval", tier="L1", math=math, cars=2)
    action = np.array([0.2, 0.8])
    if kind == "parallel":
        env = RaceParallelEnv(settings=settings)
        env.reset(seed=4)
        for _ in range(60):
            obs, *_ = env.step({agent: action for agent in env.agents})
        return b"".join(np.asarray(obs[a]).tobytes() for a in sorted(obs))
    env = RaceEnv(settings=settings) if kind == "single" else RaceVectorEnv(2, settings=settings)
    env.reset(seed=4)
    for _ in range(60):
        obs, *_ = env.step(action if kind == "single" else np.stack([action, action]))
    return np.asarray(obs).tobytes()


@pytest.mark.parametrize("kind", ["single", "vector", "parallel"])
def test_the_environment_settings_reach_the_cars(kind):
    assert _observe(kind, "libm") != _observe(kind, "portable")
    assert _observe(kind, "portable") == _observe(kind, "portable")


def test_a_sweep_runs_in_its_backend_and_a_libm_row_digests_as_before(tmp_path):
    from vorne.sweep import COLUMNS, Sweep, load_sweep, run_sweep
    from vorne.sweep.results import canonical_line

    rows = {}
    for math in ("libm", "portable"):
        sweep = Sweep(tiers=["L2_DoubleTrack"], durations=[3.0], math=math)
        result = run_sweep(sweep, out=tmp_path / math)
        (row,) = result.rows
        assert row["error"] is None and row["math"] == math
        manifest = json.loads(next((tmp_path / math / "manifests").iterdir()).read_text())
        assert manifest["run"].get("maths") == (None if math == "libm" else math)
        rows[math] = row
    assert rows["libm"]["trajectory_hash"] != rows["portable"]["trajectory_hash"]
    # The line a libm row digests is the one it was before rows named a backend.
    before = [rows["libm"][c] for c in COLUMNS if c != "math"]
    assert canonical_line(rows["libm"]) == json.dumps(before, separators=(",", ":"))
    assert '"portable"' in canonical_line(rows["portable"])

    path = tmp_path / "bad.toml"
    path.write_text('[sweep]\ntiers = ["L1"]\nmath = "fast"\n')
    with pytest.raises(
        ValueError, match=r"bad\.toml.*math must be one of libm, portable, got 'fast'"
    ):
        load_sweep(path)
    path.write_text('[sweep]\ntiers = ["L1"]\nmath = "portable"\n')
    assert {r.math for r in load_sweep(path).runs()} == {"portable"}


def test_linearize_steps_in_its_backend():
    from vorne.control.linearize import Linearizer, linearize

    tier, params = vorne.Tier.L2_DoubleTrack, vorne.VehicleParams()
    lin = Linearizer(tier, params, dt=0.01, steps=20, math="portable")
    x = np.zeros(lin.state_size)
    x[lin.fields.index("vel_body.x")] = 4.0
    x[lin.fields.index("soc")] = 1.0
    u = np.array([0.2, 1.0])
    results = {
        m: linearize(tier, params, vorne.Integrator.RK4, 0.01, x, u, steps=20, math=m)
        for m in ("libm", "portable")
    }
    portable = results["portable"]
    assert np.array_equal(lin(x, u).A, portable.A)  # the same backend, the same bits
    assert results["libm"].x_next.tobytes() != portable.x_next.tobytes()
    np.testing.assert_allclose(results["libm"].x_next, portable.x_next, rtol=1e-9, atol=1e-12)
    with pytest.raises(ValueError, match="math must be one of libm, portable, got 'x'"):
        Linearizer(tier, params, math="x")


RACE_FILE = """
[race]
track = "oval"
laps = 1
time_limit = 12.0
seed = 5
tier = "L1"
{math}

[[entrant]]
name = "Arrow"
controller = "vorne:PurePursuit"
options = {{ speed = 4.0 }}
"""


def _race_file(tmp_path, math_line: str):
    from vorne.event import load_race_file

    path = tmp_path / "race.toml"
    path.write_text(RACE_FILE.format(math=math_line), encoding="utf-8")
    return load_race_file(path)


@pytest.mark.parametrize(
    "line, math", [("", "libm"), ('math = "libm"', "libm"), ('math = "portable"', "portable")]
)
def test_a_race_file_names_its_backend_and_a_libm_race_is_as_before(tmp_path, line, math):
    from vorne.event import hold_race

    race_file = _race_file(tmp_path, line)
    assert race_file.rules.math == math
    # The rules (and so the event digest) of a libm race carry no backend, as before.
    assert race_file.rules.to_dict()["race"].get("math") == (None if math == "libm" else math)
    held = hold_race(race_file.rules, race_file.entrants)
    assert held.record.maths == math
    assert held.results["race"].get("math") == (None if math == "libm" else math)


def test_a_race_file_naming_no_backend_is_one_line(tmp_path, monkeypatch):
    from vorne.event.race_file import RaceFileError

    with pytest.raises(
        RaceFileError, match=r"race\.math: expected one of 'libm', 'portable', got 'fast'"
    ):
        _race_file(tmp_path, 'math = "fast"')
    monkeypatch.setattr(maths, "MATHS", ("libm",))
    with pytest.raises(RaceFileError, match="race.math: this build has no portable maths backend"):
        _race_file(tmp_path, 'math = "portable"')


@pytest.fixture(scope="module")
def portable_race(tmp_path_factory):
    from vorne.event import hold_race
    from vorne.event.results import results_text

    folder = tmp_path_factory.mktemp("portable_race")
    race_file = _race_file(folder, 'math = "portable"')
    held = hold_race(race_file.rules, race_file.entrants)
    out = folder / "out"
    out.mkdir()
    held.record.save(out / "record.zip")
    (out / "results.json").write_text(results_text(held.results), encoding="utf-8")
    return out


def test_portable_results_verify_and_results_of_another_backend_say_so_in_one_line(
    portable_race, tmp_path
):
    import shutil

    from vorne.event import verify_results

    assert verify_results(portable_race).status == 0
    other = tmp_path / "other"
    shutil.copytree(portable_race, other)
    results = json.loads((other / "results.json").read_text())
    del results["race"]["math"]  # results of a libm race beside a portable record
    (other / "results.json").write_text(json.dumps(results))
    report = verify_results(other)
    assert report.status == 1
    assert report.text().count("\n") == 0 and "OTHER BACKENDS" in report.text()
    assert "'libm' maths backend" in report.text() and "of 'portable'" in report.text()


def test_a_race_record_of_a_backend_this_build_lacks_is_one_line_exit_2(
    portable_race, monkeypatch, capsys, tmp_path
):
    from vorne.cli import main

    monkeypatch.setattr(maths, "MATHS", ("libm",))
    record = str(portable_race / "record.zip")
    for args in (
        ["results", "verify", str(portable_race)],
        ["verify", record],
        ["replay", record, "--plot", str(tmp_path / "plot.png")],
        ["replay", record, "--html", str(tmp_path / "page.html")],
    ):
        assert main(args) == 2
        err = capsys.readouterr().err.strip()
        assert len(err.splitlines()) == 1 and "this build has no portable maths backend" in err, err


def test_verify_notes_a_libm_record_made_under_other_glibc_maths_code(tmp_path):
    from vorne.verify import verify_record

    _, path = _record(tmp_path, "libm", steps=200)
    rec = vorne.load_record(path)
    here = rec.extra["machine"]["glibc_maths_variant"]
    rec.extra["machine"]["glibc_maths_variant"] = "no-fma" if here == "fma" else "fma"
    report = verify_record(rec)
    assert report.status == 0
    assert any("glibc's maths code differs" in note for note in report.notes)
