"""Starting places: a grid behind the start line, or the same grid at a random place.

Every random draw comes from one ``vorne.Rng`` stream, seeded by
``episode_seed(seed, index, episode)``, so episode ``episode`` of environment
(or race) ``index`` depends on those three numbers only.
"""

from __future__ import annotations

from typing import List, NamedTuple

import _vorne

from vorne.race.track import Track

START_MODES = ("grid", "random")


def check_start_mode(mode: str) -> None:
    """Refuse a start mode other than ``START_MODES``, naming the value."""
    if mode not in START_MODES:
        raise ValueError(f"start must be one of {START_MODES}, got {mode!r}")


class StartPlace(NamedTuple):
    """Where a car starts: centreline arc length, lateral offset and heading."""

    s: float  #: arc length [m], in [0, track length)
    d: float  #: lateral offset, positive left [m]
    x: float
    y: float
    yaw: float  #: the centreline's heading there [rad]


def episode_seed(seed: int, index: int, episode: int) -> int:
    """The seed of the start stream of one episode of one environment."""
    return int(_vorne.derive_seed(_vorne.derive_seed(seed, index), episode))


def grid_places(
    track: Track,
    count: int,
    rng: _vorne.Rng,
    *,
    mode: str = "grid",
    spacing: float = 1.0,
    lateral: float = 0.3,
    shuffle: bool = True,
) -> List[StartPlace]:
    """Start places for ``count`` cars, in car order.

    The grid has two columns ``lateral`` left and right of the centreline,
    rows ``spacing`` apart along the track, its front row half a row behind the
    reference point. The reference is the start line for ``"grid"`` and a
    place drawn uniformly along the track for ``"random"``. A lone car sits on
    the centreline, at the reference itself. With ``shuffle`` the order of the
    cars on the grid is drawn from the stream.
    """
    check_start_mode(mode)
    reference = rng.uniform(0.0, track.length) if mode == "random" else 0.0
    slots = list(range(count))
    if shuffle:
        for k in range(count - 1, 0, -1):  # Fisher-Yates from the stream
            m = int(rng.next_u64() % (k + 1))
            slots[k], slots[m] = slots[m], slots[k]
    places = []
    for car in range(count):
        slot = slots[car]
        if count == 1:
            s_back, d = 0.0, 0.0
        else:
            s_back = spacing * (0.5 + slot // 2)
            d = lateral if slot % 2 == 0 else -lateral
        s = (reference - s_back) % track.length
        x0, y0, heading = track.pose_at(s)
        # The offset goes along the centreline normal at that place.
        nx, ny = track.normal_at(float(s))
        places.append(
            StartPlace(
                s=float(s), d=d, x=float(x0) + d * nx, y=float(y0) + d * ny, yaw=float(heading)
            )
        )
    return places


def initial_state(place: StartPlace, speed: float = 0.0) -> _vorne.VehicleState:
    """A state at rest (or rolling at ``speed`` straight ahead) at a start place."""
    state = _vorne.VehicleState()
    state.pos = _vorne.Vec3(place.x, place.y, 0.0)
    state.yaw = place.yaw
    state.vel_body = _vorne.Vec3(speed, 0.0, 0.0)
    return state
