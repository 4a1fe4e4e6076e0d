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
  DriveInput`` built from a track and a car: ``PurePursuit`` (and
  ``pure_pursuit`` on the raceline), ``Stanley``, ``LQR``, ``LTVMPC``, ``NMPC``.

The linearisation, the raceline geometry and the path trackers need numpy
only; the twin, the QP and the MPCs need the ``control`` extra (CasADi,
OSQP, SciPy), and say so in one line when it is missing.
"""

from vorne.control.extras import MissingExtra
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
from vorne.control.twin import TwinModel, casadi_model
from vorne.race.controllers import PurePursuit

__all__ = [
    "INPUT_FIELDS",
    "Linearization",
    "Linearizer",
    "MissingExtra",
    "PurePursuit",
    "TwinModel",
    "casadi_model",
    "linear_state_fields",
    "linear_to_state",
    "linearize",
    "state_to_linear",
    "wheel_speeds_of",
]
