"""Holding a race (vorne.event.organiser and runner): failing entrants retire and the race goes
on, results agree with themselves and the record, and submitted time-trial records race exactly
as submitted or are refused."""

import io
import json
import math
import zipfile

import numpy as np
import pytest

import vorne
from event_samples import RACE, TIME_TRIAL, rules_of
from vorne.event import hold_race, parse_entrant, verify_results
from vorne.event.results import SECTION, results_text


def test_failing_entrants_retire_with_their_reason_and_the_race_goes_on(held):
    rows = {r["name"]: r for r in held.results["classification"]}
    assert [r["name"] for r in held.results["classification"][:2]] == ["fast", "slow"]
    assert rows["fast"]["status"] == rows["slow"]["status"] == "finished"
    reasons = {
        name: rows[name]["retirement"]["reason"] for name in ("raises", "none", "missing", "sulks")
    }
    assert "raised RuntimeError: lost the <b>plot</b> at t = 1" in reasons["raises"]
    assert "returned None, not a DriveInput" in reasons["none"]
    assert "cannot import 'no_such_module_here': ModuleNotFoundError" in reasons["missing"]
    assert "could not be set up: ValueError: will not race at 4 m/s" in reasons["sulks"]
    # Failed at the start: parked from row 0; the one that raised from the row it raised in.
    assert rows["missing"]["retirement"]["step"] == rows["sulks"]["retirement"]["step"] == 0
    assert rows["raises"]["retirement"]["step"] == 100
    assert all(rows[n]["retirement"]["declared"] for n in reasons)
    # The record declares them, and the parked cars' inputs are the parked command.
    declared = {r["name"]: r["step"] for r in held.record.extra[SECTION]["retirements"]}
    assert declared == {n: rows[n]["retirement"]["step"] for n in reasons}
    k = [a.name for a in held.record.agents].index("raises")
    assert held.record.inputs[100:, k, 0].tolist() == [0.0] * (held.record.steps - 100)


def test_results_are_consistent_with_themselves_and_the_record(held):
    results, record = held.results, held.record
    finished = [r for r in results["classification"] if r["status"] == "finished"]
    for row in finished:
        assert len(row["lap_times"]) == row["laps"] == 1
        assert row["race_time"] == row["elapsed"] + row["penalty_time"]
        assert row["best_lap"] == {"lap": 1, "time": row["lap_times"][0]}
        # A lap of the oval at the set speed, more or less.
        assert 98.26 / 5.6 < row["lap_times"][0] < 98.26 / 4.3
    assert [r["race_time"] for r in finished] == sorted(r["race_time"] for r in finished)
    assert [r["position"] for r in results["classification"]] == [1, 2, 3, 4, 5, 6]
    assert results["record"]["trajectory_hash"] == record.trajectory_hash
    assert results["record"]["steps"] == record.steps
    assert results["fastest_lap"]["name"] == "fast"
    # The race stops once every car has finished or retired.
    last_finish = max(r["finish_time"] for r in finished)
    assert record.steps == math.floor(last_finish / 0.01) + 1


def test_cars_still_running_at_the_time_limit_are_unfinished_and_ranked_by_progress(tmp_path):
    held = hold_race(
        rules_of(tmp_path, RACE.replace("time_limit = 40.0", "time_limit = 3.0")),
        [
            parse_entrant("a=vorne:PurePursuit,speed=3.0"),
            parse_entrant("b=vorne:PurePursuit,speed=4.0"),
        ],
    )
    rows = held.results["classification"]
    assert [(r["name"], r["status"], r["race_time"]) for r in rows] == [
        ("b", "unfinished", None),
        ("a", "unfinished", None),
    ]
    assert rows[0]["progress"] > rows[1]["progress"] > 0
    assert held.record.steps == 300
    folder = tmp_path / "out"  # of its own: race.toml beside it would not be the race's
    folder.mkdir()
    held.record.save(folder / "record.zip")
    (folder / "results.json").write_text(results_text(held.results), encoding="utf-8")
    assert verify_results(folder).status == 0


@pytest.mark.parametrize(
    "policy, reason",
    [
        ("returns_nan", "returned a non-finite steer_cmd (nan)"),
        ("returns_text", "returned steer_cmd 'left', not a number"),
        ("exits", "raised SystemExit: 3"),
    ],
)
def test_garbage_from_a_controller_retires_its_car(entrant_module, tmp_path, policy, reason):
    held = hold_race(rules_of(tmp_path, RACE), [parse_entrant(f"bad=bad_entrants:{policy}")])
    (row,) = held.results["classification"]
    assert row["status"] == "retired" and reason in row["retirement"]["reason"]
    assert row["retirement"]["step"] == 0 and held.record.steps == 1


# --- submitted records ------------------------------------------------------------------------


def rezip(source, target, replace):
    with zipfile.ZipFile(source) as old, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as new:
        for name in old.namelist():
            new.writestr(name, replace.get(name, old.read(name)))


def npy(array):
    out = io.BytesIO()
    np.save(out, array)
    return out.getvalue()


def test_a_submitted_record_races_exactly_as_submitted_and_bad_ones_are_refused(
    submission, tmp_path
):
    rules, own, path = submission
    with zipfile.ZipFile(path) as z:
        inputs = np.load(io.BytesIO(z.read("inputs.npy")))
        document = json.loads(z.read("record.json"))
    inputs[300, 0, 1] += 0.25
    rezip(path, tmp_path / "edited.zip", {"inputs.npy": npy(inputs)})
    (tmp_path / "truncated.zip").write_bytes(path.read_bytes()[:5000])
    document["agents"].append(document["agents"][0])
    l2 = rules_of(tmp_path, TIME_TRIAL.replace("seed = 5", 'seed = 5\ntier = "L2"'))
    held_l2 = hold_race(l2, [parse_entrant("other=vorne:PurePursuit,speed=5.0")])
    held_l2.record.save(tmp_path / "l2.zip")
    entrants = [
        parse_entrant(f"sub={path}"),
        parse_entrant(f"edited={tmp_path / 'edited.zip'}"),
        parse_entrant(f"truncated={tmp_path / 'truncated.zip'}"),
        parse_entrant(f"l2={tmp_path / 'l2.zip'}"),
        parse_entrant("live=vorne:PurePursuit,speed=4.0"),
    ]
    held = hold_race(rules, entrants)
    rows = {r["name"]: r for r in held.results["classification"]}
    assert set(rows) == {"sub", "live"}
    assert rows["sub"]["race_time"] == own.results["classification"][0]["race_time"]
    # A time trial is timed from the first crossing of the line: the run-up does not count.
    assert rows["sub"]["elapsed"] == pytest.approx(sum(rows["sub"]["lap_times"]), abs=1e-9)
    run_up = rows["sub"]["finish_time"] - rows["sub"]["elapsed"]  # 0.5 m from a standing start
    assert math.sqrt(2 * 0.5 / rules.car.accel_max) <= run_up < 1.0
    assert rows["sub"]["lap_times"] == own.results["classification"][0]["lap_times"]
    refused = {r["name"]: r["reason"] for r in held.results["refused"]}
    assert refused["edited"].startswith("the record does not verify: inputs: 1 input row(s) differ")
    assert "not a readable run record" in refused["truncated"]
    assert (
        refused["l2"]
        == "the record's tier differs from the race's: L2_DoubleTrack, the race's L1_Bicycle"
    )
    # A refused submission never enters the run, nor its record.
    assert [a.name for a in held.record.agents] == ["sub", "live"]


def test_a_submitted_record_that_ends_early_retires_where_it_ends(submission, tmp_path):
    rules, own, path = submission
    record = vorne.load_record(path)
    steps = 1500
    sim = vorne.Simulation(record.config)
    spec = record.agents[0].spec()
    rows = record.inputs[:steps, 0]
    spec.policy = lambda state, time, rng: vorne.DriveInput(
        *rows[int(round(time / record.config.dt))]
    )
    sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(steps)
    vorne.save_record(sim, tmp_path / "short.zip")
    held = hold_race(rules, [parse_entrant(f"short={tmp_path / 'short.zip'}")])
    (row,) = held.results["classification"]
    assert row["status"] == "retired"
    assert row["retirement"]["step"] == steps
    assert row["retirement"]["reason"].startswith("the submitted run ends after 1500 steps")


def test_a_submitted_record_cannot_enter_a_race_on_a_grid(submission, tmp_path):
    _, _, path = submission
    rules = rules_of(tmp_path, RACE)
    with pytest.raises(vorne.event.RaceError, match="can enter a time trial only"):
        hold_race(rules, [parse_entrant(f"sub={path}")])
