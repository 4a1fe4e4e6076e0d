"""Cost of parameter identification: one rollout of every window, by rollout path.

Times ``Problem.residuals`` for one car and for the perturbed cars of one
Jacobian on a synthetic L2 log, through the pure-Python stepping loop and,
when this build has it, batched native stepping, side by side in one run
(median of --repeat runs each). Reports microseconds per simulated car-second
and the ratio of the two paths.

    python3 benchmarks/bench_identify.py [--duration 10] [--repeat 3]
"""

from __future__ import annotations

import argparse
import statistics
import time

import vorne
from vorne.identification import rollout
from vorne.identification.shooting import Problem
from vorne.identification.synthetic import synthetic_log

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("--duration", type=float, default=10.0)
parser.add_argument("--repeat", type=int, default=3)
parser.add_argument("--cars", type=int, default=10, help="cars per window in the Jacobian row (default 10)")
args = parser.parse_args()

log = synthetic_log(vorne.VehicleParams(), duration=args.duration, seed=1)
problem = Problem([log], vorne.Tier.L2_DoubleTrack, vorne.VehicleParams())
car_seconds = len(problem.windows) * problem.span * problem.period
batched = rollout._Batch
paths = {"python loop": None, "batched": batched} if batched is not None else {"python loop": None}

results = {}
for label, batch in paths.items():
    rollout._Batch = batch
    for cars in (1, args.cars):
        runs = []
        for _ in range(args.repeat):
            started = time.perf_counter()
            problem.residuals([vorne.VehicleParams()] * cars)
            runs.append(time.perf_counter() - started)
        results[(label, cars)] = statistics.median(runs)
        print(f"{label:<12} {cars:>3} car(s) per window: {results[(label, cars)]:.3f} s, "
              f"{1e6 * results[(label, cars)] / (cars * car_seconds):.1f} us per car-second")
rollout._Batch = batched
if batched is not None:
    for cars in (1, args.cars):
        print(f"python loop / batched, {cars} car(s): "
              f"{results[('python loop', cars)] / results[('batched', cars)]:.2f}x")
