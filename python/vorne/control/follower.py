"""What every raceline-following controller shares: its car, raceline and trims, where the car
is on the line, commands held to the car's bounds, and the counts a run reports.

A controller built here is a Simulation policy, ``controller(state, time, rng) ->
DriveInput``, that draws nothing from the stream. It is built from a track and a
car (``Stanley("oval")``, ``LQR("hairpins", "default", tier="L2")``), so a
``module:attribute`` entrant can make one from names alone. It keeps what it
learnt of the previous step (where the car was, the previous plan), so one
controller drives one car; ``reset()`` forgets it.

A command is always finite: a solve that fails, or gives a command that is
not finite, is counted in ``failed_solves`` and replaced by the documented
fallback of that controller; a state it cannot act on (a value not finite, a
car lost far from the track or impossibly fast: ``vorne.control.
state_check.StateCheck``) gets straight ahead and no throttle, counted the same way. That
test wraps every subclass's ``__call__`` (``__init_subclass__``), so no
controller can forget it and none runs its solver on such a state. A car that crawls or goes off
the track
is counted too (``stalls``, ``excursions``, see ``vorne.control.watch``), so a
controller that cannot follow its line says so: ``counts()`` gives all three.
No controller reverses: below ``STOP_SPEED`` a braking command becomes none,
since braking a car at a standstill drives it backwards, which no raceline
asks for.
"""

from __future__ import annotations

import functools
import math
import time as _time
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.cars import load_car
from vorne.control.linearize import state_to_linear
from vorne.control.raceline import Raceline, raceline
from vorne.control.reference import Place, Reference
from vorne.control.watch import Watch
from vorne.race.collision import footprint_of
from vorne.control.state_check import StateCheck
from vorne.race.track import PathLike, Track, load_track

FloatArray = npt.NDArray[np.float64]
#: Below this forward speed [m/s] a controller does not brake (every raceline runs faster).
STOP_SPEED = 0.5
CarLike = Union[str, PathLike, _vorne.VehicleParams, None]
TierLike = Union[str, _vorne.Tier]


def tier_of(tier: TierLike) -> _vorne.Tier:
    """A ``Tier`` from itself or its name (``"L1_Bicycle"`` or ``"L1"``)."""
    if isinstance(tier, _vorne.Tier):
        return tier
    for name, member in _vorne.Tier.__members__.items():
        if tier in (name, name.split("_")[0]):
            return member
    raise ValueError(f"unknown tier {tier!r} (one of {', '.join(_vorne.Tier.__members__)})")


def params_of(car: CarLike) -> _vorne.VehicleParams:
    """A parameter set from itself, a bundled car's name or a car directory (defaults for None)."""
    if car is None:
        return _vorne.VehicleParams()
    if isinstance(car, _vorne.VehicleParams):
        return car
    return load_car(car)


class RacelineFollower:
    """The shared part of the raceline controllers (see the module's note).

    ``track`` and ``car`` as a race takes them; ``tier`` the car's tier; ``dt`` the
    simulation's step [s]; ``line`` a raceline to follow instead of computing one
    (``vorne.raceline(track, car, tier=tier, grip=grip)``); ``steps`` how many
    simulation steps one step of the controller's model spans.
    """

    name = "follower"

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        call = cls.__dict__.get("__call__")
        if call is not None and not getattr(call, "_guarded", False):
            setattr(cls, "__call__", _guarded(call))

    def __init__(
        self,
        track: Union[Track, PathLike],
        car: CarLike = None,
        *,
        tier: TierLike = "L1_Bicycle",
        dt: float = 0.01,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        line: Optional[Raceline] = None,
        grip: float = 0.9,
        steps: int = 1,
    ) -> None:
        self.track = load_track(track)
        self.params = params_of(car)
        self.tier = tier_of(tier)
        self.dt = float(dt)
        self.integrator = integrator
        self.line = (
            line
            if line is not None
            else raceline(self.track, self.params, tier=self.tier, grip=grip)
        )
        self.reference = Reference(
            self.line, self.params, self.tier, self.dt, integrator=integrator, steps=steps
        )
        self.failed_solves = (
            0  #: solves that failed, gave a command that was not finite, or met a hopeless state
        )
        self.state_check = StateCheck(self.track)
        self.solve_times: List[float] = []  #: wall time of each solve [s]
        self.watch = Watch()  #: the stalls and excursions seen
        # The line's room to the track's edges each side, and how far the footprint reaches
        # across the line: its half width, and its length as it turns from the line's heading.
        foot = footprint_of(self.params)
        edges = self.line.as_track(self.track).widths
        self._edge_left, self._edge_right = edges[:, 1], edges[:, 0]
        self._foot = (foot.half_width, foot.front, foot.rear)
        self._yaw_index = self.reference.fields.index("yaw")
        self._hint: Optional[int] = None
        self._speed = math.inf  #: the forward speed of the car last placed [m/s]

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        raise NotImplementedError("a RacelineFollower subclass says how it steers")

    @property
    def stalls(self) -> int:
        """Spells of the car crawling or reversing (``vorne.control.watch``)."""
        return self.watch.stalls

    @property
    def excursions(self) -> int:
        """Times the car's footprint went past an edge of the track (``vorne.control.watch``)."""
        return self.watch.excursions

    def counts(self) -> Dict[str, int]:
        """``failed_solves``, ``stalls`` and ``excursions`` so far (kept over episodes)."""
        return {
            "failed_solves": self.failed_solves,
            "stalls": self.stalls,
            "excursions": self.excursions,
        }

    def reset(self) -> None:
        """Forget the previous step (a new episode); the counts are kept."""
        self._hint = None
        self._speed = math.inf
        self.watch.forget()

    def place(
        self, state: _vorne.VehicleState, time: Optional[float] = None
    ) -> Tuple[FloatArray, Place]:
        """The car's integrated state and its place on the line; given the ``time`` of the
        call, the car is also watched for stalls and excursions."""
        x = state_to_linear(state, self.tier)
        place = self.reference.locate(state.pos.x, state.pos.y, self._hint)
        if self._hint is not None and abs(place.lateral) > 5.0:
            place = self.reference.locate(state.pos.x, state.pos.y, None)  # lost: search it all
        self._hint = place.index
        self._speed = float(x[0])
        if time is not None:
            k = place.index
            # The corners' reach to each side when the car is turned from the line's heading:
            # turned left, the nose reaches left and the tail right.
            turned = float(x[self._yaw_index]) - float(self.line.psi[k])
            half, front, rear = self._foot
            across, along = half * abs(math.cos(turned)), abs(math.sin(turned))
            left_end, right_end = (front, rear) if math.sin(turned) >= 0.0 else (rear, front)
            self.watch.see(
                float(time),
                float(x[0]),
                float(self.line.vx[k]),
                place.lateral,
                float(self._edge_left[k]) - across - along * left_end,
                float(self._edge_right[k]) - across - along * right_end,
            )
        return x, place

    def command(
        self, steer: float, accel: float, fallback: Optional[Tuple[float, float]] = None
    ) -> _vorne.DriveInput:
        """The command held to the car's bounds; a command that is not finite counts as a failed
        solve and becomes ``fallback`` (straight ahead, no throttle, when none is given). No
        braking below ``STOP_SPEED``, where it would reverse the car."""
        if not (math.isfinite(steer) and math.isfinite(accel)):
            self.failed_solves += 1
            steer, accel = fallback if fallback is not None else (0.0, 0.0)
        if self._speed < STOP_SPEED:
            accel = max(accel, 0.0)
        p = self.params
        return _vorne.DriveInput(
            min(max(steer, -p.steer_max), p.steer_max), min(max(accel, -p.decel_max), p.accel_max)
        )

    def stage_points(self, place: Place, horizon: int) -> npt.NDArray[np.intp]:
        """The raceline points the reference speed reaches after 0, 1, ..., ``horizon`` steps of
        the controller's model (``dt * steps``) from the car's place."""
        line = self.line
        dt_model = self.dt * self.reference.steps
        spacing = line.length / len(line)
        s = place.s
        idx = np.empty(horizon + 1, dtype=np.intp)
        for i in range(horizon + 1):
            k = int(round(s / spacing)) % len(line)
            idx[i] = k
            s += float(line.vx[k]) * dt_model
        return idx

    def timed(self) -> "_Timer":
        """A context that records the wall time of one solve in ``solve_times``."""
        return _Timer(self.solve_times)


Policy = Callable[[Any, _vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]


def _guarded(call: Policy) -> Policy:
    """``call`` answering a state it cannot act on with straight ahead, no throttle, counted."""

    @functools.wraps(call)
    def guarded(
        self: RacelineFollower, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        if self.state_check.hopeless(state):
            self.failed_solves += 1
            self._hint = None  # where the car was says nothing about where it is next
            return _vorne.DriveInput(0.0, 0.0)
        return call(self, state, time, rng)

    setattr(guarded, "_guarded", True)
    return guarded


class _Timer:
    def __init__(self, into: List[float]) -> None:
        self.into = into
        self.start = 0.0

    def __enter__(self) -> "_Timer":
        self.start = _time.perf_counter()
        return self

    def __exit__(self, *_: object) -> None:
        self.into.append(_time.perf_counter() - self.start)
