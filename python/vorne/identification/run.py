"""``identify``: logs, a tier, a starting car and the names to fit -> an ``IdentifyResult``."""

from __future__ import annotations

import math
import numbers
import time
from typing import Any, Dict, List, Optional, Sequence, Union

import numpy as np

import _vorne

from vorne._optional import require
from vorne.arrays import FloatArray
from vorne.identification.fit import (
    NotIdentifiable,
    Objective,
    check_identifiable,
    make_scaling,
    solve,
)
from vorne.identification.jacobian import parameter_sigma
from vorne.identification.log import DrivingLog, read_log_csv
from vorne.identification.options import ShootingOptions, with_keywords
from vorne.identification.parameters import FitRequest, resolve
from vorne.identification.result import FittedParameter, IdentifyResult
from vorne.identification.shooting import Problem

LogSource = Union[DrivingLog, str, "object"]

#: A parameter whose relative 1-sigma exceeds this is refused as not identifiable.
DEFAULT_LIMIT = 0.1
#: Halving the model step may move the scored states by this many sigmas (RMS) at most;
#: beyond it the fit would be tuning the car to the step's error.
STEP_ERROR_LIMIT = 0.1


class FitFailed(RuntimeError):
    """The fit did not converge to a car the logs support; the message says why.

    ``result`` holds the fit as it stopped, for its report; its car is not to be used.
    """

    def __init__(self, message: str, result: IdentifyResult) -> None:
        super().__init__(message)
        self.result = result


def correlation_factor(residuals: FloatArray) -> float:
    """How much correlated residuals widen the 1-sigma: sqrt((1 + rho) / (1 - rho)).

    ``residuals`` ``(length, windows, fields)``; rho is their lag-one
    autocorrelation along each window, pooled. Errors that carry on from
    sample to sample are fewer independent measurements than samples, so
    the textbook sigma, which counts every sample, claims too much.
    """
    lead, lag = residuals[1:], residuals[:-1]
    energy = float(np.sum(lag * lag))
    rho = float(np.sum(lead * lag)) / energy if energy > 0.0 else 0.0
    rho = min(max(rho, 0.0), 0.9999)
    return math.sqrt((1.0 + rho) / (1.0 - rho))


def step_shift(jac: Any, change: FloatArray) -> FloatArray:
    """How far, in scaled parameters, the least-squares optimum moves with ``change`` to the
    residuals."""
    from scipy.sparse.linalg import lsmr

    solution = lsmr(jac.operator(), change.reshape(-1), atol=1e-10, btol=1e-10)[0]
    shift: FloatArray = np.abs(solution[: jac.n])
    return shift


def verdict(
    names: Sequence[str],
    start: FloatArray,
    x: FloatArray,
    passes: int,
    max_passes: int,
    settled: bool,
    first_status: int,
    last_status: int,
    step_error: float,
    model_step: float,
) -> Optional[str]:
    """Why the fit did not converge, or None when it did."""
    if passes == 1 and last_status == 0:
        return "the solve stopped at its limit of evaluations before converging"
    if passes > 1 and not settled:
        return (
            f"the passes did not settle: parameters still moved after {passes} passes (the limit)"
        )
    if first_status == 0 and np.array_equal(x[: len(names)], start[: len(names)]):
        return (
            "the solver took no step from the starting car: every step it tried raised the cost, "
            "and the solve used its whole budget"
        )
    if not step_error <= STEP_ERROR_LIMIT:
        return (
            f"the model step of {model_step * 1e3:g} ms is too coarse for these logs: halving it "
            f"moves the predicted states by {step_error:.3g} sigma (RMS), more than "
            f"{STEP_ERROR_LIMIT:g}; take more substeps"
        )
    return None


def as_logs(logs: Union[LogSource, Sequence[LogSource]]) -> List[DrivingLog]:
    """Logs as given, CSV files read, and bags (``vorne.ros.bag_log.is_bag``) read with the usual
    topics."""
    from vorne.ros.bag_log import is_bag

    items = logs if isinstance(logs, (list, tuple)) else [logs]
    out: List[DrivingLog] = []
    for item in items:
        if isinstance(item, DrivingLog):
            out.append(item)
        elif is_bag(item):  # type: ignore[arg-type]
            out.append(DrivingLog.from_bag(item))  # type: ignore[arg-type]
        else:
            out.append(read_log_csv(item))  # type: ignore[arg-type]
    return out


def identify(
    logs: Union[LogSource, Sequence[LogSource]],
    tier: _vorne.Tier,
    params: _vorne.VehicleParams,
    fit: FitRequest,
    *,
    options: Optional[ShootingOptions] = None,
    limit: float = DEFAULT_LIMIT,
    max_evaluations: int = 60,
    max_passes: int = 10,
    pass_evaluations: int = 3,
    settle: float = 1e-4,
    verbose: bool = False,
    **option_keywords: Any,
) -> IdentifyResult:
    """Fit the parameters named in ``fit`` to one or more driving logs.

    ``logs``: ``DrivingLog`` objects, CSV paths or ROS 2 bags (``DrivingLog.from_bag``).
    ``params``: the starting car;
    every parameter not fitted keeps its value. ``fit``: dotted names (see
    ``vorne.identification.fittable_names``) or a mapping name -> ``(low, high)``.

    ``options``: how the logs are put on the model's grid, cut into windows and
    compared, a ``ShootingOptions`` (``vorne.identification.options``, where each
    option's meaning and unit is written). Its fields may instead be given as
    keywords (``dt=0.002, window=0.5``, ...), one way or the other: a keyword that
    is no option, or options given both ways, raises ``TypeError``. In short: the
    logs are resampled onto a grid of whole model steps ``dt``, cut into windows of
    ``window`` seconds, each preceded by ``run_in`` seconds that settle the states
    the log does not measure (see ``vorne.identification.shooting``).

    The hidden states' trace is redone with the fitted car and the fit repeated
    (at most ``pass_evaluations`` solver evaluations each), up to
    ``max_passes`` fits in all, until no parameter moves by more than
    ``settle`` of its starting value. The first fit takes at most
    ``max_evaluations``; ``verbose`` prints the solver's progress.

    The reported 1-sigma is widened for residuals that carry on from sample
    to sample (``correlation_factor``).

    Raises ``FitFailed`` when the fit does not converge (the solve ran out of
    evaluations, the passes did not settle, the solver could not move from the
    starting car, or halving the model step moves the predictions by more than
    ``STEP_ERROR_LIMIT`` sigma), with the stopped fit as its ``result``.
    Raises ``NotIdentifiable`` naming every parameter whose relative 1-sigma
    would exceed ``limit`` (before the fit, judged with the given sigmas; and
    after it, judged with the residuals), ``ValueError`` for bad input: an
    option ``ShootingOptions`` refuses (naming it), a column the logs do not
    measure, or a log whose grid would hold more than ``log.MAX_GRID_PER_SAMPLE``
    (4) points per logged sample (a time in another unit, or a gap to split the
    log at).

    Memory grows linearly with the logs' length (the Jacobian is kept by
    blocks, ``vorne.identification.jacobian``); ``benchmarks/bench_identify.py
    --fit`` states the rate.
    """
    chosen = with_keywords("identify", options, option_keywords)
    started = time.perf_counter()
    require("scipy", "vorne.identify")
    if params.validate() is not None:
        raise ValueError(
            f"the starting parameters are not physically possible: {params.validate()}"
        )
    names, bounds = resolve(params, fit)
    problem = Problem(as_logs(logs), tier, params, chosen)
    scaling = make_scaling(params, names, bounds)
    objective = Objective(problem, params, scaling)
    # The first fit stands on a trace made with the starting car; the retraces
    # refine it, so it need not be solved tightly.
    x, jac, r, facts = solve(objective, limit, max_evaluations, verbose, tolerance=1e-6)
    first_status = facts["status"]
    passes = 1
    settled = False
    while passes < max_passes:
        previous = x[: len(names)].copy()
        del jac  # one Jacobian in memory at a time: the next solve makes its own
        problem.retrace(objective.car(x))
        # Between retraces a couple of solver steps are enough: the trace moves
        # the optimum only a little each time.
        x, jac, r, facts = solve(objective, limit, pass_evaluations, verbose, x0=x)
        passes += 1
        if np.max(np.abs(x[: len(names)] - previous)) <= settle:
            settled = True
            break
    facts["message"] = outcome(passes, max_passes, settled, settle, facts)
    problem.retrace(params)
    r0 = objective.residuals(objective.start())
    rms_before = problem.rms_per_field(params)
    problem.retrace(objective.car(x))
    dof = max(problem.count - len(names), 1)
    scale2 = float(r @ r) / dof
    fitted = objective.car(x)
    fitted.provenance = _vorne.Provenance.Identified
    widen = correlation_factor(r.reshape(problem.grid_shape))
    change = problem.step_change(fitted, objective.offsets(x))
    step_error = math.sqrt(float(np.sum(change**2)) / problem.count)
    # The fit's sigma covers the noise; the step's own error moves the optimum too, by
    # about the least-squares answer to the change halving the step makes. Both count.
    shift = step_shift(jac, change)
    sigma_x = np.hypot(parameter_sigma(jac, scale2) * widen, shift)
    values = scaling.values(x[: len(names)])
    result = IdentifyResult(
        tier=tier,
        params=fitted,
        parameters=[
            FittedParameter(
                name,
                float(scaling.start[k]) if scaling.start[k] else 0.0,
                float(values[k]),
                float(sigma_x[k] * scaling.start[k]),
                bounds[k],
            )
            for k, name in enumerate(names)
        ],
        rms_before=rms_before,
        rms_after=problem.rms_per_field(fitted, objective.offsets(x)[None]),
        windows=len(problem.windows),
        window_seconds=problem.length * problem.period,
        run_in_seconds=problem.run_in * problem.period,
        samples=problem.count,
        cost_before=0.5 * float(r0 @ r0),
        cost_after=0.5 * float(r @ r),
        evaluations=objective.evaluations,
        seconds=time.perf_counter() - started,
        message=facts["message"],
        problem=problem,
        model_step=problem.dt,
        substeps=problem.substeps,
        step_error=step_error,
        sigma_widened=widen,
    )
    failure = verdict(
        names,
        objective.start(),
        x,
        passes,
        max_passes,
        settled,
        first_status,
        facts["status"],
        step_error,
        problem.dt,
    )
    if failure is not None:
        result.failure = failure
        raise FitFailed(f"the fit did not converge: {failure}", result)
    try:
        check_identifiable(names, jac, x, limit, problem.grid_shape, scale2)
    except NotIdentifiable as error:
        error.result = result  # type: ignore[attr-defined]
        raise
    return result


def prediction_error(
    logs: Union[LogSource, Sequence[LogSource]],
    tier: _vorne.Tier,
    params: _vorne.VehicleParams,
    *,
    horizon: float = 2.0,
    fields: Sequence[str] = ("rates.z",),
    integrator: _vorne.Integrator = _vorne.Integrator.RK4,
    dt: float = 0.001,
    run_in: float = 0.2,
    initial_state: Optional[_vorne.VehicleState] = None,
    substeps: Optional[int] = None,
) -> Dict[str, float]:
    """RMS open-loop error of ``params`` over windows of ``horizon`` seconds, per column.

    Each window starts as the fit's do (every measured column held to the
    smoothed log through the run-in, hidden states from a trace with
    ``params``), then runs open loop; only ``fields`` are reported.
    """
    if (
        isinstance(horizon, bool)
        or not isinstance(horizon, numbers.Real)
        or not (0.0 < horizon < math.inf)
    ):
        raise ValueError(f"horizon must be positive and finite [s], got {horizon!r}")
    options = ShootingOptions(
        integrator=integrator,
        dt=dt,
        window=horizon,
        run_in=run_in,
        initial_state=initial_state,
        substeps=substeps,
    )
    problem = Problem(as_logs(logs), tier, params, options)
    for name in fields:
        if name not in problem.fields:
            raise ValueError(f"column {name!r} is not in the logs ({', '.join(problem.fields)})")
    rms = problem.rms_per_field(params)
    return {name: rms[name] for name in fields}


def outcome(
    passes: int, max_passes: int, settled: bool, settle: float, facts: Dict[str, Any]
) -> str:
    """The report's last words: whether the passes settled, and why the last solve stopped.

    The passes after the first are given a few evaluations on purpose, so the
    solver's own "maximum number of function evaluations" text would read as
    a failure when the fit has in fact settled.
    """
    if passes == 1:
        verdict = "one pass"
    elif settled:
        verdict = f"settled after {passes} passes (no parameter moved by more than {settle:g})"
    else:
        verdict = f"NOT settled after {passes} passes (the limit)"
    if facts["status"] == 0:
        stop = "the last solve used its whole budget of evaluations"
        if passes == 1:
            stop = "the solve stopped at its limit of evaluations before converging"
    else:
        stop = str(facts["message"])
    return f"{verdict}; {stop}"
