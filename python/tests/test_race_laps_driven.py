"""Laps count only when driven: a car that cuts across the infield, comes back over the line
from off the track, or backs over the line is credited nothing for it, and a car that drives
the track gets the laps, at the times, the plain crossing count gives."""

import math

import numpy as np
import pytest

import vorne
from vorne.race.laps import LapBook, max_jump
from vorne.race.race import Race

import race_reference as ref


class FollowPoints:
    """Pure pursuit along a polyline of waypoints at a set speed: the test's own driver, which
    goes wherever its points go, on the track or off it."""

    def __init__(self, points, speed, lookahead=1.0):
        self.points = np.asarray(points, dtype=float)
        self.speed, self.lookahead = speed, lookahead
        self.index = 0

    def __call__(self, state, time, rng):
        x, y = state.pos.x, state.pos.y
        window = self.points[self.index : self.index + 40]
        self.index += int(np.argmin(np.hypot(window[:, 0] - x, window[:, 1] - y)))
        ahead = self.index
        while (
            ahead + 1 < len(self.points) and math.dist(self.points[ahead], (x, y)) < self.lookahead
        ):
            ahead += 1
        dx, dy = self.points[ahead, 0] - x, self.points[ahead, 1] - y
        c, s = math.cos(state.yaw), math.sin(state.yaw)
        forward, left = dx * c + dy * s, -dx * s + dy * c
        steer = math.atan(2.0 * 0.32 * left / max(forward * forward + left * left, 1e-9))
        return vorne.DriveInput(steer, 4.0 * (self.speed - state.vel_body.x))


def arc(cx, cy, r, start_deg, end_deg, spacing=0.1):
    count = max(int(abs(math.radians(end_deg - start_deg)) * r / spacing), 2)
    a = np.radians(np.linspace(start_deg, end_deg, count))
    return np.stack([cx + r * np.cos(a), cy + r * np.sin(a)], axis=1)


def line(a, b, spacing=0.1):
    count = max(int(math.dist(a, b) / spacing), 2)
    return np.linspace(a, b, count)


# The bundled oval: straights y = -8 (driven +x) and y = +8 (driven -x) from x = -12 to 12,
# ends of radius 8 about (+-12, 0), 1.5 m each side; the line at (-12, -8).
def lap_of_oval():
    return np.concatenate(
        [
            line((-12, -8), (12, -8)),
            arc(12, 0, 8, -90, 90),
            line((12, 8), (-12, 8)),
            arc(-12, 0, 8, 90, 270),
        ]
    )


def shortcut_lap():
    """Half the bottom straight, then across the infield on a bend about (4, 0) to the top one."""
    return np.concatenate(
        [
            line((-12, -8), (4, -8)),
            arc(4, 0, 8, -90, 90),
            line((4, 8), (-12, 8)),
            arc(-12, 0, 8, 90, 270),
        ]
    )


def wide_return():
    """Most of a lap, then off the track round the outside of the last bend (3 m wide of the
    centreline, 1.5 m past the edge), over the line out there and back on after it; then the
    rest of the next lap."""
    return np.concatenate(
        [
            line((-12, -8), (12, -8)),
            arc(12, 0, 8, -90, 90),
            line((12, 8), (-10, 8)),
            line((-10, 8), (-12, 11)),
            arc(-12, 0, 11, 90, 270),
            line((-12, -11), (-6, -8)),
            line((-6, -8), (12, -8)),
            arc(12, 0, 8, -90, 90),
            line((12, 8), (-12, 8)),
            arc(-12, 0, 8, 90, 270),
        ]
    )


def drive(points, seconds, speed=5.0, dt=0.02):
    race = Race("oval", dt=dt, contacts=False)
    race.add_agent("car", tier="L0_Kinematic", controller=FollowPoints(points, speed))
    start = vorne.VehicleState()
    start.pos = vorne.Vec3(-12.0, -8.0, 0.0)
    start.vel_body = vorne.Vec3(speed, 0.0, 0.0)
    race.reset(seed=0, states=[start])
    s_seen, outside = [float(race.standings()[0].s)], []
    for _ in range(int(round(seconds / dt))):
        race.step()
        s_seen.append(float(race.standings()[0].s))
        outside.append(not bool(race.track.inside(race.state(0).pos.x, race.state(0).pos.y)))
    return race.standings()[0], np.array(s_seen), np.array(outside)


def plain_count(s_seen, length, dt):
    """The crossings alone, every step taken as driven (the former count)."""
    book = ref.LapBook(length, 1)
    book.s[:], book.position[:] = s_seen[0], s_seen[0]
    book.clock[:] = 0.0 if s_seen[0] == 0.0 else math.nan
    for k, s in enumerate(s_seen[1:]):
        book.update(np.array([s]), np.array([k * dt]), dt)
    return book.lap_times[0]


@pytest.mark.parametrize(
    "name, laps, kept",
    [
        # Driven all the way round three times: every lap, at the plain count's times.
        ("driven", [lap_of_oval()] * 3, [0, 1, 2]),
        # The middle lap cuts across the infield: it alone is void, and the third lap is timed
        # from the line where the second ended.
        ("shortcut across the infield", [lap_of_oval(), shortcut_lap(), lap_of_oval()], [0, 2]),
        # The second lap ends over the line from off the track: void, and so is the third, begun
        # off the track.
        ("back over the line from off the track", [lap_of_oval(), wide_return()], [0]),
    ],
)
def test_a_race_credits_only_the_laps_driven(name, laps, kept):
    points = np.concatenate(laps)
    length = float(np.sum(np.hypot(*np.diff(points, axis=0).T)))
    points = np.concatenate([points, line((-12, -8), (0, -8))])  # driven on past the last line
    standing, s_seen, outside = drive(points, seconds=length / 5.0 + 1.0)
    plain = plain_count(s_seen, vorne.load_track("oval").length, 0.02)
    assert len(plain) == 3, name  # started on the line: three crossings, three laps by count
    assert standing.lap_times == [plain[i] for i in kept], name
    assert standing.laps == len(kept)
    assert outside.any() == (len(kept) < 3)


@pytest.mark.parametrize(
    "name, s_steps, outside_at, lap_times",
    [
        # s along a 100 m track, 4 m a step of 0.1 s (under the 5 m jump limit), from s = 2: the
        # line is crossed at steps 25, 50 and 75.
        ("driven", [4.0] * 75, None, [2.5, 2.5]),
        # 30 m more in one step, as the projection jumps when a car cuts across: that lap is void.
        ("shortcut", [4.0] * 39 + [34.0] + [4.0] * 35, None, [2.5]),
        # Backing over the line and crossing it again forwards completes no lap: the lap that
        # counts is timed from the first crossing, the 0.6 s spent backing and returning included.
        ("reversing over the line", [4.0] * 26 + [-4.0] * 3 + [4.0] * 52, None, [3.1, 2.5]),
        # One step off the track voids the lap it was in.
        ("off the track", [4.0] * 75, 35, [2.5]),
        # Off the track as it crosses the line: void, and so is the lap begun there.
        ("over the line from off the track", [4.0] * 75, 50, []),
    ],
)
def test_lap_book_voids_what_was_not_driven(name, s_steps, outside_at, lap_times):
    dt = 0.1
    assert max_jump(100.0, dt) == 5.0
    book = LapBook(100.0, 1)
    book.reset([0], [2.0], 0.0)
    s = 2.0
    for k, step in enumerate(s_steps, start=1):
        s = (s + step) % 100.0
        book.update(
            np.array([s]), np.array([(k - 1) * dt]), dt, outside=np.array([k == outside_at])
        )
    assert book.lap_times[0] == pytest.approx(lap_times), name
    assert book.laps[0] == len(lap_times)


def test_without_outside_flags_only_jumps_void():
    book = LapBook(100.0, 2)
    book.reset([0, 1], [2.0, 2.0], 0.0)
    s = np.array([2.0, 2.0])
    for k in range(1, 76):
        s = (s + np.array([4.0, 34.0 if k == 40 else 4.0])) % 100.0
        book.update(s, np.full(2, (k - 1) * 0.1), 0.1)
    assert book.laps.tolist() == [2, 1]
    book.reset([1], [2.0], 0.0)
    assert book.void_line.tolist() == [0, 0] and book.laps.tolist() == [2, 0]


@pytest.mark.parametrize("jump, credited", [(3.3, True), (3.6, False)])
def test_crossing_a_folded_corner_is_driving_a_cut_is_not(jump, credited):
    """On a track 1.1 m each side, a car crossing the folded inside of a hairpin tighter than
    that moves its projection round the hairpin in one step: up to pi * 1.1 = 3.46 m."""
    assert max_jump(100.0, 0.01, 1.1) == pytest.approx(math.pi * 1.1)
    book = LapBook(100.0, 1, widest=1.1)
    book.reset([0], [2.0], 0.0)
    s = 2.0
    for k in range(1, 200):  # 1 m a step of 0.01 s, the line at steps 98 and 198
        s = (s + (jump if k == 150 else 1.0)) % 100.0
        book.update(np.array([s]), np.array([(k - 1) * 0.01]), 0.01, outside=np.array([False]))
    assert book.laps[0] == (1 if credited else 0)
