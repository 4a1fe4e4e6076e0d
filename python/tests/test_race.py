"""Races: lap timing, off-track, car-to-car contact and seeded starts."""

import math

import numpy as np
import pytest

import vorne
from vorne.race import Race, Track
from vorne.race.collision import corners, rectangles_touch
from vorne.race.laps import LapBook


def circling_l0(radius, speed, dt, laps):
    """An L0 car held at ``speed`` on the centreline of a circle track, started on the line."""
    params = vorne.VehicleParams()
    wheelbase = params.lf + params.lr
    beta = math.asin(params.lr / radius)  # the centre of gravity's circle has this radius
    steer = math.atan(wheelbase / (radius * math.cos(beta)))
    race = Race(Track.circle(radius, 1.0, points=512), dt=dt, contacts=False)
    race.add_agent(
        "car", tier="L0", controller=lambda state, time, rng: vorne.DriveInput(steer, 0.0)
    )
    state = vorne.VehicleState()
    state.pos = vorne.Vec3(radius, 0.0, 0.0)
    state.yaw = math.pi / 2 - beta
    state.vel_body = vorne.Vec3(speed, 0.0, 0.0)
    race.reset(seed=0, states=[state])
    period = 2 * math.pi * radius / speed
    race.step(steps=int((laps + 0.5) * period / dt))
    return race, period


@pytest.mark.parametrize(
    "radius, speed, dt", [(5.0, 2.0, 0.01), (3.0, 4.5, 0.005), (12.0, 9.0, 0.02)]
)
def test_l0_on_a_circle_laps_in_two_pi_r_over_v_within_a_step(radius, speed, dt):
    race, period = circling_l0(radius, speed, dt, laps=3)
    standing = race.standings()[0]
    assert standing.laps == 3 and len(standing.lap_times) == 3
    for lap_time in standing.lap_times:
        assert abs(lap_time - period) < dt
    assert not standing.off_track and abs(standing.d) < 0.01
    assert standing.progress == pytest.approx(3.5 * 2 * math.pi * radius, rel=1e-3)


def test_lap_book_interpolates_and_counts_each_line_once():
    book = LapBook(100.0, 3)
    # Car 0 starts on the line, car 1 behind it, car 2 mid-track.
    book.reset([0, 1, 2], [0.0, 99.0, 50.0], 0.0)
    book.update(np.array([40.0, 30.0, 90.0]), np.zeros(3), 1.0)  # car 1 crosses at t = 1/31
    book.update(np.array([80.0, 60.0, 30.0]), np.ones(3), 1.0)  # car 2 crosses at t = 1.25
    book.update(np.array([20.0, 60.0, 30.0]), np.full(3, 2.0), 1.0)  # car 0 at t = 2.5
    assert book.laps.tolist() == [1, 0, 0]
    assert book.lap_times[0] == [2.5]
    assert book.clock[1] == pytest.approx(1.0 / 31.0) and book.clock[2] == 1.25
    # Backing over the line and crossing again completes no extra lap.
    book.update(np.array([95.0, 60.0, 30.0]), np.full(3, 3.0), 1.0)
    book.update(np.array([5.0, 60.0, 30.0]), np.full(3, 4.0), 1.0)
    assert book.laps[0] == 1 and book.progress[0] == pytest.approx(105.0)


def rect(x, y, yaw, front=0.2, rear=0.2, half=0.1):
    def one(v):
        return np.array([v], dtype=float)

    return corners(
        one(x), one(y), one(math.cos(yaw)), one(math.sin(yaw)), one(front), one(rear), one(half)
    )


@pytest.mark.parametrize(
    "b, touching",
    [
        ((0.0, 0.0, 0.0), True),  # the same place
        ((0.4, 0.0, 0.0), True),  # nose to tail, edges touching
        ((0.4000001, 0.0, 0.0), False),  # a hair apart
        ((0.0, 0.2, 0.0), True),  # side by side, touching
        ((0.0, 0.21, 0.0), False),
        # Rotated 45 degrees beside the other: the bounding boxes overlap but a
        # diagonal axis separates them; only the rotated car's own axes show it.
        ((0.37, 0.25, math.pi / 4), False),
        ((0.3, 0.15, math.pi / 4), True),
        ((0.0, 0.0, math.pi / 2), True),  # crossing at right angles
    ],
)
def test_separating_axis_contact(b, touching):
    a = rect(0.0, 0.0, 0.0)
    other = rect(*b)
    assert rectangles_touch(a, other)[0] == touching
    assert rectangles_touch(other, a)[0] == touching


def test_race_reports_contact_between_driven_cars_and_can_turn_it_off():
    for enabled in (True, False):
        race = Race("oval", contacts=enabled, start="grid", shuffle_grid=False, grid_lateral=0.1)
        race.add_agent("a")
        race.add_agent("b")
        race.reset(seed=1)
        # Side by side 0.2 m apart with 0.29 m wide cars: touching from the start.
        assert race.standings()[0].contact == enabled
        assert race.contact_pairs == ([(0, 1)] if enabled else [])


def test_driving_straight_off_the_oval_ends_off_track():
    race = Race("oval", start="grid", contacts=False)
    race.add_agent("a", tier="L2_DoubleTrack")
    race.reset(seed=3)
    assert not race.standings()[0].off_track
    race.step(
        {"a": (0.0, 4.0)}, steps=300
    )  # the first bend comes after 24 m of straight... and more
    race.step({"a": (-0.3, 4.0)}, steps=200)
    assert race.standings()[0].off_track


def test_starts_depend_on_seed_index_and_episode_only():
    def starts(seed, index, episode, start="random"):
        race = Race("speedway", seed=seed, index=index, start=start)
        for k in range(3):
            race.add_agent(f"c{k}")
        race.reset(seed=seed)
        for _ in range(episode):
            race.reset()
        return [tuple(p) for p in race.start_places]

    first = starts(5, 0, 0)
    assert starts(5, 0, 0) == first
    assert starts(6, 0, 0) != first and starts(5, 1, 0) != first and starts(5, 0, 1) != first
    # The grid is behind the start line; its order is drawn.
    orders = {tuple(round(p[0], 6) for p in starts(seed, 0, 0, "grid")) for seed in range(8)}
    assert len(orders) > 1
    for p in starts(5, 0, 0, "grid"):
        assert p[0] > vorne.load_track("speedway").length - 3.0


def test_controllers_get_their_streams_and_the_run_replays_by_hash():
    def run():
        race = Race("hairpins", start="grid")
        race.add_agent("p", controller=vorne.PurePursuit(race.track, 4.0))
        race.add_agent(
            "n", controller=lambda s, t, rng: vorne.DriveInput(rng.uniform(-0.05, 0.05), 1.0)
        )
        race.reset(seed=9)
        race.step(steps=200)
        return race.simulation.trajectory_hash(), [s.progress for s in race.standings()]

    assert run() == run()


def test_bad_arguments_are_refused():
    race = Race("oval")
    with pytest.raises(RuntimeError, match="at least one agent"):
        race.reset(seed=0)
    race.add_agent("a")
    with pytest.raises(ValueError, match="already in the race"):
        race.add_agent("a")
    with pytest.raises(ValueError, match="unknown tier"):
        race.add_agent("b", tier="L9")
    with pytest.raises(ValueError, match="start must be one of"):
        Race("oval", start="rolling")
    race.add_agent("c", controller=vorne.PurePursuit(race.track, 3.0))
    race.reset(seed=0)
    with pytest.raises(ValueError, match="has a controller"):
        race.set_action("c", 0.0, 1.0)
