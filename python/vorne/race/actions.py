"""From an agent's action to the car's commands: shape checks, scaling, no reversing, delay.

Normalized actions ``(a0, a1)`` lie in [-1, 1]: ``steer_cmd = a0 * steer_max``
and ``accel_cmd = a1 * accel_max`` for both signs (``accel_mapping =
"symmetric"``, the default: the zero action commands no acceleration and a
uniformly random ``a1`` averages none), or ``a1 * decel_max`` below zero
(``"split"``). Unnormalized actions are the commands themselves, in
``[-steer_max, steer_max] x [-decel_max, accel_max]``. Out-of-range
actions are clipped to the action space; a NaN or infinite action is refused
with ``ValueError`` naming the environment (or agent), before any car moves.

Without ``reverse`` (the default) a braking command never drives a car
backwards: ``accel_cmd`` is held at or above ``-vx / dt`` while the car rolls
forwards, and at zero once it stands or rolls back, so braking ends at
standstill and a random policy can only explore forwards.

A delay of ``k`` steps hands the car, at each step, the commands chosen ``k``
steps earlier (zero commands until then); every environment keeps its own
queue, emptied at its reset.
"""

from __future__ import annotations

from collections import deque
from typing import Deque, Tuple

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]


def action_bounds(
    steer_max: float, accel_max: float, decel_max: float, normalized: bool, accel_mapping: str
) -> Tuple[FloatArray, FloatArray]:
    """Low and high of one agent's action space."""
    if normalized:
        return np.array([-1.0, -1.0]), np.array([1.0, 1.0])
    return np.array([-steer_max, -decel_max]), np.array([steer_max, accel_max])


def checked_actions(
    actions: object, rows: int, *, what: str = "actions", single: bool = False
) -> FloatArray:
    """``actions`` as a float64 (rows, 2) array, or ``ValueError`` naming the expected shape
    (``(2,)`` for a single environment, ``(rows, 2)`` otherwise) and any non-finite row."""
    expected = "(2,)" if single else f"({rows}, 2)"
    try:
        array = np.asarray(actions)
    except (TypeError, ValueError) as error:
        raise ValueError(
            f"{what} must be an array of shape {expected}, got {type(actions).__name__} ({error})"
        ) from None
    if array.dtype == np.bool_ or not (
        np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)
    ):
        raise ValueError(f"{what} must be numbers of shape {expected}, got dtype {array.dtype}")
    shape = (2,) if single else (rows, 2)
    if array.shape != shape:
        hint = ""
        if not single and array.shape == (2, rows):
            hint = " (transposed? one row per environment)"
        elif array.ndim == 1 and array.size == 2 * rows:
            hint = " (flat? one row of two per environment)"
        raise ValueError(f"{what} must have shape {expected}, got {array.shape}{hint}")
    values: FloatArray = np.asarray(array, dtype=np.float64).reshape(rows, 2)
    if not np.isfinite(values).all():
        bad = np.flatnonzero(~np.isfinite(values).all(axis=1))
        where = (
            ""
            if single
            else f" in row{'s' if len(bad) > 1 else ''} {', '.join(map(str, bad[:8].tolist()))}"
        )
        raise ValueError(
            f"{what} must be finite: got {values[bad[0]].tolist()}{where}; nothing was stepped"
        )
    return values


class ActionMap:
    """Turns checked (n, 2) actions into (n, 2) commands for cars whose limits are
    ``steer_max``, ``accel_max`` and ``decel_max`` (per car; ``set_limits`` changes one car's)."""

    def __init__(
        self,
        steer_max: FloatArray,
        accel_max: FloatArray,
        decel_max: FloatArray,
        *,
        normalized: bool,
        accel_mapping: str,
        reverse: bool,
        dt: float,
    ) -> None:
        n = len(steer_max)
        self.normalized = normalized
        self.split = accel_mapping == "split"
        self.reverse = reverse
        self.dt = float(dt)
        # Per car: the factors of a non-negative and of a negative action.
        self._ahead = np.empty((n, 2))
        self._back = np.empty((n, 2))
        for k in range(n):
            self.set_limits(k, float(steer_max[k]), float(accel_max[k]), float(decel_max[k]))
        self.low, self.high = action_bounds(
            float(steer_max[0]), float(accel_max[0]), float(decel_max[0]), normalized, accel_mapping
        )

    def set_limits(self, car: int, steer_max: float, accel_max: float, decel_max: float) -> None:
        self._ahead[car] = (steer_max, accel_max)
        self._back[car] = (steer_max, decel_max if self.split else accel_max)

    def scale(self, actions: FloatArray) -> FloatArray:
        """Commands (n, 2) ``(steer_cmd, accel_cmd)`` of checked ``actions``, clipped to the
        action space first."""
        a: FloatArray = np.clip(actions, self.low, self.high)
        if not self.normalized:
            return a
        if not self.split:
            return np.multiply(a, self._ahead, out=a)
        out: FloatArray = np.where(a >= 0.0, a * self._ahead, a * self._back)
        return out

    def limit(self, commands: FloatArray, vx: FloatArray) -> None:
        """Without ``reverse``, raise in place every braking command that would take a car
        of forward speed ``vx`` below standstill within the step."""
        if not self.reverse:
            floor = np.maximum(vx, 0.0)
            np.divide(floor, -self.dt, out=floor)
            np.maximum(commands[:, 1], floor, out=commands[:, 1])

    def actions_for(self, car: int, steer_cmd: float, accel_cmd: float) -> FloatArray:
        """The action (2,) that car ``car`` turns into these commands, as near as the action
        space allows: the inverse of ``scale``, for driving an environment with a controller."""
        command = np.array([steer_cmd, accel_cmd], dtype=np.float64)
        if self.normalized:
            factors = self._ahead[car] if accel_cmd >= 0.0 else self._back[car]
            command = command / factors
        out: FloatArray = np.clip(command, self.low, self.high)
        return out

    def commands(self, actions: FloatArray, vx: FloatArray) -> FloatArray:
        """``scale`` then ``limit``: the commands cars of speed ``vx`` get for ``actions``."""
        out = self.scale(actions)
        self.limit(out, vx)
        return out


class DelayLine:
    """Per-environment queues of ``delay`` steps of rows of ``width`` numbers.

    The queue holds what was pushed since it began, up to ``delay`` steps, so a
    long delay costs memory only as the steps are run; until a row has seen
    ``delay`` pushes since its ``fill``, it reads the filled values.
    """

    def __init__(self, rows: int, width: int, delay: int) -> None:
        self.delay = int(delay)
        self._queue: Deque[FloatArray] = deque()
        self._start = np.zeros(
            (rows, width)
        )  # what each row reads until it has waited out the delay
        self._waited = np.zeros(
            rows, dtype=np.int64
        )  # pushes since each row's fill, held at ``delay``
        self._settling = True  # some row may still be waiting out the delay

    def push(self, values: FloatArray) -> FloatArray:
        """Put this step's rows in; returns the rows of ``delay`` steps ago."""
        if self.delay == 0:
            return values
        self._queue.append(np.array(values, dtype=np.float64))
        out = self._queue.popleft() if len(self._queue) > self.delay else self._start.copy()
        if self._settling:
            young = self._waited < self.delay
            if young.any():
                out[young] = self._start[young]
                self._waited[young] += 1
            else:
                self._settling = False
        return out

    def fill(self, rows: npt.NDArray[np.intp], values: FloatArray) -> None:
        """Every queued entry of ``rows`` becomes ``values`` (one row each)."""
        if self.delay:
            self._start[rows] = values
            self._waited[rows] = 0
            self._settling = True
