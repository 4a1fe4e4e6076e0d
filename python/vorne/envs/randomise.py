"""Per-episode car parameters: ranges from a TOML file, or the uncertainty of a fit.

A ``Randomisation`` draws a parameter set for each episode around the
environment's car. Parameters are named as ``vorne.identify`` names them
(``"mass"``, ``"c_alpha_f"``, ``"tyre_front.mu_y0"``). Two kinds of draw, which
may be combined on different parameters:

- ``ranges``: each parameter uniform in ``[low, high]``;
- a Gaussian: mean and covariance over some parameters, clipped to bounds
  (``from_identify`` takes them from a fit's values and 1-sigma
  uncertainties).

Every number comes from the ``vorne.Rng`` stream handed to ``draw``, in a fixed
order (the ranges in the order given, then the Gaussian's parameters), and the
Gaussian is formed from its Cholesky factor by plain sums in a fixed order, so
a draw is the same bits on every machine. The environments seed that stream
from (seed, environment index, episode).

A TOML file of ranges::

    # vorne race randomisation
    [ranges]
    mass = [2.6, 3.4]                 # [kg], uniform
    "tyre_front.mu_y0" = [0.9, 1.2]
"""

from __future__ import annotations

import math
import os
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, List, Mapping, Optional, Sequence, Tuple, Union

import _vorne

from vorne.identification.parameters import fittable_names, get_value, with_values

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - the tomli dependency covers older interpreters
    import tomli as tomllib

PathLike = Union[str, "os.PathLike[str]"]
Range = Tuple[float, float]


@dataclass(frozen=True)
class Randomisation:
    """Which car parameters an episode draws, and from what (see the module's note).

    ``ranges`` maps a parameter to its uniform ``(low, high)``; ``gaussian``
    names parameters with their ``mean``, the lower-triangular Cholesky factor
    ``factor`` of their covariance (row ``i`` has ``i + 1`` entries) and the
    ``bounds`` a draw is clipped to. Build one with ``from_ranges``,
    ``from_toml`` or ``from_identify``.
    """

    ranges: Tuple[Tuple[str, float, float], ...] = ()
    gaussian: Tuple[str, ...] = ()
    mean: Tuple[float, ...] = ()
    factor: Tuple[Tuple[float, ...], ...] = ()
    bounds: Tuple[Range, ...] = ()

    # -- building --------------------------------------------------------------

    @classmethod
    def from_ranges(
        cls, ranges: Mapping[str, Sequence[float]], *, source: str = "ranges"
    ) -> "Randomisation":
        """Uniform draws: ``{name: (low, high)}``; errors name ``source`` and the parameter."""
        known = set(fittable_names())
        entries: List[Tuple[str, float, float]] = []
        for name, pair in ranges.items():
            if name not in known:
                raise ValueError(
                    f"{source}: unknown car parameter {name!r} (known: "
                    f"{', '.join(fittable_names())})"
                )
            values = list(pair) if isinstance(pair, (list, tuple)) else None
            if values is None or len(values) != 2 or not all(_is_real(v) for v in values):
                raise ValueError(f"{source}: {name}: expected [low, high], got {pair!r}")
            low, high = float(values[0]), float(values[1])
            if not (math.isfinite(low) and math.isfinite(high) and low <= high):
                raise ValueError(
                    f"{source}: {name}: expected finite low <= high, got [{low!r}, {high!r}]"
                )
            entries.append((name, low, high))
        return cls(ranges=tuple(entries))

    @classmethod
    def from_toml(cls, path: PathLike) -> "Randomisation":
        """Ranges from a TOML file with one table ``[ranges]`` (see the module's note)."""
        file = Path(path)
        try:
            document = tomllib.loads(file.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise FileNotFoundError(f"{file}: no randomisation file there") from None
        except tomllib.TOMLDecodeError as error:
            raise ValueError(f"{file}: not TOML ({error})") from None
        extra = [key for key in document if key != "ranges"]
        if extra:
            raise ValueError(f"{file}: unknown table or key {extra[0]!r} (expected only [ranges])")
        ranges = document.get("ranges")
        if not isinstance(ranges, dict) or not ranges:
            raise ValueError(f"{file}: expected a [ranges] table naming at least one parameter")
        return cls.from_ranges(ranges, source=f"{file}: [ranges]")

    @classmethod
    def from_identify(cls, result: Any, *, scale: float = 1.0) -> "Randomisation":
        """A Gaussian around a ``vorne.identify`` result: mean the fitted values, covariance
        the fit's (``result.covariance`` where the result carries one, otherwise the
        squared 1-sigma of each parameter), times ``scale**2``; draws clipped to the
        fit's bounds."""
        if not (_is_real(scale) and math.isfinite(scale) and scale >= 0):
            raise ValueError(f"scale must be a finite number >= 0, got {scale!r}")
        fitted = list(result.parameters)
        if not fitted:
            raise ValueError("the identify result fitted no parameter")
        names = tuple(p.name for p in fitted)
        covariance = getattr(result, "covariance", None)
        n = len(names)
        if covariance is None:
            matrix = [
                [(fitted[i].sigma ** 2 if i == j else 0.0) for j in range(n)] for i in range(n)
            ]
        else:
            matrix = [[float(covariance[i][j]) for j in range(n)] for i in range(n)]
        matrix = [[value * scale * scale for value in row] for row in matrix]
        return cls(
            gaussian=names,
            mean=tuple(float(p.value) for p in fitted),
            factor=cholesky(matrix),
            bounds=tuple((float(p.bounds[0]), float(p.bounds[1])) for p in fitted),
        )

    # -- drawing ---------------------------------------------------------------

    @property
    def names(self) -> Tuple[str, ...]:
        """Every parameter drawn, in drawing order."""
        return tuple(name for name, _, _ in self.ranges) + self.gaussian

    def draw(self, base: _vorne.VehicleParams, rng: _vorne.Rng) -> _vorne.VehicleParams:
        """A copy of ``base`` with every named parameter drawn from ``rng``."""
        values = [rng.uniform(low, high) if low < high else low for _, low, high in self.ranges]
        z = [rng.normal() for _ in self.gaussian]
        for i, (row, centre, (low, high)) in enumerate(zip(self.factor, self.mean, self.bounds)):
            total = centre
            for j in range(i + 1):
                total += row[j] * z[j]
            values.append(min(max(total, low), high))
        return with_values(base, self.names, values)

    def check(self, base: _vorne.VehicleParams, tier: _vorne.Tier) -> None:
        """Refuse, naming the parameter, a randomisation whose extremes the model refuses."""
        lows = [low for _, low, _ in self.ranges] + [low for low, _ in self.bounds]
        highs = [high for _, _, high in self.ranges] + [high for _, high in self.bounds]
        for label, values in (("low", lows), ("high", highs)):
            for name, value in zip(self.names, values):
                if not math.isfinite(value):
                    continue
                try:
                    _vorne.VehicleModel.create(
                        tier, with_values(base, [name], [value]), _vorne.Integrator.RK4
                    )
                except ValueError as error:
                    raise ValueError(
                        f"randomise: {name} = {value!r} (its {label} end) makes a car the "
                        f"model refuses: {error}"
                    ) from None

    def describe(self, base: Optional[_vorne.VehicleParams] = None) -> str:
        """One line per parameter: how it is drawn (and the base car's value)."""
        lines = []
        for name, low, high in self.ranges:
            now = f" (car: {get_value(base, name):g})" if base is not None else ""
            lines.append(f"{name}: uniform [{low:g}, {high:g}]{now}")
        for i, name in enumerate(self.gaussian):
            sigma = math.sqrt(sum(v * v for v in self.factor[i]))
            lines.append(
                f"{name}: normal {self.mean[i]:g} +- {sigma:g}, clipped to "
                f"[{self.bounds[i][0]:g}, {self.bounds[i][1]:g}]"
            )
        return "\n".join(lines)


def as_randomisation(value: Union[Randomisation, PathLike, None]) -> Optional[Randomisation]:
    """A ``Randomisation`` from itself, a TOML file, or None."""
    if value is None or isinstance(value, Randomisation):
        return value
    if isinstance(value, (str, os.PathLike)):
        return Randomisation.from_toml(value)
    raise TypeError(
        f"randomise must be a Randomisation, a TOML file or None, got {type(value).__name__}"
    )


def cholesky(matrix: Sequence[Sequence[float]]) -> Tuple[Tuple[float, ...], ...]:
    """The lower-triangular factor L of a symmetric positive semi-definite matrix (L L^T),
    by the textbook loop in a fixed order, so its bits do not depend on a linear-algebra
    library. A zero pivot gives a zero column; a negative one raises ``ValueError``."""
    n = len(matrix)
    factor: List[List[float]] = [[0.0] * (i + 1) for i in range(n)]
    for i in range(n):
        if len(matrix[i]) != n:
            raise ValueError(f"covariance: row {i} has {len(matrix[i])} entries, expected {n}")
        for j in range(i + 1):
            total = float(matrix[i][j])
            for k in range(j):
                total -= factor[i][k] * factor[j][k]
            if i == j:
                if total < -1e-12 * max(1.0, abs(float(matrix[i][i]))):
                    raise ValueError(f"covariance: not positive semi-definite at row {i}")
                factor[i][i] = math.sqrt(max(total, 0.0))
            else:
                factor[i][j] = total / factor[j][j] if factor[j][j] > 0.0 else 0.0
    return tuple(tuple(row) for row in factor)


def _is_real(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)
