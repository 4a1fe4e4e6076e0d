"""``ShootingOptions``: how identification puts logs on the model's grid and cuts them into windows.

Declared once here, with each option's meaning and unit; ``shooting.Problem`` takes the
record, ``identify`` takes it or its fields as keywords, and the ``identify`` command builds one
from its flags. A value that cannot be right is refused when the record is made, naming the
field; what depends on the logs (a column they do not measure) is refused by ``Problem``.
"""

from __future__ import annotations

import dataclasses
import math
import numbers
import types
from dataclasses import dataclass
from typing import Any, Iterable, Mapping, Optional, Sequence

import _vorne

from vorne.arrays import array_to_state, state_to_array


@dataclass(frozen=True)
class ShootingOptions:
    """The grid, the windows and what is compared, for ``identify`` and ``shooting.Problem``.

    The record keeps its own copies: ``measured`` and ``free_start`` become tuples, ``sigma`` a
    read-only mapping and ``initial_state`` a copy, so changing what was passed in changes
    nothing here. ``dataclasses.replace`` checks the new values as the constructor does.
    """

    #: The scheme the model integrates with.
    integrator: _vorne.Integrator = _vorne.Integrator.RK4
    #: The step [s], which the model takes in ``substeps`` steps; the logs are resampled onto
    #: a grid of whole model steps near their own rate. A log's own period works. Positive and
    #: finite.
    dt: float = 0.001
    #: Length of each scored, open-loop window [s]. Positive and finite.
    window: float = 1.0
    #: Run-in before each window [s], in which the measured columns are held to the (smoothed)
    #: log while the states no logger sees settle under the car being tried. Zero or more.
    run_in: float = 0.2
    #: The compared state columns, ``vorne.STATE_FIELDS`` names; None: every column the logs
    #: measure.
    measured: Optional[Sequence[str]] = None
    #: 1-sigma of compared columns, each in its column's unit; it sets their weights. Columns
    #: not named take ``shooting.DEFAULT_SIGMA`` (1 where it has none). Positive and finite.
    sigma: Optional[Mapping[str, float]] = None
    #: Where the trace starts the states the logs do not give; None: a default VehicleState.
    initial_state: Optional[_vorne.VehicleState] = None
    #: Columns whose value at each window's start is fitted too; None: the body velocities and
    #: yaw rate among the compared columns (``shooting.FREE_START``); ``()`` starts every window
    #: from the (smoothed) measured values.
    free_start: Optional[Sequence[str]] = None
    #: Span of the filter applied to what the run-ins are held to [s]; 0 holds them to the raw
    #: samples. Zero or more.
    smoothing: float = 0.15
    #: Model steps per ``dt``, 1 or more; None: as many as keep the model's step within
    #: ``shooting.MAX_MODEL_STEP`` (2 ms).
    substeps: Optional[int] = None

    def __post_init__(self) -> None:
        if not isinstance(self.integrator, _vorne.Integrator):
            raise ValueError(f"integrator must be a vorne.Integrator, got {self.integrator!r}")
        for name, zero_ok in (
            ("dt", False),
            ("window", False),
            ("run_in", True),
            ("smoothing", True),
        ):
            value = getattr(self, name)
            if (
                isinstance(value, bool)
                or not isinstance(value, numbers.Real)
                or not (0.0 <= float(value) < math.inf and (zero_ok or float(value) > 0.0))
            ):
                kind = "zero or more" if zero_ok else "positive"
                raise ValueError(f"{name} must be {kind} and finite [s], got {value!r}")
        substeps = self.substeps
        if substeps is not None and (
            isinstance(substeps, bool) or not isinstance(substeps, numbers.Integral) or substeps < 1
        ):
            raise ValueError(
                f"substeps must be a whole number of steps, 1 or more, got {substeps!r}"
            )
        for name in ("measured", "free_start"):
            names = getattr(self, name)
            if names is not None:
                self._set(name, _column_names(name, names))
        if self.sigma is not None:
            self._set("sigma", _sigma(self.sigma))
        state = self.initial_state
        if state is not None:
            if not isinstance(state, _vorne.VehicleState):
                raise ValueError(f"initial_state must be a vorne.VehicleState, got {state!r:.60}")
            self._set("initial_state", array_to_state(state_to_array(state)))

    def _set(self, name: str, value: Any) -> None:
        # The record's own copy of a value, made while it is being built.
        object.__setattr__(self, name, value)

    def __reduce__(self) -> Any:
        # The read-only sigma mapping cannot be pickled or deep-copied as it is, so the record
        # (and a fit's result, which keeps it) travels as its fields and is built again.
        values = {field.name: getattr(self, field.name) for field in dataclasses.fields(self)}
        if self.sigma is not None:
            values["sigma"] = dict(self.sigma)
        return (_rebuilt, (values,))


def _rebuilt(values: Mapping[str, Any]) -> ShootingOptions:
    return ShootingOptions(**values)


#: The options' names: what ``identify`` accepts as keywords besides ``options=``.
OPTION_NAMES = tuple(field.name for field in dataclasses.fields(ShootingOptions))


def _column_names(field: str, names: Any) -> tuple[str, ...]:
    # A lone string would otherwise be taken letter by letter.
    if isinstance(names, (str, bytes, Mapping)) or not isinstance(names, Iterable):
        raise ValueError(f"{field} must be a list of column names, got {names!r:.60}")
    listed = tuple(names)
    for index, name in enumerate(listed):
        if not isinstance(name, str):
            raise ValueError(f"{field}[{index}] must be a column name, got {name!r:.60}")
    return listed


def _sigma(sigma: Any) -> Mapping[str, float]:
    if not isinstance(sigma, Mapping):
        raise ValueError(f"sigma must be a mapping of column names to numbers, got {sigma!r:.60}")
    values = {}
    for name, value in sigma.items():
        try:
            values[name] = float(value)
        except (TypeError, ValueError):
            values[name] = math.nan
        if not 0.0 < values[name] < math.inf:
            raise ValueError(f"every sigma must be positive and finite, got {dict(sigma)}")
    return types.MappingProxyType(values)


def with_keywords(
    caller: str, options: Optional[ShootingOptions], keywords: Mapping[str, Any]
) -> ShootingOptions:
    """The options a call gave: ``options``, or a record made of ``keywords``, never both.

    A keyword that is no option is refused as Python refuses an unexpected one.
    """
    for name in keywords:
        if name not in OPTION_NAMES:
            raise TypeError(f"{caller}() got an unexpected keyword argument {name!r}")
    if options is None:
        return ShootingOptions(**keywords)
    if not isinstance(options, ShootingOptions):
        raise TypeError(
            f"{caller}() options must be a ShootingOptions, got {type(options).__name__}"
        )
    if keywords:
        raise TypeError(
            f"{caller}() got options= and the option keyword(s) {', '.join(keywords)}: "
            "give the options one way (dataclasses.replace(options, ...) changes some)"
        )
    return options
