"""Batched stepping: many cars of one tier and integrator advanced per call.

Each car is advanced by the same native step as ``VehicleModel.step``, on its
own row of one contiguous state array, so every row is bit for bit what that
car's single-car model gives, whatever the car count or the thread count.
"""

from __future__ import annotations

import copy
import operator
from typing import Any, Dict, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from vorne import _vorne_batch
from _vorne import Integrator, Tier, VehicleParams

__all__ = ["Batch", "DIAGNOSTICS_DTYPE"]

#: Doubles per car in ``Batch.states``: the ``VehicleState`` record in its
#: declared field order (pos.x, pos.y, pos.z, yaw, pitch, roll, vel_body.x, ...).
STATE_WIDTH: int = _vorne_batch.STATE_WIDTH

FloatArray = npt.NDArray[np.float64]

#: A numpy record type laid out as the native ``StepDiagnostics``: one record a
#: car, fields named as ``vorne.StepDiagnostics``' (``alpha``, ``fz``, ``ax``,
#: ``ay``, ``steer_saturated``, ...). ``Batch.step(..., diagnostics=d)`` writes
#: into a (count,) array of it without copying.
DIAGNOSTICS_DTYPE: np.dtype = np.dtype(
    {
        "names": [name for name, _, _ in _vorne_batch.diagnostics_fields()],
        "formats": [fmt for _, fmt, _ in _vorne_batch.diagnostics_fields()],
        "offsets": [offset for _, _, offset in _vorne_batch.diagnostics_fields()],
        "itemsize": _vorne_batch.DIAGNOSTICS_SIZE,
    }
)


#: The maths backends a batch can step with in this build: "libm" (the C maths
#: library, the default) and, where the build found SLEEF, "portable".
MATHS: tuple[str, ...] = tuple(_vorne_batch.maths())


def _maths_name(math: object) -> str:
    if not isinstance(math, str) or math not in MATHS:
        raise ValueError(f"math must be one of {', '.join(MATHS)}, got {math!r}")
    return math


def _copied(params: VehicleParams) -> VehicleParams:
    # Kept for copying the batch; the caller's object may change afterwards.
    return copy.copy(params)


def _index(value: object, what: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, got bool")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be an int, got {type(value).__name__}") from None


class Batch:
    """N cars of one tier and integrator, stepped together.

    ``params`` is one ``VehicleParams`` shared by all cars (then ``count`` is
    required) or a sequence of them, one per car (``count``, when given, must
    match its length). Each set is validated as ``VehicleModel.create`` does and
    refused with its reason and, for a sequence, the car's index
    (``ValueError: params[3]: ...``).

    ``threads`` > 1 splits the cars into contiguous runs stepped by a pool of
    threads the batch owns; the results are bit for bit those of one thread.
    The interpreter lock is released while the cars are stepped, and Ctrl-C
    stops a long call between steps with ``KeyboardInterrupt``, every car at the
    same completed step. A batch steps one call at a time.

    ``copy.copy`` and ``copy.deepcopy`` give a new, independent batch: the same
    tier, integrator, thread count and parameter sets, and a copy of the
    states, which then move apart. (Pickling is refused: the native batch is
    not plain data.) A batch that was stepping in another thread when the
    process forked can be stepped in the child; its states there are as the
    fork found them, possibly part way through that call, so set them before
    relying on them.

    ``math`` is the maths backend the cars step with: ``"libm"``, the C maths
    library (the default, whose bits follow the library and the processor),
    or ``"portable"``, SLEEF's deterministic functions, the same bits on every
    IEEE-754 machine (``MATHS`` lists what this build has). Either way every
    car gets the bits its backend's single-car model gives it.
    """

    __slots__ = ("_native", "_states", "_shared")

    def __init__(
        self,
        tier: Tier,
        params: Union[VehicleParams, Sequence[VehicleParams]],
        count: Optional[int] = None,
        integrator: Integrator = Integrator.RK4,
        threads: int = 1,
        math: str = "libm",
    ) -> None:
        math = _maths_name(math)
        if not isinstance(tier, Tier):
            raise TypeError(f"tier must be a vorne.Tier, got {type(tier).__name__}")
        if not isinstance(integrator, Integrator):
            raise TypeError(
                f"integrator must be a vorne.Integrator, got {type(integrator).__name__}"
            )
        threads = _index(threads, "threads")
        if isinstance(params, VehicleParams):
            if count is None:
                raise TypeError("count is required when params is one VehicleParams")
            count = _index(count, "count")
            if count < 0:
                raise ValueError(f"count must be zero or more, got {count}")
            self._native = _vorne_batch.NativeBatch.shared(
                tier, params, count, integrator, threads, math
            )
            self._shared: Optional[VehicleParams] = _copied(params)
        else:
            if isinstance(params, (str, bytes)) or not isinstance(params, Sequence):
                raise TypeError(
                    "params must be a VehicleParams or a sequence of them, got "
                    f"{type(params).__name__}"
                )
            per_car = list(params)
            for i, p in enumerate(per_car):
                if not isinstance(p, VehicleParams):
                    raise TypeError(f"params[{i}] must be a VehicleParams, got {type(p).__name__}")
            if count is not None and _index(count, "count") != len(per_car):
                raise ValueError(f"count {count} does not match the {len(per_car)} parameter sets")
            self._native = _vorne_batch.NativeBatch.per_car(
                tier, per_car, integrator, threads, math
            )
            self._shared = None
        self._states: FloatArray = self._native.states_view()

    def __copy__(self) -> "Batch":
        """A new batch of the same cars with a copy of the states (see the class notes)."""
        if self._shared is not None:
            twin = Batch(
                self.tier, self._shared, self.count, self.integrator, self.threads, self.math
            )
        else:
            twin = Batch(
                self.tier,
                [self.params(i) for i in range(self.count)],
                None,
                self.integrator,
                self.threads,
                self.math,
            )
        np.copyto(twin._states, self._states)
        return twin

    def __deepcopy__(self, memo: Dict[int, Any]) -> "Batch":
        return self.__copy__()

    def __reduce__(self) -> Any:
        raise TypeError(
            "a Batch cannot be pickled; build one where it is needed, "
            "or send its states (Batch.states) and parameter sets"
        )

    @property
    def states(self) -> FloatArray:
        """The cars' states: a writable (count, 28) float64 array viewing the
        native states without copying, one row per car, columns in
        ``vorne.STATE_FIELDS`` order. Every car starts at a default
        ``VehicleState``. Assigning to ``batch.states`` copies into it."""
        return self._states

    @states.setter
    def states(self, value: npt.ArrayLike) -> None:
        values = np.asarray(value, dtype=np.float64)
        if values.shape != self._states.shape:
            raise ValueError(f"states must have shape {self._states.shape}, got {values.shape}")
        np.copyto(self._states, values)

    @property
    def count(self) -> int:
        """Number of cars."""
        return int(self._native.count)

    @property
    def tier(self) -> Tier:
        return self._native.tier

    @property
    def integrator(self) -> Integrator:
        return self._native.integrator

    @property
    def threads(self) -> int:
        """Threads the cars are split across (the calling thread included)."""
        return int(self._native.threads)

    @property
    def math(self) -> str:
        """The maths backend the cars step with: "libm" or "portable"."""
        return str(self._native.math)

    @property
    def shares_params(self) -> bool:
        """Whether every car uses one parameter set."""
        return bool(self._native.shares_params)

    def params(self, car: int) -> VehicleParams:
        """A copy of car ``car``'s parameter set."""
        return self._native.params(_index(car, "car"))

    def __len__(self) -> int:
        return self.count

    def __repr__(self) -> str:
        # The default backend is left out, as it always was.
        math = "" if self.math == "libm" else f", math={self.math}"
        return (
            f"Batch(tier={self.tier.name}, count={self.count}, "
            f"integrator={self.integrator.name}, threads={self.threads}{math})"
        )

    def step(
        self,
        inputs: FloatArray,
        dt: float,
        steps: int = 1,
        diagnostics: Optional[npt.NDArray[np.void]] = None,
    ) -> None:
        """Advance every car ``steps`` times by ``dt`` [s], car i with row i of
        ``inputs``, a C-contiguous (count, 2) float64 array of ``steer_cmd``
        [rad] and ``accel_cmd`` [m/s^2] held over all the steps.

        ``diagnostics``, a (count,) array of ``DIAGNOSTICS_DTYPE``
        (``new_diagnostics()`` makes one), receives each car's
        ``StepDiagnostics`` of the last step; the states come out the same bits
        with or without it.

        ``dt`` must be positive and finite, ``steps`` zero or more; wrong
        shapes, dtypes and layouts raise before anything moves."""
        self._native.step(inputs, dt, steps, diagnostics)

    def new_diagnostics(self) -> npt.NDArray[np.void]:
        """A zeroed (count,) array of ``DIAGNOSTICS_DTYPE`` for ``step``."""
        return np.zeros(self.count, dtype=DIAGNOSTICS_DTYPE)

    def set_params(self, car: int, params: VehicleParams) -> None:
        """Give car ``car`` a new parameter set, validated as ``VehicleModel.create`` does;
        its state stays as it is. Only a batch built with a set per car can; a refused
        set raises ``ValueError`` with the reason and changes nothing."""
        if not isinstance(params, VehicleParams):
            raise TypeError(f"params must be a VehicleParams, got {type(params).__name__}")
        self._native.set_params(_index(car, "car"), params)

    def rollout(self, inputs: FloatArray, dt: float) -> FloatArray:
        """Open loop: ``inputs`` is a C-contiguous (T, count, 2) float64 array,
        row t driving step t. Returns a new (T + 1, count, 28) array: the
        states before the first step, then after each step. The batch's
        states end at the last of them."""
        return self._native.rollout(inputs, dt)
