"""The raceline's geometry: offsets along the centreline's normals that minimise the line's
bending, within the widths, within a curvature bound, and never folding.

The line is ``P_i = c_i + alpha_i n_i``: each sample ``c_i`` of the centreline
may move along its own normal ``n_i`` by ``alpha_i`` within ``[lo_i, hi_i]``.
The normals stay those of the centreline throughout, so the line is a function
of the centreline's arc length and cannot cut across to another part of the
track. Where a corner is tighter than the half-width the normals cross before
they reach the inside edge; there a linear constraint keeps every step
``P_i -> P_i+1`` advancing along the centreline's step by at least
``PROGRESS_SHARE`` of it, so the line never turns back on itself.

The objective is the bending energy ``sum kappa_i^2 l_i`` (``kappa_i`` the
curvature through ``P_i`` and its neighbours, ``l_i`` the line's length at
``P_i``), whose minimum takes a constant-radius corner on its outside, plus
``length_weight`` times the length, which pulls the line shorter (the caller
tries a few weights and keeps the fastest line). It is minimised by sequential quadratic
programming: at each
iterate the curvature and the lengths are linearised in the offsets
(Gauss-Newton: the Hessian is that of the linearised squares), the bound
``|kappa_i| <= curvature_bound`` is imposed on the linearised curvature with an
elastic slack priced at ``BOUND_PRICE`` (so a QP always has a solution, even
where the start breaks the bound by far), and the step is held to a trust
region that shrinks when a step does not lower the merit (energy plus the
priced excess of curvature over the bound) and grows when it does.
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt

from vorne.control.extras import require
from vorne.control.raceline_qp import solve_qp

FloatArray = npt.NDArray[np.float64]

#: Every step of the line keeps at least this share of its centreline step's length along
#: that step: the line advances with the centreline and cannot fold back where edges fold.
PROGRESS_SHARE = 0.25
#: Price of curvature beyond the bound, per 1/m of excess and metre of line, against the
#: bending energy (about 2 pi over a typical radius for a whole lap): large enough that a
#: line inside the bound always wins where one exists.
BOUND_PRICE = 100.0
#: Iterations at most; the offsets usually settle to 1 mm in 2 to 10 QPs.
MAX_ITERATIONS = 40
#: The iteration ends when no offset moves by more than this [m].
STEP_TOLERANCE = 1e-3
#: ... or when a step lowers the merit by less than this share of it.
MERIT_TOLERANCE = 1e-5
#: The finite-difference step for the curvature's and length's derivatives [m].
DIFFERENCE_STEP = 1e-6


def line_points(
    cx: FloatArray, cy: FloatArray, nx: FloatArray, ny: FloatArray, alpha: FloatArray
) -> Tuple[FloatArray, FloatArray]:
    """The points of the line at offsets ``alpha``."""
    return cx + alpha * nx, cy + alpha * ny


def curvature_and_length(x: FloatArray, y: FloatArray) -> Tuple[FloatArray, FloatArray]:
    """The closed line's curvature at each point (through it and its neighbours: twice the
    signed triangle area over the product of the sides) and its length there (half of
    each adjoining step)."""
    ax_, ay_ = x - np.roll(x, 1), y - np.roll(y, 1)
    bx_, by_ = np.roll(x, -1) - x, np.roll(y, -1) - y
    back, ahead = np.hypot(ax_, ay_), np.hypot(bx_, by_)
    cross = ax_ * by_ - ay_ * bx_
    kappa: FloatArray = 2.0 * cross / (back * ahead * np.hypot(ax_ + bx_, ay_ + by_))
    length: FloatArray = 0.5 * (back + ahead)
    return kappa, length


_Bands = Tuple[FloatArray, FloatArray, FloatArray]


def _colour_classes(n: int) -> npt.NDArray[np.intp]:
    """A class per point such that no two points of a class are within two steps of each
    other around the loop: offsets of one class can be perturbed at once, each point's
    curvature feeling at most one of them."""
    whole = n - n % 3
    classes = np.arange(n) % 3
    classes[whole:] = 3 + np.arange(n - whole)
    return classes


def _jacobians(
    cx: FloatArray, cy: FloatArray, nx: FloatArray, ny: FloatArray, alpha: FloatArray
) -> Tuple[_Bands, _Bands]:
    """The derivatives of curvature and length at each point by its own offset and its two
    neighbours', as three diagonals (below, on, above; cyclic), by central differences."""
    n = len(alpha)
    classes = _colour_classes(n)
    dk = np.zeros((3, n))
    dl = np.zeros((3, n))
    for c in range(int(classes.max()) + 1):
        member = (classes == c).astype(np.float64) * DIFFERENCE_STEP
        k_up, l_up = curvature_and_length(*line_points(cx, cy, nx, ny, alpha + member))
        k_dn, l_dn = curvature_and_length(*line_points(cx, cy, nx, ny, alpha - member))
        gk = (k_up - k_dn) / (2.0 * DIFFERENCE_STEP)
        gl = (l_up - l_dn) / (2.0 * DIFFERENCE_STEP)
        moved = classes == c
        # Point i's derivative by offset j: j = i - 1 (below), i (on), i + 1 (above).
        for band, shift in ((0, 1), (1, 0), (2, -1)):
            hit = np.roll(moved, shift)
            dk[band, hit] = gk[hit]
            dl[band, hit] = gl[hit]
    return (dk[0], dk[1], dk[2]), (dl[0], dl[1], dl[2])


def _cyclic(diagonals: _Bands) -> Any:
    sparse = require("scipy.sparse", "vorne.raceline")
    below, on, above = diagonals
    n = len(on)
    rows = np.concatenate([np.arange(n)] * 3)
    cols = np.concatenate([(np.arange(n) - 1) % n, np.arange(n), (np.arange(n) + 1) % n])
    return sparse.csc_matrix((np.concatenate([below, on, above]), (rows, cols)), shape=(n, n))


def _merit(kappa: FloatArray, length: FloatArray, bound: float, length_weight: float) -> float:
    excess = np.maximum(np.abs(kappa) - bound, 0.0)
    return float(
        np.sum((kappa * kappa + length_weight) * length) + BOUND_PRICE * np.sum(excess * length)
    )


def minimum_curvature_offsets(
    name: str,
    cx: FloatArray,
    cy: FloatArray,
    nx: FloatArray,
    ny: FloatArray,
    lo: FloatArray,
    hi: FloatArray,
    places: FloatArray,
    curvature_bound: float,
    length_weight: float = 0.0,
    start: Optional[FloatArray] = None,
) -> FloatArray:
    """The offsets of the line of least bending energy plus ``length_weight`` times its
    length (see the module's note), from ``start`` (the centreline, ``alpha = 0``, when
    None). ``places`` are the points' arc lengths on the track, for the messages; a QP the
    solver cannot answer raises ``ValueError`` naming the place."""
    sparse = require("scipy.sparse", "vorne.raceline")
    n = len(cx)
    # Progress along step i (point i to i + 1) is |c'| + alpha[i+1] n[i+1].t - alpha[i] n[i].t.
    step_x, step_y = np.roll(cx, -1) - cx, np.roll(cy, -1) - cy
    step = np.hypot(step_x, step_y)
    tx, ty = step_x / step, step_y / step
    here = nx * tx + ny * ty
    ahead = np.roll(nx, -1) * tx + np.roll(ny, -1) * ty
    regress = _cyclic((np.zeros(n), here, -ahead))  # rows: |c'| - progress, as a function of alpha
    eye = sparse.identity(n, format="csc")
    zero = sparse.csc_matrix((n, n))
    kinds = (
        "the left bound",
        "the right bound",
        "the curvature bound to the left",
        "the curvature bound to the right",
        "the line's progress",
        "the slack",
    )

    def describe(row: int) -> str:
        k = row % n
        return (
            f"{kinds[min(row // n, len(kinds) - 1)]} at s = {places[k]:.2f} m (x {cx[k]:.2f}, y "
            f"{cy[k]:.2f})"
        )

    alpha = np.zeros(n) if start is None else np.clip(start, lo, hi)
    kappa, length = curvature_and_length(*line_points(cx, cy, nx, ny, alpha))
    merit = _merit(kappa, length, curvature_bound, length_weight)
    reach = float(np.max(hi - lo))
    for _ in range(MAX_ITERATIONS):
        (k_band, l_band) = _jacobians(cx, cy, nx, ny, alpha)
        dk = _cyclic(k_band)
        dl = _cyclic(l_band)
        weight = sparse.diags(length)
        # Variables [delta, slack]: energy sum l (kappa + dk delta)^2 + kappa^2 dl delta,
        # plus the slack's price; rows: the widths within the trust region, the bound, progress.
        hessian = sparse.block_diag([2.0 * (dk.T @ weight @ dk), zero], format="csc")
        gradient = np.concatenate(
            [
                2.0 * (dk.T @ (length * kappa)) + dl.T @ (kappa * kappa + length_weight),
                BOUND_PRICE * length,
            ]
        )
        constraints = sparse.vstack(
            [
                sparse.hstack([eye, zero]),
                sparse.hstack([-eye, zero]),
                sparse.hstack([dk, -eye]),
                sparse.hstack([-dk, -eye]),
                sparse.hstack([regress, zero]),
                sparse.hstack([zero, -eye]),
            ]
        ).tocsc()
        limits = np.concatenate(
            [
                np.minimum(hi - alpha, reach),
                np.minimum(alpha - lo, reach),
                curvature_bound - kappa,
                curvature_bound + kappa,
                (1.0 - PROGRESS_SHARE) * step - regress @ alpha,
                np.zeros(n),
            ]
        )
        while True:
            solution = solve_qp(
                sparse.triu(hessian, format="csc"),
                gradient,
                constraints,
                limits,
                f"raceline: the minimum-curvature QP of track {name!r}",
                describe,
            )
            delta = np.clip(solution[:n], lo - alpha, hi - alpha)
            trial = alpha + delta
            k_new, l_new = curvature_and_length(*line_points(cx, cy, nx, ny, trial))
            trial_merit = _merit(k_new, l_new, curvature_bound, length_weight)
            moved = float(np.max(np.abs(delta)))
            if trial_merit <= merit or moved <= STEP_TOLERANCE:
                break
            if trial_merit - merit <= MERIT_TOLERANCE * abs(merit):
                return alpha  # no better within the model's accuracy: settled
            reach = 0.3 * moved  # the linearisation was poor this far out: a shorter step
            limits[:n] = np.minimum(hi - alpha, reach)
            limits[n : 2 * n] = np.minimum(alpha - lo, reach)
        settled = merit - trial_merit <= MERIT_TOLERANCE * abs(merit)
        alpha, kappa, length, merit = trial, k_new, l_new, min(trial_merit, merit)
        if moved <= STEP_TOLERANCE or settled:
            break
        reach = min(float(np.max(hi - lo)), 2.0 * max(moved, reach))
    return alpha
