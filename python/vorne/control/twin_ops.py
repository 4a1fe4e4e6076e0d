"""The branches of the CasADi twin, exact or smoothed.

A tier's twin is written once against these operations. ``ExactOps`` gives
CasADi's conditionals with the native comparisons, so the twin takes the
step's own branch at every point. ``SmoothOps`` replaces every branch an
optimiser meets on a race track (clamps, limits, floors, the tyres' friction
limits, the differential's choice of wheel) with a smooth blend whose width
is ``smoothing`` times a scale stated in the quantity's own units, so the
model is twice differentiable there. Branches that only act off the track's
envelope (reversing, a lifted wheel, the speed limit) stay exact in both.
"""

from __future__ import annotations

import math
from typing import Any

import casadi as ca

Expr = Any  # a CasADi SX expression or a float


class ExactOps:
    """The native branches, comparison for comparison."""

    smooth = False

    def clamp(self, v: Expr, lo: Expr, hi: Expr, scale: float) -> Expr:
        """``v`` held to ``[lo, hi]``: ``v < lo`` gives ``lo``, then ``hi < v`` gives ``hi``."""
        return ca.if_else(v < lo, lo, ca.if_else(hi < v, hi, v))

    def fmax(self, a: Expr, b: Expr, scale: float) -> Expr:
        return ca.fmax(a, b)

    def fmin(self, a: Expr, b: Expr, scale: float) -> Expr:
        return ca.fmin(a, b)

    def fabs(self, v: Expr, scale: float) -> Expr:
        return ca.fabs(v)

    def less(self, a: Expr, b: Expr, when_less: Expr, otherwise: Expr, scale: float) -> Expr:
        """``when_less`` where ``a < b``, else ``otherwise``."""
        return ca.if_else(a < b, when_less, otherwise)

    def less_equal(self, a: Expr, b: Expr, when: Expr, otherwise: Expr, scale: float) -> Expr:
        """``when`` where ``a <= b``, else ``otherwise``."""
        return ca.if_else(a <= b, when, otherwise)


class SmoothOps(ExactOps):
    """Each branch blended over ``smoothing * scale``: a maximum becomes
    ``(a + b + sqrt((a - b)^2 + w^2)) / 2``, an absolute value
    ``sqrt(v^2 + w^2)``, a choice a logistic blend of its two sides."""

    smooth = True

    def __init__(self, smoothing: float) -> None:
        # An infinite width blends every branch into NaN; a zero or negative one is no blend.
        if (
            isinstance(smoothing, bool)
            or not isinstance(smoothing, (int, float))
            or not (math.isfinite(smoothing) and smoothing > 0)
        ):
            raise ValueError(f"smoothing must be a positive finite number, got {smoothing!r}")
        self.smoothing = float(smoothing)

    def _width(self, scale: float) -> float:
        return self.smoothing * scale

    def fmax(self, a: Expr, b: Expr, scale: float) -> Expr:
        w = self._width(scale)
        return 0.5 * (a + b + ca.sqrt((a - b) ** 2 + w * w))

    def fmin(self, a: Expr, b: Expr, scale: float) -> Expr:
        w = self._width(scale)
        return 0.5 * (a + b - ca.sqrt((a - b) ** 2 + w * w))

    def clamp(self, v: Expr, lo: Expr, hi: Expr, scale: float) -> Expr:
        return self.fmax(self.fmin(v, hi, scale), lo, scale)

    def fabs(self, v: Expr, scale: float) -> Expr:
        w = self._width(scale)
        return ca.sqrt(v * v + w * w)

    def _blend(self, a: Expr, b: Expr, scale: float) -> Expr:
        """0 where a is well below b, 1 well above, 1/2 at a = b."""
        return 0.5 * (1.0 + ca.tanh((a - b) / self._width(scale)))

    def less(self, a: Expr, b: Expr, when_less: Expr, otherwise: Expr, scale: float) -> Expr:
        above = self._blend(a, b, scale)
        return when_less + above * (otherwise - when_less)

    def less_equal(self, a: Expr, b: Expr, when: Expr, otherwise: Expr, scale: float) -> Expr:
        return self.less(a, b, when, otherwise, scale)
