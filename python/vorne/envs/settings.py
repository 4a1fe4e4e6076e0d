"""One record of what a race environment is: ``RaceSettings``, shared by all three.

``RaceEnv``, ``RaceVectorEnv`` and ``RaceParallelEnv`` take a ``RaceSettings``
(``settings=``) and any of its fields as keyword arguments, which override the
record's: ``gymnasium.make("vorne/Race-v0", track="hairpins", scan_rays=64)``
and ``RaceEnv(settings=RaceSettings(track="hairpins"), scan_rays=64)`` build the
same environment. Every field is checked when the environment is built; a bad
value raises ``ValueError`` (``TypeError`` for a wrong kind) naming the field.
"""

from __future__ import annotations

import math
import numbers
import os
from dataclasses import dataclass, fields, replace
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

import _vorne

from vorne.maths import check_math

from vorne.envs.randomise import Randomisation
from vorne.race.starts import START_MODES
from vorne.race.track import PathLike, Track

TrackLike = Union[Track, PathLike]
TierLike = Union[str, _vorne.Tier]
CarLike = Union[str, "os.PathLike[str]", _vorne.VehicleParams]
NoiseLike = Union[float, Mapping[str, float]]
DTypeLike = Union[str, type, "np.dtype[Any]"]

ACCEL_MAPPINGS = ("symmetric", "split")
#: Neighbour slots allowed whatever the number of cars, so the default layout serves small races.
DEFAULT_NEIGHBOURS = 3
OBSERVATION_KINDS = ("box", "dict")
DTYPES = ("float64", "float32")


# The class has a field named math (the maths backend), which hides the module in its body.
_PI = math.pi


@dataclass(frozen=True)
class RaceSettings:
    """What a race environment is: track, car, clock, actions, observations and randomisation.

    The multi-agent environment alone reads ``cars``, ``contacts``, ``neighbours``
    and ``neighbour_range``; the others leave them at their defaults.
    """

    # -- the race --------------------------------------------------------------
    #: A ``Track``, a bundled track's name or a track file.
    track: TrackLike = "oval"
    #: The model tier, a ``Tier`` or its name (``"L1_Bicycle"``, or just ``"L1"``).
    tier: TierLike = "L1_Bicycle"
    #: A ``VehicleParams``, a bundled car's name or a car directory.
    car: CarLike = "default"
    #: The fixed step [s].
    dt: float = 0.01
    #: The integration scheme of every car.
    integrator: _vorne.Integrator = _vorne.Integrator.RK4
    #: The maths backend of every car: ``"libm"`` (the C maths library) or
    #: ``"portable"`` (the same bits on every machine; ``vorne.maths``).
    math: str = "libm"
    #: Episodes are truncated after this many seconds.
    time_limit: float = 30.0
    #: ``"random"`` (a place drawn along the track) or ``"grid"`` (behind the start
    #: line); None takes the environment's own default: random for one car, the
    #: grid for several.
    start: Optional[str] = None
    #: Forward speed at the start [m/s], in [0, 2 v_max].
    start_speed: float = 0.0

    # -- actions ---------------------------------------------------------------
    #: Actions in [-1, 1]^2 (True) or the commands themselves (False).
    normalized_actions: bool = True
    #: How a normalized ``a1`` becomes ``accel_cmd``: ``"symmetric"`` scales both
    #: signs by ``accel_max``, so a uniformly random ``a1`` averages no
    #: acceleration; ``"split"`` scales ``a1 < 0`` by ``decel_max`` instead.
    accel_mapping: str = "symmetric"
    #: Whether a braking command may drive the car backwards. Off, a negative
    #: ``accel_cmd`` brakes at most to standstill and never reverses the car.
    reverse: bool = False
    #: Steps between choosing an action and its reaching the car (whole steps,
    #: >= 0, fewer than the episode's ``time_limit / dt``); until the first
    #: action arrives the car gets zero commands.
    action_delay: int = 0

    # -- observations ----------------------------------------------------------
    #: ``"box"``: one float64 vector; ``"dict"``: a ``gymnasium.spaces.Dict`` of
    #: named parts (see ``vorne.envs.observation``).
    observation: str = "box"
    #: Whether the observation carries the track-relative entries ``s``, ``d``
    #: and ``heading_error`` (the dict form's ``track`` part). Off, a car sees
    #: only its own motion and its sensors; rewards and the end of an episode
    #: still follow the track.
    track_features: bool = True
    #: Range-sensor beams in the observation (0: no scan).
    scan_rays: int = 32
    #: Longest range the sensor reads [m]; a beam that hits nothing reads this.
    scan_range: float = 10.0
    #: Field of view of the beams, centred on the sensor's heading [rad], in (0, 2 pi].
    scan_fov: float = 1.5 * _PI
    #: The sensor's place on the car: (x forward, y left [m], yaw [rad]) from the
    #: centre of gravity.
    scan_mount: Tuple[float, float, float] = (0.0, 0.0, 0.0)
    #: Standard deviation of the Gaussian noise on each range [m].
    scan_noise: float = 0.0
    #: Probability that a beam returns nothing (reads ``scan_range``), in [0, 1).
    scan_dropout: float = 0.0
    #: Add the longitudinal and lateral specific forces (``ax``, ``ay`` [m/s^2]) of
    #: the last step, as an accelerometer at the centre of gravity reads them.
    imu: bool = False
    #: Steps by which observations lag the car (whole steps, >= 0, fewer than
    #: the episode's ``time_limit / dt``); the first observations of an episode
    #: repeat the start.
    observation_delay: int = 0
    #: Standard deviation of Gaussian noise added to observation entries: one
    #: number for every entry but the scan (which has ``scan_noise``), or a
    #: mapping from entry names (``"vx"``, ``"near0_x"``) to their own.
    observation_noise: NoiseLike = 0.0

    # -- the arrays handed out -------------------------------------------------
    #: The dtype of observations and actions: of their spaces and of the arrays the
    #: environments hand out, ``"float64"`` or ``"float32"`` (or numpy's type). The
    #: physics, the judging and the noise stay float64 inside; float32 observations
    #: are the float64 ones rounded, and actions of either dtype are taken.
    dtype: DTypeLike = "float64"

    # -- randomisation ---------------------------------------------------------
    #: Per-episode car parameters: a ``Randomisation``, a TOML file of ranges,
    #: or None (the car as given, every episode).
    randomise: Union[Randomisation, PathLike, None] = None

    # -- the multi-agent environment -------------------------------------------
    #: Cars in the race.
    cars: int = 4
    #: Whether touching another car ends an agent's episode.
    contacts: bool = True
    #: Other cars each agent observes, nearest first: at most ``cars - 1``, or
    #: ``DEFAULT_NEIGHBOURS`` in a race of fewer cars (slots past the other
    #: cars read as empty).
    neighbours: int = 3
    #: Cars farther than this are not observed [m].
    neighbour_range: float = 20.0

    def checked(self) -> "RaceSettings":
        """The settings, every field checked; raises naming the first bad one."""
        _number("dt", self.dt, positive=True)
        _number("time_limit", self.time_limit, positive=True)
        if self.start is not None and self.start not in START_MODES:
            raise ValueError(f"start must be one of {START_MODES} or None, got {self.start!r}")
        _number("start_speed", self.start_speed, low=0.0)
        if not isinstance(self.integrator, _vorne.Integrator):
            raise TypeError(
                f"integrator must be a vorne.Integrator, got {type(self.integrator).__name__}"
            )
        check_math(self.math)
        for name in ("normalized_actions", "reverse", "track_features", "imu", "contacts"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"{name} must be True or False, got {getattr(self, name)!r}")
        if self.accel_mapping not in ACCEL_MAPPINGS:
            raise ValueError(
                f"accel_mapping must be one of {ACCEL_MAPPINGS}, got {self.accel_mapping!r}"
            )
        if self.observation not in OBSERVATION_KINDS:
            raise ValueError(
                f"observation must be one of {OBSERVATION_KINDS}, got {self.observation!r}"
            )
        for name in ("action_delay", "observation_delay", "scan_rays", "neighbours"):
            _count(name, getattr(self, name), low=0)
        _count("cars", self.cars, low=1)
        # Bounded by what an episode can use, so a huge value is refused rather than allocated.
        steps = step_limit(self.time_limit, self.dt)
        for name in ("action_delay", "observation_delay"):
            if getattr(self, name) >= steps:
                raise ValueError(
                    f"{name} must be less than the episode's {steps} steps (time_limit / dt), "
                    f"got {getattr(self, name)!r}"
                )
        most = max(int(self.cars) - 1, DEFAULT_NEIGHBOURS)
        if self.neighbours > most:
            raise ValueError(
                f"neighbours must be at most {most} (a race of {self.cars} car(s) has "
                f"{int(self.cars) - 1} other car(s) to show; up to {DEFAULT_NEIGHBOURS} are "
                f"allowed in any race), got {self.neighbours!r}"
            )
        if self.scan_rays:
            _number("scan_range", self.scan_range, positive=True)
            _number("scan_fov", self.scan_fov, positive=True)
            if self.scan_fov > 2.0 * math.pi:
                raise ValueError(f"scan_fov must be in (0, 2 pi], got {self.scan_fov}")
        mount = tuple(self.scan_mount)
        if len(mount) != 3:
            raise ValueError(f"scan_mount must be (x, y, yaw), got {self.scan_mount!r}")
        for axis, value in zip(("x", "y", "yaw"), mount):
            _number(f"scan_mount {axis}", value)
        _number("scan_noise", self.scan_noise, low=0.0)
        _number("scan_dropout", self.scan_dropout, low=0.0)
        if self.scan_dropout >= 1.0:
            raise ValueError(f"scan_dropout must be below 1, got {self.scan_dropout}")
        if isinstance(self.observation_noise, Mapping):
            for key, value in self.observation_noise.items():
                _number(f"observation_noise[{key!r}]", value, low=0.0)
        else:
            _number("observation_noise", self.observation_noise, low=0.0)
        _number("neighbour_range", self.neighbour_range, positive=True)
        dtype_of(self.dtype)
        return self

    def with_options(self, options: Mapping[str, Any]) -> "RaceSettings":
        """A copy with ``options`` (field name -> value) replacing fields; an unknown name raises
        ``TypeError`` listing the known ones."""
        known = field_names()
        unknown = [key for key in options if key not in known]
        if unknown:
            raise TypeError(
                f"unknown race setting {unknown[0]!r}; the settings are {', '.join(known)}"
            )
        return replace(self, **dict(options))


def step_limit(time_limit: float, dt: float) -> int:
    """The steps of ``dt`` in ``time_limit`` seconds, rounded, at least one."""
    return max(1, int(round(time_limit / dt)))


def field_names() -> Tuple[str, ...]:
    """The names of ``RaceSettings``' fields, in declaration order."""
    return tuple(f.name for f in fields(RaceSettings))


def settings_from(settings: Optional[RaceSettings], options: Dict[str, Any]) -> RaceSettings:
    """``settings`` (or the defaults) with ``options`` applied, checked."""
    if settings is not None and not isinstance(settings, RaceSettings):
        raise TypeError(f"settings must be a RaceSettings, got {type(settings).__name__}")
    base = settings if settings is not None else RaceSettings()
    return base.with_options(options).checked()


def dtype_of(value: Any) -> "np.dtype[Any]":
    """The numpy dtype a ``dtype`` setting names; raises naming the field for anything but
    float64 and float32."""
    if not isinstance(value, (str, type, np.dtype)):
        raise TypeError(f"dtype must be one of {DTYPES} or a numpy type, got {value!r}")
    try:
        dtype: Optional["np.dtype[Any]"] = np.dtype(value)
    except TypeError:
        dtype = None
    if dtype is None or dtype.name not in DTYPES:
        raise ValueError(f"dtype must be one of {DTYPES}, got {value!r}")
    return dtype


def _number(name: str, value: Any, *, positive: bool = False, low: Optional[float] = None) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, got {value!r}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if positive and not number > 0.0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    if low is not None and number < low:
        raise ValueError(f"{name} must be at least {low:g}, got {value!r}")


def _count(name: str, value: Any, *, low: int) -> None:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be a whole number, got {value!r}")
    if int(value) < low:
        raise ValueError(f"{name} must be at least {low}, got {value!r}")
