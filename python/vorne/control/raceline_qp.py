"""The raceline's quadratic programmes on Clarabel, solved so that an inaccurate answer is
either checked and accepted or refused, never taken on trust.

``solve_qp`` minimises ``x'Px/2 + q'x`` subject to ``A x <= b``. The objective is
scaled to a unit largest diagonal first (the bending operator's entries grow as
the inverse fourth power of the spacing, which on a 4 km track at 0.25 m would
otherwise leave the interior-point steps short of the full tolerance). A status
of ``AlmostSolved`` (Clarabel met only its reduced tolerances) is accepted when
the point breaks no constraint by more than ``FEASIBILITY_TOLERANCE``; anything
else is solved once more with stronger equilibration, regularisation and
iterative refinement, and if that is not good enough either the call raises
``ValueError`` naming the problem, the solver's status and the row most
violated, which the caller turns into a place on the track.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable

import numpy as np
import numpy.typing as npt

from vorne.control.extras import require

FloatArray = npt.NDArray[np.float64]

#: The largest violation of ``A x <= b`` an inexact answer may have, in the rows' units
#: (metres for the offsets, 1/m for curvature): a tenth of a millimetre.
FEASIBILITY_TOLERANCE = 1e-4


@dataclass(frozen=True)
class QPFailure:
    """Why a QP was refused: Clarabel's status and the most violated row (-1 if none)."""

    status: str  #: Clarabel's last status, e.g. ``AlmostSolved`` or ``MaxIterations``
    row: int  #: index into ``A``'s rows of the largest violation, -1 when every row holds
    violation: float  #: that row's ``(A x - b)``, 0 when every row holds


class QPRefused(ValueError):
    """A QP Clarabel did not solve well enough; ``failure`` says how."""

    def __init__(self, message: str, failure: QPFailure) -> None:
        super().__init__(message)
        self.failure = failure


def _settings(clarabel: Any, robust: bool) -> Any:
    settings = clarabel.DefaultSettings()
    settings.verbose = False
    if robust:
        settings.max_iter = 400
        settings.equilibrate_max_iter = 50
        settings.static_regularization_constant = 1e-7
        settings.iterative_refinement_max_iter = 50
        settings.iterative_refinement_reltol = 1e-14
        settings.iterative_refinement_abstol = 1e-14
    return settings


def solve_qp(
    P: Any,
    q: FloatArray,
    A: Any,
    b: FloatArray,
    what: str,
    describe_row: Callable[[int], str] = str,
) -> FloatArray:
    """``argmin x'Px/2 + q'x`` over ``A x <= b`` (``P`` upper-triangular CSC).

    Raises ``QPRefused`` (a ``ValueError``) naming ``what`` and, through
    ``describe_row``, the most violated row when no answer passes the checks."""
    clarabel = require("clarabel", "vorne.raceline")
    sparse = require("scipy.sparse", "vorne.raceline")
    diagonal = np.abs(P.diagonal())
    scale = float(diagonal.max()) if diagonal.size and diagonal.max() > 0 else 1.0
    P_scaled = sparse.csc_matrix(P / scale)
    q_scaled = np.asarray(q, dtype=np.float64) / scale
    A = sparse.csc_matrix(A)
    cones = [clarabel.NonnegativeConeT(A.shape[0])]
    failure = QPFailure("not run", -1, 0.0)
    for robust in (False, True):
        result = clarabel.DefaultSolver(
            P_scaled, q_scaled, A, b, cones, _settings(clarabel, robust)
        ).solve()
        status = str(result.status)
        x = np.asarray(result.x, dtype=np.float64)
        if status == "Solved":
            return x
        if x.size == A.shape[1] and np.isfinite(x).all():
            excess = A @ x - b
            row = int(np.argmax(excess))
            failure = QPFailure(status, row, float(excess[row]))
            if status == "AlmostSolved" and failure.violation <= FEASIBILITY_TOLERANCE:
                return x
        else:
            failure = QPFailure(status, -1, 0.0)
    where = (
        f"; the worst constraint, {describe_row(failure.row)}, is broken by {failure.violation:.3g}"
        if failure.row >= 0 and failure.violation > FEASIBILITY_TOLERANCE
        else ""
    )
    raise QPRefused(f"{what} was not solved: {failure.status}{where}", failure)
