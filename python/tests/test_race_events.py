"""Race events: the race file, entrants, the steward, results, their verification, the commands
and the leaderboard (the replay page in a browser is test_replay_page.py)."""

import csv
import io
import json
import math
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne.cli import main
from vorne.event import hold_race, load_race_file, parse_entrant, verify_results
from vorne.event.entrants import EntrantSpec
from vorne.event.rules import Contacts, RaceRules, Stewarding, TrackLimits
from vorne.event.steward import Steward
from vorne.event.results import SECTION, results_text

ENTRANTS_MODULE = """
import math
import os
import signal
import vorne


def raises_after_a_second(state, time, rng):
    if time >= 1.0:
        raise RuntimeError("lost the <b>plot</b>")
    return vorne.DriveInput(0.0, 2.0)


def returns_none(state, time, rng):
    return None


def returns_nan(state, time, rng):
    return vorne.DriveInput(math.nan, 1.0)


def returns_text(state, time, rng):
    return ("left", 1.0)


def exits(state, time, rng):
    raise SystemExit(3)


class Sulks:
    def __init__(self, track, speed):
        raise ValueError(f"will not race at {speed} m/s")


def interrupts(state, time, rng):
    if time >= 0.5:
        os.kill(os.getppid(), signal.SIGINT)  # Ctrl-C at the organiser, whose child this is
    return vorne.DriveInput(0.0, 1.0)


def cruise(state, time, rng):
    return vorne.DriveInput(0.0, vorne.hold_speed(state, 3.0))
"""

RACE = """
[race]
name = "Test <race> & co"
track = "oval"
laps = 1
time_limit = 40.0
seed = 11

[stewarding.contacts]
blame = "behind"
penalty = 5.0

[[entrant]]
name = "fast"
controller = "vorne:PurePursuit"
options = { speed = 5.5 }

[[entrant]]
name = "slow"
controller = "vorne:PurePursuit"
options = { speed = 4.5, offset = 0.35 }
"""

TIME_TRIAL = """
[race]
name = "Trial"
format = "time_trial"
track = "oval"
laps = 1
time_limit = 40.0
seed = 5

[time_trial]
run_up = 0.5

[stewarding.track_limits]
off = "any_corner"
penalty = 1.5
"""


@pytest.fixture(scope="module")
def entrant_module(tmp_path_factory):
    folder = tmp_path_factory.mktemp("entrants")
    (folder / "bad_entrants.py").write_text(ENTRANTS_MODULE, encoding="utf-8")
    import sys

    sys.path.insert(0, str(folder))
    yield folder
    sys.path.remove(str(folder))


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def run_cli(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def held(tmp_path_factory, entrant_module):
    """A one-lap race on the oval: two pure-pursuit cars and four that fail in four ways."""
    folder = tmp_path_factory.mktemp("race")
    race_file = load_race_file(write(folder, "race.toml", RACE))
    extra = [
        "raises=bad_entrants:raises_after_a_second",
        "none=bad_entrants:returns_none",
        "missing=no_such_module_here:policy",
        "sulks=bad_entrants:Sulks,speed=4",
    ]
    return hold_race(race_file.rules, race_file.entrants + [parse_entrant(e) for e in extra])


@pytest.fixture(scope="module")
def race_dir(tmp_path_factory, entrant_module):
    """The same race held through the command line."""
    folder = tmp_path_factory.mktemp("race_cli")
    race = write(folder, "race.toml", RACE)
    out = folder / "out"
    status = main(
        [
            "race",
            str(race),
            "--entrant",
            "raises=bad_entrants:raises_after_a_second",
            "--out",
            str(out),
        ]
    )
    assert status == 0
    return out


# --- the race --------------------------------------------------------------------------------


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


def test_judging_the_record_again_gives_the_results_bit_for_bit(held, tmp_path):
    held.record.save(tmp_path / "record.zip")
    (tmp_path / "results.json").write_text(results_text(held.results), encoding="utf-8")
    report = verify_results(tmp_path)
    assert report.status == 0, report.text()
    assert "AGREE" in report.text()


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


# --- the steward -----------------------------------------------------------------------------


def circle_rules(**stewarding):
    track = vorne.Track.circle(10.0, 2.0, 256)
    st = Stewarding(
        track_limits=TrackLimits(**stewarding.get("limits", {})),
        contacts=Contacts(**stewarding.get("contacts", {})),
        stall_time=stewarding.get("stall_time", 0.0),
    )
    return RaceRules(
        name="c",
        format="race",
        track=track,
        track_source="circle",
        laps=2,
        seed=0,
        tier=vorne.Tier.L1_Bicycle,
        integrator=vorne.Integrator.RK4,
        dt=0.1,
        time_limit=100.0,
        car_name="default",
        car=vorne.load_car("default"),
        stewarding=st,
    )


def boxes(x, y):
    """Corners of 0.4 x 0.2 boxes heading +y (along the circle at its start)."""
    x, y = np.asarray(x, float), np.asarray(y, float)
    dx, dy = np.array([0.1, -0.1, -0.1, 0.1]), np.array([0.2, 0.2, -0.2, -0.2])
    return np.stack([x[:, None] + dx, y[:, None] + dy], axis=-1)


def feed(steward, steps, progress, s=None, xy=None, pairs=()):
    """Observe ``steps`` steps; progress(k), s(k), xy(k) give each step's arrays."""
    n = len(steward.names)
    for k in range(steps):
        p = np.asarray(progress(k), float)
        x, y = xy(k) if xy else (np.full(n, 10.0), np.zeros(n))
        steward.observe(
            k,
            p,
            np.asarray(s(k) if s else p % steward.length, float),
            np.asarray(x, float),
            np.asarray(y, float),
            boxes(x, y),
            list(pairs(k) if callable(pairs) else pairs),
        )


def test_laps_are_timed_where_the_line_is_crossed_interpolated_within_the_step():
    rules = circle_rules()
    length = rules.track.length
    steward = Steward(rules, ["a", "b"])
    steward.begin(np.array([length - 0.5, 0.0]))  # a behind the line, b on it
    speed = np.array([3.0, 2.0])  # metres per second; a step is 0.1 s
    feed(steward, 700, lambda k: speed * (k + 1) * 0.1)
    a, b = steward.cars
    assert a.timing_start == pytest.approx(0.5 / 3.0, abs=1e-12)
    assert b.timing_start == 0.0
    assert a.lap_times == pytest.approx([length / 3.0] * 2, abs=1e-9)
    assert b.lap_times == pytest.approx([length / 2.0] * 2, abs=1e-9)
    assert a.finish_time == pytest.approx((0.5 + 2 * length) / 3.0, abs=1e-9)
    assert a.status == b.status == "finished" and steward.done


def test_the_steward_credits_only_laps_driven():
    """As the race counts them: a jump of progress (a cut across) or a step ending off the track
    voids the laps it touched; the next lap is timed from the line where a void one ended."""
    rules = circle_rules()
    length = rules.track.length  # 62.8 m; the cars start on the line, 3 m a step of 0.1 s
    steward = Steward(rules, ["driven", "cut", "off", "off at the line"])
    steward.begin(np.zeros(4))

    def cut(k):
        return 3.0 * (k + 1) + (20.0 if k >= 30 else 0.0)  # 20 m in one step on lap 2

    feed(
        steward,
        80,
        lambda k: [3.0 * (k + 1), cut(k), 3.0 * (k + 1), 3.0 * (k + 1)],
        xy=lambda k: (
            [10.0, 10.0, 20.0 if k == 10 else 10.0, 20.0 if k == 20 else 10.0],
            [0.0] * 4,
        ),
    )
    driven, cut_car, off, at_line = steward.cars
    lap = length / 30.0  # 30 m/s
    assert driven.lap_times == pytest.approx([lap, lap], abs=1e-9) and driven.status == "finished"
    # Lap 2 is cut short by 20 m: void; lap 3, timed from where lap 2 ended, is the second.
    assert cut_car.lap_times == pytest.approx([lap, lap], abs=1e-9)
    assert cut_car.lap_ends == pytest.approx([lap, (3 * length - 20.0) / 30.0], abs=1e-9)
    # Off the track on lap 1: laps 2 and 3 count.
    assert off.lap_ends == pytest.approx([2 * lap, 3 * lap], abs=1e-9) and off.laps == 2
    # Off as it crossed the line: laps 1 and 2 are void, lap 3 counts.
    assert at_line.lap_ends == pytest.approx([3 * lap], abs=1e-9) and at_line.laps == 1


@pytest.mark.parametrize(
    "pattern, rejoin, expected_steps",
    [
        ("..xx.x...x..", 0.3, [2, 9]),  # back on for one step only: the same excursion
        ("..xx.x...x..", 0.1, [2, 5, 9]),  # rejoin at once: every return counts
        ("x.x.x.x.", 0.0, [0, 2, 4, 6]),  # rejoin 0 still needs one step back on
        ("........", 0.3, []),
    ],
)
def test_each_track_limits_excursion_costs_once(pattern, rejoin, expected_steps):
    rules = circle_rules(
        limits={"off": "centre", "penalty": 2.0, "rejoin": rejoin, "retire_after": 0.0}
    )
    steward = Steward(rules, ["a"])
    steward.begin(np.array([1.0]))
    feed(
        steward,
        len(pattern),
        lambda k: [0.5 * (k + 1)],
        xy=lambda k: ([20.0 if pattern[k] == "x" else 10.0], [0.0]),
    )
    assert [i.step for i in steward.incidents] == expected_steps
    assert steward.cars[0].penalty_time == 2.0 * len(expected_steps)
    assert all(i.kind == "track_limits" and i.blame == [0] for i in steward.incidents)


@pytest.mark.parametrize(
    "off, point, is_off",
    [
        ("centre", (10.95, 0.0), False),
        ("centre", (11.05, 0.0), True),
        # A box reaching 0.1 m either side: one corner off at 10.95, all four off at 11.15.
        ("any_corner", (10.95, 0.0), True),
        ("all_corners", (10.95, 0.0), False),
        ("all_corners", (11.15, 0.0), True),
    ],
)
def test_what_counts_as_off(off, point, is_off):
    rules = circle_rules(limits={"off": off, "penalty": 1.0})
    steward = Steward(rules, ["a"])
    steward.begin(np.array([1.0]))
    feed(steward, 1, lambda k: [0.1], xy=lambda k: ([point[0]], [point[1]]))
    assert bool(steward.incidents) == is_off


def test_cars_retire_after_too_long_off_the_track_or_without_progress():
    rules = circle_rules(limits={"off": "centre", "retire_after": 0.5}, stall_time=1.0)
    steward = Steward(rules, ["off", "stalled", "fine"])
    steward.begin(np.array([1.0, 1.0, 1.0]))
    feed(
        steward,
        30,
        lambda k: [0.5 * (k + 1), 0.01 * k, 0.5 * (k + 1)],
        xy=lambda k: ([20.0 if k >= 3 else 10.0, 10.0, 10.0], [0.0, 0.0, 0.0]),
    )
    off, stalled, fine = steward.cars
    assert off.retirement.reason == "off the track for 0.5 s" and off.retirement.step == 8
    assert stalled.retirement.reason.startswith("made less than 1 m of progress in 1 s")
    assert stalled.retirement.step == 10 and not stalled.retirement.declared
    assert fine.retirement is None


@pytest.mark.parametrize(
    "blame, s_a, s_b, blamed, seconds",
    [
        ("behind", 5.0, 4.5, ["b"], 5.0),
        ("behind", 4.5, 5.0, ["a"], 5.0),
        ("behind", 5.0, 4.95, [], 0.0),  # within alongside: nobody
        ("behind", 0.2, 62.7, ["b"], 5.0),  # across the line: b is just behind a
        ("both", 5.0, 4.5, ["a", "b"], 5.0),
        ("none", 5.0, 4.5, [], 0.0),
    ],
)
def test_contact_blame(blame, s_a, s_b, blamed, seconds):
    rules = circle_rules(
        contacts={"blame": blame, "penalty": 5.0, "separation": 1.0, "alongside": 0.1}
    )
    steward = Steward(rules, ["a", "b"])
    steward.begin(np.array([1.0, 1.0]))
    feed(steward, 1, lambda k: [1.0, 1.0], s=lambda k: [s_a, s_b], pairs=[(0, 1)])
    (incident,) = steward.incidents
    assert [steward.names[c] for c in incident.blame] == blamed
    assert incident.seconds == seconds
    assert steward.cars[0].penalty_time + steward.cars[1].penalty_time == seconds * len(blamed)


def test_a_contact_counts_again_only_after_the_cars_were_apart_for_the_separation():
    rules = circle_rules(contacts={"blame": "both", "separation": 0.3})
    steward = Steward(rules, ["a", "b"])
    steward.begin(np.array([1.0, 1.0]))
    touching = (
        "tttt.tt..tt"  # apart 1 step, then 2: less than the separation (3 steps), the same incident
    )
    feed(
        steward,
        len(touching),
        lambda k: [0.5 * (k + 1)] * 2,
        pairs=lambda k: [(0, 1)] if touching[k] == "t" else [],
    )
    assert [i.step for i in steward.incidents] == [0]
    touching = "tt...tt"  # apart 3 steps, the separation: a new incident
    steward = Steward(rules, ["a", "b"])
    steward.begin(np.array([1.0, 1.0]))
    feed(
        steward,
        len(touching),
        lambda k: [0.5 * (k + 1)] * 2,
        pairs=lambda k: [(0, 1)] if touching[k] == "t" else [],
    )
    assert [i.step for i in steward.incidents] == [0, 5]


# --- the race file and entrants ----------------------------------------------------------------


@pytest.mark.parametrize(
    "text, key, problem",
    [
        ("[race]\nlaps = 1\ntime_limit = 9.0", "race.track", "missing"),
        ("[race]\ntrack = 'oval'\nlaps = 0\ntime_limit = 9.0", "race.laps", "at least 1"),
        (
            "[race]\ntrack = 'oval'\nlaps = 1.5\ntime_limit = 9.0",
            "race.laps",
            "expected a whole number",
        ),
        ("[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\nlap = 3", "race.lap", "unknown key"),
        (
            "[race]\ntrack = 'nowhere'\nlaps = 1\ntime_limit = 9.0",
            "race.track",
            "neither a bundled track",
        ),
        ("[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = -1.0", "race.time_limit", "positive"),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\ntier = 'L7'",
            "race.tier",
            "expected one of",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n[stewarding.contacts]\n"
            "blame = 'front'",
            "stewarding.contacts.blame",
            "expected one of 'behind', 'both', 'none'",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\nformat = 'time_trial'\n[grid]\n"
            "spacing = 2.0",
            "grid",
            "only for format = 'race'",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n[[entrant]]\nname = 'a'\n"
            "controller = 'm:f'\nrecord = 'r.zip'",
            "entrant[0]",
            "give one of controller",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n[[entrant]]\nname = 'a'\n"
            "controller = 'm:f'\n[[entrant]]\nname = 'a'\ncontroller = 'm:g'",
            "entrant[1].name",
            "already entrant[0]",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n[[entrant]]\nname = 'a'\n"
            "controller = 'not a target'",
            "entrant[0].controller",
            "module:attribute",
        ),
        ("[race\ntrack = 'oval'", "", "not valid TOML"),
    ],
)
def test_race_file_errors_name_the_file_and_the_key(tmp_path, text, key, problem):
    path = write(tmp_path, "bad.toml", text)
    with pytest.raises(vorne.event.RaceFileError) as caught:
        load_race_file(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: {key}")
    assert problem in message


def test_a_track_file_and_a_car_directory_are_read_beside_the_race_file(tmp_path):
    vorne.Track.circle(8.0, 1.6, 64, name="ring").to_csv(tmp_path / "ring.csv")
    vorne.save_car(vorne.load_car("default"), tmp_path / "mycar")
    path = write(
        tmp_path,
        "race.toml",
        "[race]\ntrack = 'ring.csv'\ncar = 'mycar'\nlaps = 2\ntime_limit = 30.0\n",
    )
    rules = load_race_file(path).rules
    assert rules.track.name == "ring" and rules.track_source == "ring.csv"
    assert vorne.to_dict(rules.car) == vorne.to_dict(vorne.load_car("default"))


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "a=vorne:PurePursuit,speed=5.2,offset=-0.3,name=x",
            EntrantSpec(
                "a", "python", "vorne:PurePursuit", {"speed": 5.2, "offset": -0.3, "name": "x"}
            ),
        ),
        ("<b>x</b>=pkg.mod:Cls.make", EntrantSpec("<b>x</b>", "python", "pkg.mod:Cls.make", {})),
        ("me=out/run.zip", EntrantSpec("me", "record", "out/run.zip", {})),
        ('<i a="b">=m:f,k=1', EntrantSpec('<i a="b">', "python", "m:f", {"k": 1})),
    ],
)
def test_entrants_from_the_command_line(text, expected):
    assert parse_entrant(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "noequals",
        "=vorne:PurePursuit",
        "a=",
        "a=vorne:PurePursuit,speed",
        "a=vorne:PurePursuit,speed=inf",
        "\x07=vorne:PurePursuit",
    ],
)
def test_bad_entrants_from_the_command_line_are_refused(text):
    with pytest.raises(ValueError, match="--entrant"):
        parse_entrant(text)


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


def rules_of(folder, text):
    return load_race_file(write(folder, "race.toml", text)).rules


# --- time trials and submitted records ------------------------------------------------------------


@pytest.fixture(scope="module")
def submission(tmp_path_factory):
    """A time-trial entry run by its team: its record is what they submit."""
    rules = load_race_file(write(tmp_path_factory.mktemp("tt"), "tt.toml", TIME_TRIAL)).rules
    held = hold_race(rules, [parse_entrant("team=vorne:PurePursuit,speed=5.0")])
    path = tmp_path_factory.mktemp("submission") / "run.zip"
    held.record.save(path)
    return rules, held, path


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


# --- verifying results ----------------------------------------------------------------------------


def copy_dir(source, target):
    target.mkdir()
    for item in source.iterdir():
        (target / item.name).write_bytes(item.read_bytes())
    return target


def test_results_verify_exit_status_and_what_it_says(race_dir, tmp_path, capsys):
    status, out, _ = run_cli(capsys, "results", "verify", race_dir)
    assert status == 0 and "AGREE" in out
    # A number changed in results.json: 1, naming it.
    forged = copy_dir(race_dir, tmp_path / "forged")
    results = json.loads((forged / "results.json").read_text())
    results["classification"][0]["lap_times"][0] -= 0.5
    results["penalties"].append(
        {
            "name": "x",
            "step": 1,
            "time": 0.01,
            "seconds": 1.0,
            "kind": "contact",
            "reason": "made up",
        }
    )
    (forged / "results.json").write_text(json.dumps(results))
    status, out, _ = run_cli(capsys, "results", "verify", forged)
    assert status == 1
    assert "classification[0].lap_times[0]: results.json says" in out
    assert "penalties: results.json lists 1, the replay gives 0" in out
    # Damaged: a truncated results.json, a truncated record, a missing folder.
    damaged = copy_dir(race_dir, tmp_path / "damaged")
    text = (damaged / "results.json").read_text()
    (damaged / "results.json").write_text(text[: len(text) // 2])
    status, _, err = run_cli(capsys, "results", "verify", damaged)
    assert status == 2 and "not JSON text, or truncated" in err
    truncated = copy_dir(race_dir, tmp_path / "truncated")
    raw = (truncated / "record.zip").read_bytes()
    (truncated / "record.zip").write_bytes(raw[: len(raw) // 3])
    status, _, err = run_cli(capsys, "results", "verify", truncated)
    assert status == 2 and "truncated" in err
    status, _, err = run_cli(capsys, "results", "verify", tmp_path / "nowhere")
    assert status == 2 and "no such folder or file" in err
    assert "Traceback" not in err


def rerecord(source_dir, target_dir, edit_inputs):
    """A record made again from edited inputs: every hash and CRC consistent with them, the race
    section copied over. What someone who hid a car's later driving would have to produce."""
    record = vorne.load_record(source_dir / "record.zip")
    inputs = edit_inputs(np.array(record.inputs))
    sim = vorne.Simulation(record.config)
    for k, agent in enumerate(record.agents):
        spec = agent.spec()
        column = inputs[:, k]
        spec.policy = lambda state, time, rng, column=column: vorne.DriveInput(
            *column[int(round(time / record.config.dt))]
        )
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(record.steps)
    again = vorne.run_record.record_run(sim)
    again.extra = record.extra
    target_dir.mkdir()
    again.save(target_dir / "record.zip")
    (target_dir / "results.json").write_bytes((source_dir / "results.json").read_bytes())
    return again


def test_a_retired_car_that_kept_driving_in_the_record_is_found(race_dir, tmp_path):
    record = vorne.load_record(race_dir / "record.zip")
    k = [a.name for a in record.agents].index("raises")

    def keep_going(inputs):
        inputs[400:, k] = (0.0, 1.0)
        return inputs

    rerecord(race_dir, tmp_path / "kept", keep_going)
    report = verify_results(tmp_path / "kept")
    assert report.status == 1
    assert any(
        "car 'raises' was parked (finished or retired) but its input at step 400" in p
        for p in report.problems
    ), report.text()


def test_rules_changed_in_the_record_or_against_the_race_file_differ(race_dir, tmp_path):
    changed = copy_dir(race_dir, tmp_path / "changed")
    record = vorne.load_record(changed / "record.zip")
    record.extra[SECTION]["rules"]["stewarding"]["contacts"]["penalty"] = 0.0
    record.save(changed / "record.zip")
    report = verify_results(changed)
    assert report.status == 1
    assert any(
        p.startswith("race.definition_digest: results.json says") for p in report.problems
    ), report.text()
    announced = rules_of(tmp_path, RACE.replace("laps = 1", "laps = 2"))
    report = verify_results(race_dir, rules=announced)
    assert report.status == 1
    assert "rules: race.laps: the record has 1, the race file has 2" in report.problems


# --- the commands ----------------------------------------------------------------------------


def test_race_command_writes_its_files_or_nothing(race_dir, tmp_path, capsys, entrant_module):
    assert sorted(p.name for p in race_dir.iterdir()) == [
        "record.zip",
        "replay.html",
        "results.json",
    ]
    results = json.loads((race_dir / "results.json").read_text())
    assert results["race"]["name"] == "Test <race> & co"
    race = write(tmp_path, "race.toml", RACE)
    # Usage errors: one line, exit 2, nothing written.
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "notes.txt").write_text("mine")
    cases = [
        (["race", race, "--out", busy], "holds other files (notes.txt)"),
        (
            [
                "race",
                write(tmp_path, "bad.toml", "[race]\ntrack = 'oval'\n"),
                "--out",
                tmp_path / "o1",
            ],
            "race.laps: missing",
        ),
        (
            ["race", race, "--entrant", "fast=vorne:PurePursuit,speed=3", "--out", tmp_path / "o2"],
            "'fast' is given more than once",
        ),
        (
            [
                "race",
                write(
                    tmp_path, "empty.toml", "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 5.0\n"
                ),
                "--out",
                tmp_path / "o3",
            ],
            "no entrants",
        ),
    ]
    for args, message in cases:
        status, _, err = run_cli(capsys, *args)
        assert status == 2 and message in err and err.count("\n") == 1, err
    assert [p.name for p in busy.iterdir()] == ["notes.txt"]
    # Ctrl-C inside the race: nothing written, no partial folder left.
    status, _, err = run_cli(
        capsys,
        "race",
        race,
        "--entrant",
        "stop=bad_entrants:interrupts",
        "--out",
        tmp_path / "stopped",
    )
    assert status == 130 and "interrupted; nothing written" in err
    assert (
        sorted(p.name for p in tmp_path.iterdir() if p.name.startswith((".stopped", "stopped")))
        == []
    )
    # Run again into its own earlier output: replaced whole.
    again = copy_dir(race_dir, tmp_path / "again")
    status, _, _ = run_cli(capsys, "race", race, "--out", again)
    assert status == 0
    assert json.loads((again / "results.json").read_text())["classification"][0]["name"] == "fast"
    assert sorted(p.name for p in again.iterdir()) == ["record.zip", "replay.html", "results.json"]


def test_replay_html_refuses_a_missing_record_and_writes_nothing(tmp_path, capsys):
    status, _, err = run_cli(
        capsys, "replay", tmp_path / "absent.zip", "--html", tmp_path / "page.html"
    )
    assert status == 2 and "no such file" in err and "Traceback" not in err
    status, _, err = run_cli(capsys, "replay", tmp_path / "absent.zip")
    assert (
        status == 2
        and "give --plot OUT.png, --html OUT.html, --rrd OUT.rrd or --mcap OUT.mcap" in err
    )
    assert list(tmp_path.iterdir()) == []


def test_leaderboard_ranks_verified_results_and_lists_the_others_apart(
    race_dir, submission, tmp_path, capsys
):
    _, own, path = submission
    trial = tmp_path / "trial"
    trial.mkdir()
    own.record.save(trial / "record.zip")
    (trial / "results.json").write_text(results_text(own.results))
    forged = copy_dir(race_dir, tmp_path / "forged")
    results = json.loads((forged / "results.json").read_text())
    results["classification"][0]["name"], results["classification"][1]["name"] = "slow", "fast"
    (forged / "results.json").write_text(json.dumps(results))
    markup = copy_dir(race_dir, tmp_path / "markup")
    results = json.loads((markup / "results.json").read_text())
    results["classification"][0]["name"] = "=cmd|' /C calc'!A0 <script>alert(1)</script>"
    (markup / "results.json").write_text(json.dumps(results))
    board = tmp_path / "board"
    status, out, err = run_cli(
        capsys, "leaderboard", race_dir, trial, forged, markup, tmp_path / "gone", "--out", board
    )
    assert status == 0, err
    with open(board / "standings.csv", newline="") as f:
        standings = list(csv.DictReader(f))
    assert [(r["rank"], r["entrant"], r["points"]) for r in standings] == [
        ("1", "fast", "25"),
        ("1", "team", "25"),
        ("3", "slow", "18"),
        ("4", "raises", "0"),
    ]
    with open(board / "rejected.csv", newline="") as f:
        rejected = {Path(r["source"]).name: r["reason"] for r in csv.DictReader(f)}
    assert set(rejected) == {"forged", "markup", "gone"}
    assert rejected["forged"].startswith("does not verify: classification[0].name")
    assert rejected["gone"].startswith("damaged:")
    page = (board / "index.html").read_text()
    assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "Test &lt;race&gt; &amp; co" in page


def test_csv_cells_that_look_like_formulas_are_defused():
    from vorne.event.leaderboard import Leaderboard, Rejected, rejected_csv

    text = rejected_csv(
        Leaderboard([], [], [Rejected('=HYPERLINK("x")', "+1"), Rejected("plain", "ok")])
    )
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[1] == ['\'=HYPERLINK("x")', "'+1"] and rows[2] == ["plain", "ok"]


def test_the_example_race_files_load():
    examples = Path(__file__).resolve().parents[2] / "examples" / "races"
    for path in sorted(examples.glob("*.toml")):
        race_file = load_race_file(path)
        assert race_file.rules.name


def test_output_folders_are_written_whole_or_not_at_all(tmp_path):
    from vorne.event.output_dir import OutputDir

    target = tmp_path / "out"
    with pytest.raises(RuntimeError):
        with OutputDir(target, {"a.txt"}) as out:
            (out.path / "a.txt").write_text("half")
            raise RuntimeError("failed midway")
    assert list(tmp_path.iterdir()) == []
    with OutputDir(target, {"a.txt"}) as out:
        (out.path / "a.txt").write_text("whole")
        out.commit()
    assert (target / "a.txt").read_text() == "whole" and len(list(tmp_path.iterdir())) == 1
