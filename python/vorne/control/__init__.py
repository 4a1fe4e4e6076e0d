"""Controls: the model as an optimiser sees it, a raceline, and controllers that lap a track.

One car file drives the simulator, the optimiser's model and the controller:

- ``linearize`` / ``Linearizer``: discrete-time Jacobians of a tier's step,
  natively and batched, over the tier's integrated state
  (``linear_state_fields``), with ``state_to_linear`` and ``linear_to_state``.
- ``casadi_model``: the same step as CasADi Functions (the twin), exact or
  smoothed for optimisers.
- ``raceline``: a minimum-curvature line inside the track less a margin, its
  speed profile and lap time; ``Raceline.to_csv`` / ``load_raceline``.
- Controllers, each a Simulation policy ``controller(state, time, rng) ->
  DriveInput`` built from a track and a car: ``RacelinePursuit`` (the race
  layer's ``PurePursuit`` on the raceline), ``Stanley``, ``LQR``, ``LTVMPC``
  and ``NMPC``; ``drive_laps`` races one and reports its laps and counts,
  ``env_action`` drives an environment with one, and ``ControllerInfo`` puts
  its counts (failed solves, stalls, excursions) into the environment's info.

The linearisation and the path trackers need numpy only; the twin, the
raceline's QP, the LQR's gains and the MPCs need the ``control`` extra
(CasADi, OSQP, Clarabel, SciPy), and say so in one line when it is missing.
"""

from vorne.control.env_action import env_action, to_action
from vorne.control.evaluation import LapReport, drive_laps
from vorne.control.extras import MissingExtra
from vorne.control.follower import RacelineFollower
from vorne.control.limits import CarLimits
from vorne.control.linearize import (
    INPUT_FIELDS,
    Linearization,
    Linearizer,
    linear_state_fields,
    linear_to_state,
    linearize,
    state_to_linear,
    wheel_speeds_of,
)
from vorne.control.lqr import LQR
from vorne.control.ltv_mpc import LTVMPC
from vorne.control.nmpc import NMPC
from vorne.control.pure_pursuit import RacelinePursuit
from vorne.control.raceline import (
    Raceline,
    default_margin,
    load_raceline,
    raceline,
    steering_curvature,
)
from vorne.control.reference import Reference
from vorne.control.stanley import Stanley
from vorne.control.twin import TwinModel, casadi_model
from vorne.race.controllers import PurePursuit


def __getattr__(name: str) -> object:
    # The environment wrapper needs Gymnasium, which the rest of the package does not.
    if name == "ControllerInfo":
        from vorne.control.env_info import ControllerInfo

        return ControllerInfo
    raise AttributeError(f"module 'vorne.control' has no attribute {name!r}")


#: The controllers of the lap-time table, by the name they report.
CONTROLLERS = {
    "pure_pursuit": RacelinePursuit,
    "stanley": Stanley,
    "lqr": LQR,
    "ltv_mpc": LTVMPC,
    "nmpc": NMPC,
}

__all__ = [
    "CONTROLLERS",
    "CarLimits",
    "INPUT_FIELDS",
    "LQR",
    "LTVMPC",
    "LapReport",
    "Linearization",
    "Linearizer",
    "MissingExtra",
    "NMPC",
    "PurePursuit",
    "Raceline",
    "RacelineFollower",
    "RacelinePursuit",
    "Reference",
    "Stanley",
    "TwinModel",
    "casadi_model",
    "default_margin",
    "drive_laps",
    "env_action",
    "linear_state_fields",
    "linear_to_state",
    "linearize",
    "load_raceline",
    "raceline",
    "state_to_linear",
    "steering_curvature",
    "to_action",
    "wheel_speeds_of",
]
