"""Discrete-time Jacobians of a tier's step, computed natively and batched.

``linearize(tier, params, integrator, dt, x, u)`` gives ``A = dF/dx`` and
``B = dF/du`` of ``x_next = F(x, u)``, one step (or ``steps`` steps with the
input held) of the tier, over the tier's own integrated state
(``linear_state_fields(tier)``) and the input ``(steer_cmd, accel_cmd)``.
Arrays in, arrays out: ``x`` of shape (N, n) or (n,), ``u`` (N, 2) or (2,);
``A`` comes back (N, n, n), ``B`` (N, n, 2) and ``x_next`` (N, n), without the
leading axis for a single point.

The entries are central differences of the native step with a step of their
own (``cbrt(eps) * max(|value|, 1)``), the pose handled exactly (positions
never enter a force and the heading only turns the position rates); a point
costs ``2 (n + 2 - 3) + 1`` native steps. L2's ESC reads the wheel speeds the
previous step reported: they are held at ``wheel_speeds`` (free rolling when
not given).
"""

from __future__ import annotations

from typing import NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne

from vorne import _vorne_control
from vorne.maths import check_math

FloatArray = npt.NDArray[np.float64]
ArrayLike = npt.ArrayLike

#: The input vector's entries, in order.
INPUT_FIELDS: Tuple[str, str] = ("steer_cmd", "accel_cmd")


def linear_state_fields(tier: _vorne.Tier) -> Tuple[str, ...]:
    """Names of the tier's integrated state in its own order, spelled as ``vorne.STATE_FIELDS``
    spells the field each maps to (``"speed"`` is L0's signed planar speed)."""
    return tuple(_vorne_control.linear_state_fields(tier))


def state_to_linear(state: _vorne.VehicleState, tier: _vorne.Tier) -> FloatArray:
    """The tier's integrated state of ``state``, shape (n,)."""
    if not isinstance(state, _vorne.VehicleState):
        raise TypeError(f"state must be a VehicleState, got {type(state).__name__}")
    return np.asarray(_vorne_control.to_linear(tier, state), dtype=np.float64)


def linear_to_state(
    x: ArrayLike, tier: _vorne.Tier, base: Optional[_vorne.VehicleState] = None
) -> _vorne.VehicleState:
    """A copy of ``base`` (a default state when not given) with the tier's integrated state set
    from ``x``; every other field is kept, so the next step of the tier reads exactly ``x``."""
    n = len(linear_state_fields(tier))
    array = _float_array(x, "x", (n,))
    return _vorne_control.from_linear(
        tier, array, base if base is not None else _vorne.VehicleState()
    )


def wheel_speeds_of(state: _vorne.VehicleState) -> FloatArray:
    """The wheel speeds a state holds (what L2's next step reads), shape (4,)."""
    return np.array([state.omega_w[i] for i in range(4)], dtype=np.float64)


class Linearization(NamedTuple):
    """Jacobians of ``x_next = F(x, u)`` at one or many points."""

    A: FloatArray  #: dF/dx, (N, n, n) or (n, n)
    B: FloatArray  #: dF/du, (N, n, 2) or (n, 2)
    x_next: FloatArray  #: F(x, u), the native step's result; the heading continued across +-pi


class Linearizer:
    """A tier, parameter set, integrator and step, ready to linearise many times (an MPC's
    model). ``steps`` steps of ``dt`` with the input held make one step of ``F``; ``threads``
    workers split large batches (the results do not depend on it); ``math`` is the maths
    backend the steps take, ``"libm"`` or ``"portable"`` (``vorne.maths``)."""

    def __init__(
        self,
        tier: _vorne.Tier,
        params: _vorne.VehicleParams,
        integrator: _vorne.Integrator = _vorne.Integrator.RK4,
        dt: float = 0.01,
        *,
        steps: int = 1,
        threads: int = 1,
        math: str = "libm",
    ) -> None:
        self.math = check_math(math)
        self.tier = tier
        self.params = params
        self.integrator = integrator
        self.dt = float(dt)
        self.steps = int(steps)
        self.fields = linear_state_fields(tier)
        self._native = _vorne_control.NativeLinearizer(
            tier, params, integrator, self.dt, self.steps, int(threads), self.math
        )

    @property
    def state_size(self) -> int:
        return len(self.fields)

    @property
    def steps_per_point(self) -> int:
        """Native steps one point costs."""
        return int(self._native.steps_per_point)

    def __call__(
        self, x: ArrayLike, u: ArrayLike, wheel_speeds: Optional[ArrayLike] = None
    ) -> Linearization:
        """The Jacobians at ``x`` (N, n) or (n,) and ``u`` (N, 2) or (2,); ``wheel_speeds``
        (N, 4) or (4,) for L2 (free rolling when None; ignored below L2)."""
        n = self.state_size
        x_arr = np.asarray(x)
        single = x_arr.ndim == 1
        count = 1 if single else (x_arr.shape[0] if x_arr.ndim == 2 else -1)
        if count < 0:
            raise ValueError(f"x must have shape (N, {n}) or ({n},), got {x_arr.shape}")
        x2 = _float_array(x, "x", (n,) if single else (count, n)).reshape(count, n)
        u2 = _float_array(u, "u", (2,) if single else (count, 2)).reshape(count, 2)
        w2 = None
        if wheel_speeds is not None and self.tier == _vorne.Tier.L2_DoubleTrack:
            w2 = _float_array(wheel_speeds, "wheel_speeds", (4,) if single else (count, 4)).reshape(
                count, 4
            )
        a, b, x_next = self._native.linearize(x2, u2, w2)
        if single:
            return Linearization(a[0], b[0], x_next[0])
        return Linearization(a, b, x_next)

    def at_states(
        self,
        states: Union[_vorne.VehicleState, Sequence[_vorne.VehicleState]],
        inputs: Union[_vorne.DriveInput, Sequence[_vorne.DriveInput]],
    ) -> Linearization:
        """The Jacobians at VehicleStates and DriveInputs (one each, or equal sequences); L2's
        wheel speeds come from the states."""
        single = isinstance(states, _vorne.VehicleState)
        state_list = [states] if isinstance(states, _vorne.VehicleState) else list(states)
        input_list = [inputs] if isinstance(inputs, _vorne.DriveInput) else list(inputs)
        if len(state_list) != len(input_list):
            raise ValueError(
                f"states and inputs differ in number: {len(state_list)} and {len(input_list)}"
            )
        x = np.array([state_to_linear(s, self.tier) for s in state_list]).reshape(
            len(state_list), self.state_size
        )
        u = np.array([(i.steer_cmd, i.accel_cmd) for i in input_list], dtype=np.float64).reshape(
            len(input_list), 2
        )
        w = np.array([wheel_speeds_of(s) for s in state_list]).reshape(len(state_list), 4)
        result = self(x, u, w)
        if single:
            return Linearization(result.A[0], result.B[0], result.x_next[0])
        return result


def linearize(
    tier: _vorne.Tier,
    params: _vorne.VehicleParams,
    integrator: _vorne.Integrator,
    dt: float,
    x: ArrayLike,
    u: ArrayLike,
    *,
    wheel_speeds: Optional[ArrayLike] = None,
    steps: int = 1,
    threads: int = 1,
    math: str = "libm",
) -> Linearization:
    """Discrete-time Jacobians ``(A, B, x_next)`` of ``steps`` steps of ``dt`` at the points
    ``x``, ``u`` (see the module's note) in maths backend ``math``. A point that is not
    finite is refused by name."""
    return Linearizer(tier, params, integrator, dt, steps=steps, threads=threads, math=math)(
        x, u, wheel_speeds
    )


def _float_array(values: ArrayLike, what: str, shape: Tuple[int, ...]) -> FloatArray:
    """``values`` as a C-contiguous float64 array of ``shape``; anything else is refused by name."""
    array = np.asarray(values)
    if array.dtype.kind not in "fiu" or array.dtype == np.bool_:
        raise TypeError(f"{what} must hold real numbers (float64), got dtype {array.dtype}")
    if array.shape != shape:
        raise ValueError(f"{what} must have shape {shape}, got {array.shape}")
    return np.ascontiguousarray(array, dtype=np.float64)
