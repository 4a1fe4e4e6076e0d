"""The steward (vorne.event.steward), fed step by step on a circle: lap timing, laps that
count, track limits, retirements and contact blame."""

import numpy as np
import pytest

import vorne
from vorne.event.rules import Contacts, RaceRules, Stewarding, TrackLimits
from vorne.event.steward import Steward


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
