"""What a sweep runs: its declaration (``Sweep``, ``Car``, ``Manoeuvre``) and the runs it expands
to.

A sweep is the product of its axes, in this order: cars, tiers, integrators,
manoeuvre variants (every combination of the settings given as lists), durations
and repeats. The position in that order is the run id, and each run's seed is
``derive_seed(root_seed, run_id)``. A ``Run`` is plain, picklable data: the car's
parameters travel as a plain dict, so a worker on another machine needs no car
files.
"""

from __future__ import annotations

import itertools
import json
import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import _vorne

from vorne.cars import load_car
from vorne.maths import check_math
from vorne.names import as_tier, integrator_name, parameter_name
from vorne.value_dicts import from_dict, to_dict
from vorne import _vorne_sweep

Number = Union[int, float]

#: A run's integrator by the name it carries (``vorne.names.integrator_name``).
INTEGRATORS: Dict[str, "_vorne.Integrator"] = {
    "rk4": _vorne.Integrator.RK4,
    "semi_implicit_euler": _vorne.Integrator.SemiImplicitEuler,
}


def manoeuvre_kinds() -> Dict[str, Dict[str, float]]:
    """``{kind: {setting: default}}`` of the native manoeuvres."""
    return dict(_vorne_sweep.manoeuvre_settings())


@dataclass(frozen=True)
class Car:
    """A car of the sweep: a bundled name or car directory, with optional overrides.

    ``overrides`` maps field names of ``VehicleParams`` (dotted for the tyres,
    e.g. ``"tyre_front.mu_y0"``) to values. ``label`` names the car in the
    results; it defaults to ``source``.
    """

    source: str = "default"
    overrides: Mapping[str, Any] = field(default_factory=dict)
    label: Optional[str] = None

    @property
    def name(self) -> str:
        return self.label if self.label is not None else str(self.source)

    def params(self) -> Dict[str, Any]:
        """The parameter set as plain data. Raises ValueError naming the car and the key."""
        data = to_dict(load_car(self.source))
        for key, value in self.overrides.items():
            try:
                parameter_name(key)
            except ValueError as error:
                raise ValueError(f"car {self.name!r}: {error}") from None
            target = data
            parts = key.split(".")
            for part in parts[:-1]:
                target = target[part]
            target[parts[-1]] = value
        try:
            from_dict(_vorne.VehicleParams, data)  # types and names now, physics at run time
        except (TypeError, ValueError) as error:
            raise ValueError(f"car {self.name!r}: {error}") from None
        return data


@dataclass(frozen=True)
class Manoeuvre:
    """One manoeuvre kind with its settings; a list as a setting's value sweeps it.

    Kinds and settings (defaults in ``manoeuvre_kinds()``): ``step_steer``
    (target_speed, speed_gain, steer, t_start), ``constant_radius`` (target_speed,
    speed_gain, radius, ramp_rate, yaw_gain), ``sine_steer`` (target_speed,
    speed_gain, t_start, amplitude, frequency, cycles) and ``brake_in_turn``
    (target_speed, speed_gain, steer, t_start, t_brake, decel).
    """

    kind: str = "step_steer"
    settings: Mapping[str, Union[Number, Sequence[Number]]] = field(default_factory=dict)

    def variants(self) -> List[Tuple[Tuple[str, float], ...]]:
        """Every combination of the swept settings, in the kind's setting order."""
        kinds = manoeuvre_kinds()
        if self.kind not in kinds:
            raise ValueError(f"unknown manoeuvre {self.kind!r}; known: {', '.join(kinds)}")
        known = list(kinds[self.kind])
        for name in self.settings:
            if name not in known:
                raise ValueError(
                    f"manoeuvre {self.kind}: no setting {name!r}; its settings: {', '.join(known)}"
                )
        axes: List[List[Tuple[str, float]]] = []
        for name in known:
            if name not in self.settings:
                continue
            value = self.settings[name]
            values = list(value) if isinstance(value, (list, tuple)) else [value]
            if not values:
                raise ValueError(f"manoeuvre {self.kind}: setting {name!r} has an empty list")
            axes.append(
                [(name, _number(v, f"manoeuvre {self.kind} setting {name!r}")) for v in values]
            )
        return [tuple(combination) for combination in itertools.product(*axes)]


@dataclass(frozen=True)
class Run:
    """One run of a sweep, everything a worker needs. ``settings`` are the manoeuvre
    settings given (others take their defaults); ``params`` is ``to_dict`` of the car."""

    run_id: int
    car: str
    params: Dict[str, Any]
    tier: str
    integrator: str
    manoeuvre: str
    settings: Tuple[Tuple[str, float], ...]
    dt: float
    duration: float
    initial_speed: float
    seed: int
    slip_limit: float
    #: The maths backend the run steps with.
    math: str = "libm"

    def settings_text(self) -> str:
        """The settings as compact JSON, in the kind's setting order."""
        return json.dumps(dict(self.settings), separators=(",", ":"))

    def key(self) -> str:
        """The run's whole definition as canonical text; a stored result is reused only
        for a run with the same key."""
        data = {name: getattr(self, name) for name in self.__dataclass_fields__}
        data["settings"] = [list(pair) for pair in self.settings]
        if self.math == "libm":  # as a run's key was before there were backends
            del data["math"]
        return json.dumps(data, sort_keys=True, separators=(",", ":"))


@dataclass(frozen=True)
class Sweep:
    """A table of runs: the product of the axes below (see the module's notes)."""

    cars: Sequence[Union[Car, str]] = ("default",)
    tiers: Sequence[Union[str, "_vorne.Tier"]] = ("L1_Bicycle",)
    integrators: Sequence[Union[str, "_vorne.Integrator"]] = ("rk4",)
    manoeuvres: Sequence[Manoeuvre] = (Manoeuvre(),)
    durations: Sequence[Number] = (5.0,)
    repeats: int = 1
    root_seed: int = 0
    dt: float = 0.001
    initial_speed: float = 5.0
    slip_limit: float = 0.15
    name: str = "sweep"
    #: The maths backend of every run: "libm" or "portable" (``vorne.maths``).
    math: str = "libm"

    def runs(self) -> List[Run]:
        """The runs in run-id order. Raises ValueError naming a bad axis entry."""
        for axis in ("cars", "tiers", "integrators", "manoeuvres", "durations"):
            _check_axis(getattr(self, axis), axis)
        if not isinstance(self.name, str):
            raise ValueError(f"name: expected a text, got {self.name!r}")
        math = check_math(self.math)
        cars = [c if isinstance(c, Car) else Car(str(c)) for c in self.cars]
        for index, car in enumerate(cars):
            if not isinstance(car.source, (str, os.PathLike)):
                raise ValueError(
                    f"cars[{index}]: source: expected a car name or directory, got {car.source!r}"
                )
            if car.label is not None and not isinstance(car.label, str):
                raise ValueError(f"cars[{index}]: label: expected a text, got {car.label!r}")
        for index, manoeuvre in enumerate(self.manoeuvres):
            if not isinstance(manoeuvre, Manoeuvre):
                raise ValueError(f"manoeuvres[{index}]: expected a Manoeuvre, got {manoeuvre!r}")
        labels = [c.name for c in cars]
        if len(set(labels)) != len(labels):
            raise ValueError(f"cars: labels must differ, got {labels}")
        car_params = [(c.name, c.params()) for c in cars]
        tiers = [_tier_name(t) for t in self.tiers]
        integrators = [_integrator_name(i) for i in self.integrators]
        variants = [(m.kind, v) for m in self.manoeuvres for v in m.variants()]
        durations = [_number(d, "durations") for d in self.durations]
        if not isinstance(self.repeats, int) or self.repeats < 1:
            raise ValueError(f"repeats must be a whole number of at least 1, got {self.repeats!r}")
        if not isinstance(self.root_seed, int) or not 0 <= self.root_seed < 2**64:
            raise ValueError(
                f"root_seed must be a whole number in [0, 2^64), got {self.root_seed!r}"
            )
        for axis, values in (
            ("cars", car_params),
            ("tiers", tiers),
            ("integrators", integrators),
            ("manoeuvres", variants),
            ("durations", durations),
        ):
            if not values:
                raise ValueError(f"{axis}: the sweep needs at least one")
        runs = []
        product = itertools.product(
            car_params, tiers, integrators, variants, durations, range(self.repeats)
        )
        for run_id, ((car, params), tier, integrator, (kind, settings), duration, _) in enumerate(
            product
        ):
            runs.append(
                Run(
                    run_id=run_id,
                    car=car,
                    params=params,
                    tier=tier,
                    integrator=integrator,
                    manoeuvre=kind,
                    settings=settings,
                    dt=_number(self.dt, "dt"),
                    duration=duration,
                    initial_speed=_number(self.initial_speed, "initial_speed"),
                    seed=_vorne.derive_seed(self.root_seed, run_id),
                    slip_limit=_number(self.slip_limit, "slip_limit"),
                    math=math,
                )
            )
        return runs


def _check_axis(values: Any, axis: str) -> None:
    """An axis is a list of entries; a lone text would otherwise be read letter by letter."""
    if isinstance(values, (str, bytes, Mapping)) or not isinstance(values, Sequence):
        raise ValueError(f"{axis}: expected a list, got {values!r}")


def _number(value: Any, where: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{where}: expected a number, got {value!r}")
    return float(value)


def _tier_name(tier: Any) -> str:
    try:
        return str(as_tier(tier).name)
    except ValueError as error:
        raise ValueError(f"tiers: {error}") from None


def _integrator_name(integrator: Any) -> str:
    try:
        return integrator_name(integrator)
    except ValueError as error:
        raise ValueError(f"integrators: {error}") from None
