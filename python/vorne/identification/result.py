"""What a fit returns: fitted values, their uncertainty, residuals, and the car."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple, Union

import _vorne

from vorne.cars import save_car

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class FittedParameter:
    name: str
    initial: float
    value: float
    sigma: float  # 1-sigma, same unit as value
    bounds: Tuple[float, float]

    @property
    def relative_sigma(self) -> float:
        return self.sigma / abs(self.value) if self.value != 0.0 else math.inf

    @property
    def at_bound(self) -> bool:
        low, high = self.bounds
        return bool(
            abs(self.value - low) <= 1e-6 * (high - low)
            or abs(high - self.value) <= 1e-6 * (high - low)
        )


@dataclass
class IdentifyResult:
    """A finished fit. ``params`` is the fitted car (provenance ``Identified``)."""

    tier: _vorne.Tier
    params: _vorne.VehicleParams
    parameters: List[FittedParameter]
    #: RMS of simulated minus measured per compared column over the scored samples, in its unit.
    rms_before: Dict[str, float]
    rms_after: Dict[str, float]
    windows: int
    window_seconds: float
    run_in_seconds: float
    samples: int  # scored measurements (column-samples)
    cost_before: float  # half the weighted sum of squares
    cost_after: float
    evaluations: int  # cars simulated per window, summed over the fit
    seconds: float
    message: str
    problem: Optional[object] = field(default=None, repr=False, compare=False)
    model_step: float = 0.0  # the model's own step [s]
    substeps: int = 1  # model steps per requested dt
    #: How far halving the model step moves the scored states, RMS in sigmas.
    step_error: float = 0.0
    #: The factor the 1-sigma was widened by for correlated residuals (1: none).
    sigma_widened: float = 1.0
    #: Why the fit did not converge (``FitFailed``), or None.
    failure: Optional[str] = None

    def value(self, name: str) -> float:
        for p in self.parameters:
            if p.name == name:
                return p.value
        raise KeyError(f"{name!r} was not fitted ({', '.join(p.name for p in self.parameters)})")

    def report(self) -> str:
        """The fit report as text: parameters, then the residual per column."""
        lines = [
            f"vorne identify: {self.tier.name}, {self.windows} windows of {self.window_seconds:g} "
            f"s (run-in {self.run_in_seconds:g} s), {self.samples} scored measurements",
            f"cost {self.cost_before:.6g} -> {self.cost_after:.6g}; {self.evaluations} "
            f"car-evaluations per window; {self.seconds:.1f} s; {self.message}",
            f"model step {self.model_step * 1e3:g} ms ({self.substeps} per dt); halving it moves "
            f"the states by {self.step_error:.2g} sigma; 1-sigma widened "
            f"x{self.sigma_widened:.3g} for correlated residuals",
        ]
        if self.failure is not None:
            lines.append(f"NOT CONVERGED: {self.failure}; do not use this car")
        lines += [
            "",
            f"{'parameter':<24}{'initial':>12}{'fitted':>14}{'1-sigma':>12}{'rel.':>9}  bounds",
        ]
        for p in self.parameters:
            note = "  AT BOUND" if p.at_bound else ""
            # Significant digits, so a small sigma never prints as a certain 0.000 %.
            relative = (
                f"{100.0 * p.relative_sigma:>8.2g}%"
                if math.isfinite(p.relative_sigma) and p.sigma > 0.0
                else f"{'undetermined':>9}"
            )
            lines.append(
                f"{p.name:<24}{p.initial:>12.6g}{p.value:>14.7g}{p.sigma:>12.3g}"
                f"{relative}  [{p.bounds[0]:g}, {p.bounds[1]:g}]{note}"
            )
        lines += ["", f"{'state':<24}{'rms before':>14}{'rms after':>14}"]
        for name in self.rms_after:
            lines.append(f"{name:<24}{self.rms_before[name]:>14.5g}{self.rms_after[name]:>14.5g}")
        return "\n".join(lines)

    def save_car(self, directory: PathLike) -> Path:
        """Write the fitted car with ``vorne.save_car``; the report heads the file as a comment."""
        return save_car(self.params, directory, description=self.report())
