"""What drives each car of a race run: a guarded entrant policy, a submitted record's inputs,
or, when a race is judged again, its own recorded inputs.

Every driver is a Simulation policy. A car that has finished or retired is
*parked*: it is steered straight and braked to a stop (``parked_command``, a
function of its state alone, so a replay can tell a parked car from one that
kept racing). A driver that cannot go on (its policy raised or returned
garbage, its submitted inputs ran out) parks itself and says so in
``stopped``: the input row it parked at and the reason.
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.event.entrants import Policy, command_of

# How hard a parked car brakes: accel_cmd = -_PARK_GAIN * forward speed, within the car's limits.
_PARK_GAIN = 4.0


class StepClock:
    """The input row the simulation is about to take; the race runner sets it before each step."""

    def __init__(self) -> None:
        self.step = 0


def parked_command(state: _vorne.VehicleState, params: _vorne.VehicleParams) -> _vorne.DriveInput:
    """Straight ahead, braking in proportion to the forward speed, so the car stops and stays."""
    accel = min(params.accel_max, max(-params.decel_max, -_PARK_GAIN * state.vel_body.x))
    return _vorne.DriveInput(0.0, accel)


class Driver:
    """A car's policy in a race run (see the module's note)."""

    #: the runner calls ``prepare`` before each step (a driver whose policy runs elsewhere asks
    #: ahead)
    asks_ahead = False

    def __init__(self, params: _vorne.VehicleParams, clock: StepClock) -> None:
        self.params = params
        self.clock = clock
        self.parked = False
        self.stopped: Optional[Tuple[int, str]] = (
            None  #: (input row, reason) where it parked itself
        )

    def park(self) -> None:
        self.parked = True

    def prepare(self, state: _vorne.VehicleState, time: float, seed: int) -> None:
        """The state, time and stream seed the car's policy is about to be called with."""

    def _stop(self, reason: str) -> None:
        self.parked = True
        self.stopped = (self.clock.step, reason)

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        raise NotImplementedError


class PolicyDriver(Driver):
    """An entrant's policy; one that raises or returns anything but a finite command retires the
    car.
    ``policy`` None with a ``reason``: the entrant never got going (it parks from row 0)."""

    def __init__(
        self,
        params: _vorne.VehicleParams,
        clock: StepClock,
        policy: Optional[Policy],
        reason: str = "",
    ) -> None:
        super().__init__(params, clock)
        self.policy = policy
        if policy is None:
            self._stop(reason)

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        if self.parked or self.policy is None:
            return parked_command(state, self.params)
        try:
            result: Any = self.policy(state, time, rng)
            steer, accel = command_of(result)
        except BaseException as error:  # entrant code: anything it raises retires the car
            if isinstance(error, KeyboardInterrupt):
                raise  # Ctrl-C stops the race, as anywhere else
            if isinstance(error, ValueError) and str(error).startswith("returned "):
                self._stop(f"its controller {error} at t = {time:.6g} s")
            else:
                text = f"{type(error).__name__}: {error}"
                self._stop(f"its controller raised {text[:300]} at t = {time:.6g} s")
            return parked_command(state, self.params)
        return _vorne.DriveInput(steer, accel)


class InputsDriver(Driver):
    """A submitted record's inputs, row by row; the car retires where they run out."""

    def __init__(
        self, params: _vorne.VehicleParams, clock: StepClock, inputs: npt.NDArray[np.float64]
    ) -> None:
        super().__init__(params, clock)
        self.rows = [(float(a), float(b)) for a, b in np.asarray(inputs, dtype=np.float64).tolist()]

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        step = self.clock.step
        if not self.parked and step >= len(self.rows):
            self._stop(
                f"the submitted run ends after {len(self.rows)} steps (t = {time:.6g} s), before "
                "the finish"
            )
        if self.parked:
            return parked_command(state, self.params)
        steer, accel = self.rows[step]
        return _vorne.DriveInput(steer, accel)


class ReplayDriver(Driver):
    """A recorded race's inputs for one car, for judging it again. Once the car is parked, every
    recorded input must be the parked command; ``kept_driving`` is the first row that was not."""

    def __init__(
        self, params: _vorne.VehicleParams, clock: StepClock, inputs: npt.NDArray[np.float64]
    ) -> None:
        super().__init__(params, clock)
        self.rows = [(float(a), float(b)) for a, b in np.asarray(inputs, dtype=np.float64).tolist()]
        self.kept_driving: Optional[int] = None

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        step = self.clock.step
        steer, accel = self.rows[step]
        if self.parked and self.kept_driving is None:
            parked = parked_command(state, self.params)
            if (parked.steer_cmd, parked.accel_cmd) != (steer, accel):
                self.kept_driving = step
        return _vorne.DriveInput(steer, accel)
