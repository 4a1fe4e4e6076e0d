"""Cost of parameter identification: rollouts by path, and whole fits by log length.

Default: times ``Problem.residuals`` for one car and for the perturbed cars of
one Jacobian on a synthetic L2 log, through the pure-Python stepping loop and,
when this build has it, batched native stepping, side by side in one run
(median of --repeat runs each). Reports microseconds per simulated car-second
and the ratio of the two paths.

    python3 benchmarks/bench_identify.py [--duration 10] [--repeat 3]

With ``--fit``: whole fits as ``examples/identify_car.py`` makes them (the six
parameters of its true car, a 100 Hz log with realistic noise, a 2 ms model
step), one per log length, each in a fresh process. Reports the fit's time,
its rate (seconds of log per second of fit), its peak memory above the
process's size before the fit (Linux: the resident-set high-water mark,
reset before the fit), that memory per minute of log, and the worst
parameter error against the truth.

    python3 benchmarks/bench_identify.py --fit 60 240 3600

Measured (one core, ``taskset -c 1``, a machine shared with other work):

    log      fit       log s per fit s   peak MiB   MiB per min of log   worst error
    60 s     26.0 s    2.31              33.7       33.7                 1.815 %
    120 s    52.6 s    2.28              45.9       22.9                 0.375 %
    240 s    105.2 s   2.28              69.6       17.4                 0.231 %
    3600 s   2277.8 s  1.58              742.7      12.4                 0.396 %

so about 12 MiB per minute of log beyond some 20 MiB (a run of windows being
rolled out), and a fit takes about half to two thirds of the log's own time.
The dense Jacobian before it, same command in the same session: 60 s of log
fitted in 56.0 s with a 482.6 MiB peak, 120 s in 190.3 s with 1864.8 MiB
(quadratic: 240 s reached 6.7 GB, an hour would need some 190 GB).
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, Optional, Sequence

import numpy as np

import vorne
from vorne.identification import rollout, shooting
from vorne.identification.parameters import with_values
from vorne.identification.shooting import Problem
from vorne.identification.synthetic import REALISTIC_NOISE, synthetic_log

#: The example's true car: what the fits recover.
TRUTH = {
    "izz": 0.062,
    "c_alpha_f": 380.0,
    "c_alpha_r": 520.0,
    "tyre_front.mu_y0": 1.0,
    "tyre_rear.mu_y0": 1.2,
    "steer_bandwidth": 35.0,
}


def python_loop(
    tier: vorne.Tier,
    cars: Sequence[vorne.VehicleParams],
    integrator: vorne.Integrator,
    starts: np.ndarray,
    inputs: np.ndarray,
    dt: float,
    steps_per_sample: int,
    force: Optional[np.ndarray] = None,
) -> np.ndarray:
    """What the batched rollout replaces: every car stepped by VehicleModel.step from Python,
    the same bits (the identification tests hold the rollout to this loop)."""
    samples = inputs.shape[0]
    out = np.empty((samples + 1, len(cars), len(vorne.STATE_FIELDS)))
    for i, car in enumerate(cars):
        model = vorne.VehicleModel.create(tier, car, integrator)
        state = vorne.array_to_state(starts[i])
        for k in range(samples):
            row = vorne.state_to_array(state)
            out[k, i] = row
            if force is not None and k < force.shape[0] and not np.all(np.isnan(force[k, i])):
                state = vorne.array_to_state(np.where(np.isnan(force[k, i]), row, force[k, i]))
            command = vorne.DriveInput(float(inputs[k, i, 0]), float(inputs[k, i, 1]))
            for _ in range(steps_per_sample):
                model.step(state, command, dt)
        out[samples, i] = vorne.state_to_array(state)
    return out


def rollouts(duration: float, repeat: int, many: int) -> None:
    log = synthetic_log(vorne.VehicleParams(), duration=duration, seed=1)
    problem = Problem([log], vorne.Tier.L2_DoubleTrack, vorne.VehicleParams())
    car_seconds = len(problem.windows) * problem.span * problem.period
    paths = {"python loop": python_loop, "batched": rollout.simulate}

    results = {}
    for label, simulate in paths.items():
        shooting.simulate = simulate  # the name the windows are rolled out through
        for cars in (1, many):
            runs = []
            for _ in range(repeat):
                started = time.perf_counter()
                problem.residuals([vorne.VehicleParams()] * cars)
                runs.append(time.perf_counter() - started)
            results[(label, cars)] = statistics.median(runs)
            print(
                f"{label:<12} {cars:>3} car(s) per window: {results[(label, cars)]:.3f} s, "
                f"{1e6 * results[(label, cars)] / (cars * car_seconds):.1f} us per car-second"
            )
    shooting.simulate = rollout.simulate
    for cars in (1, many):
        print(
            f"python loop / batched, {cars} car(s): "
            f"{results[('python loop', cars)] / results[('batched', cars)]:.2f}x"
        )


def _status_kib(key: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {key} in /proc/self/status")


def fit_once(duration: float) -> Dict[str, float]:
    """One whole fit in this process; what the parent tabulates."""
    default = vorne.VehicleParams()
    truth = with_values(default, list(TRUTH), list(TRUTH.values()))
    log = synthetic_log(truth, duration=duration, seed=11, noise=REALISTIC_NOISE)
    import scipy.optimize  # noqa: F401 - loaded before the baseline: not the fit's own memory
    import scipy.signal  # noqa: F401
    import scipy.sparse.linalg  # noqa: F401

    before = _status_kib("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # the high-water mark starts again from here
    started = time.perf_counter()
    result = vorne.identify(log, vorne.Tier.L2_DoubleTrack, default, list(TRUTH), dt=0.002)
    seconds = time.perf_counter() - started
    peak = _status_kib("VmHWM")
    worst = max(abs(result.value(name) / value - 1.0) for name, value in TRUTH.items())
    return {
        "duration": duration,
        "seconds": seconds,
        "peak_mib": (peak - before) / 1024.0,
        "windows": float(result.windows),
        "worst": worst,
    }


def fits(durations: list[float]) -> None:
    print(
        f"{'log':>8} {'windows':>8} {'fit':>9} {'log s per fit s':>16} {'peak MiB':>9} "
        f"{'MiB per min of log':>19} {'worst error':>12}"
    )
    for duration in durations:
        done = subprocess.run(
            [sys.executable, __file__, "--fit-child", str(duration)],
            capture_output=True,
            text=True,
            check=True,
        )
        row = json.loads(done.stdout.splitlines()[-1])
        print(
            f"{row['duration']:>7g}s {row['windows']:>8.0f} {row['seconds']:>8.1f}s "
            f"{row['duration'] / row['seconds']:>16.2f} {row['peak_mib']:>9.1f} "
            f"{row['peak_mib'] / (row['duration'] / 60.0):>19.2f} {100 * row['worst']:>11.3f}%",
            flush=True,
        )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--cars", type=int, default=10, help="cars per window in the Jacobian row (default 10)"
    )
    parser.add_argument(
        "--fit",
        type=float,
        nargs="+",
        metavar="SECONDS",
        help="whole fits of logs of these lengths instead of the rollout comparison",
    )
    parser.add_argument("--fit-child", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.fit_child is not None:
        print(json.dumps(fit_once(args.fit_child)))
    elif args.fit:
        fits(args.fit)
    else:
        rollouts(args.duration, args.repeat, args.cars)
