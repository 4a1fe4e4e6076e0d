#!/usr/bin/env python3
"""Batched stepping from Python (vorne.Batch) set against the native figures.

For every tier and integrator, at N = 1, 64 and 4096 cars and 1 and 2 threads:
car-steps per second of batch.step(inputs, dt) (one step per call), its ratio
to the native single-car step (step/<tier>/<integrator> of the native suite)
and to the same N cars stepped one VehicleModel.step call at a time from
Python. Then the fixed cost of one batch.step call: an L0 batch of one car,
less the native L0 step. The native batch figures (batch_step/..., car_loop/...)
come from the same run of the native suite, which this script starts itself.

Run it pinned to the two cores and with nothing else running, e.g.
    taskset -c 0,1 python3 benchmarks/bench_batch.py [--repeats N] [--native PATH|none] [--quick]
"""

import argparse
import os
import sys

import numpy as np

import vorne
from bench_python import (DEFAULT_NATIVE, INTEGRATORS, fmt, integrator_text,
                          median_time, moving_state, native_medians, table)

CARS = (1, 64, 4096)
THREADS = (1, 2)
DT = 0.001


def per_car_step_ns(fn, cars, repeats, calls):
    def loop():
        for _ in range(calls):
            fn()
    return median_time(loop, repeats) * 1e9 / (calls * cars)


def calls_for(cars, quick):
    return 1 if quick else max(3, 20000 // cars)


def bench(tiers, repeats, native, quick):
    print(f"batch.step(inputs, dt) from Python, one step per call, median of {repeats} "
          "[ns per car-step]; ratios: batch/native single-car step, Python loop/batch")
    rows = []
    for tier in tiers:
        for integrator in INTEGRATORS:
            state, command = moving_state(tier, integrator)
            model = vorne.VehicleModel.create(tier, vorne.VehicleParams(), integrator)
            native_step = native.get(f"step/{tier.name}/{integrator_text(integrator)}")
            for cars in CARS:
                states = [state.copy() for _ in range(cars)]
                step = model.step

                def python_loop():
                    for s in states:
                        step(s, command, DT)

                loop_ns = per_car_step_ns(python_loop, cars, repeats, max(1, calls_for(cars, quick) // 4))
                for threads in THREADS:
                    batch = vorne.Batch(tier, vorne.VehicleParams(), count=cars,
                                        integrator=integrator, threads=threads)
                    fill_states(batch, state)
                    inputs = np.tile([command.steer_cmd, command.accel_cmd], (cars, 1))
                    bstep = batch.step
                    ns = per_car_step_ns(lambda: bstep(inputs, DT), cars, repeats,
                                         calls_for(cars, quick))
                    native_batch = native.get(
                        f"batch_step/{tier.name}/{integrator_text(integrator)}/N:{cars}/"
                        f"threads:{threads}/real_time")
                    native_batch_ns = None if native_batch is None else native_batch / cars
                    rows.append((tier.name, integrator_text(integrator), cars, threads,
                                 fmt(1e3 / ns, 2), fmt(ns, 0), fmt(native_batch_ns, 0),
                                 fmt(native_step, 0),
                                 fmt(None if native_step is None else ns / native_step),
                                 fmt(loop_ns, 0), fmt(loop_ns / ns)))
    table(("tier", "integrator", "N", "threads", "M car-steps/s", "Python batch", "native batch",
           "native step", "batch/step", "Python loop", "loop/batch"), rows, left=4)


def fill_states(batch, state):
    """Every car at the moving state (rows laid out as the VehicleState record)."""
    row = [state.pos.x, state.pos.y, state.pos.z, state.yaw, state.pitch, state.roll,
           state.vel_body.x, state.vel_body.y, state.vel_body.z,
           state.rates.x, state.rates.y, state.rates.z, *state.omega_w, state.steer,
           state.steer_rate, state.soc, state.pack_v, *state.Fz, *state.alpha_lag]
    batch.states[:] = np.array(row)


def fixed_cost(repeats, native, quick):
    tier, integrator = vorne.Tier.L0_Kinematic, vorne.Integrator.RK4
    state, command = moving_state(tier, integrator)
    batch = vorne.Batch(tier, vorne.VehicleParams(), count=1, integrator=integrator)
    fill_states(batch, state)
    inputs = np.array([[command.steer_cmd, command.accel_cmd]])
    step = batch.step
    calls = 10 if quick else 200000
    one = per_car_step_ns(lambda: step(inputs, DT), 1, repeats, calls)
    zero = per_car_step_ns(lambda: step(inputs, DT, 0), 1, repeats, calls)
    native_step = native.get("step/L0_Kinematic/rk4")
    print(f"Fixed cost of one batch.step call, L0 rk4, one car, median of {repeats} [ns]")
    table(("measure", "ns"), [
        ("batch.step(inputs, dt): one call", fmt(one, 0)),
        ("native step of the car", fmt(native_step, 0)),
        ("fixed cost (difference)", fmt(None if native_step is None else one - native_step, 0)),
        ("batch.step(inputs, dt, 0): checks only", fmt(zero, 0)),
    ], left=1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per figure (default 5)")
    parser.add_argument("--native", default=DEFAULT_NATIVE,
                        help="native benchmark binary, or 'none' (default: %(default)s)")
    parser.add_argument("--native-repetitions", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="tiny workloads, to check that the script runs; figures meaningless")
    args = parser.parse_args(argv)
    repeats = 1 if args.quick else args.repeats
    print(f"vorne {vorne.__version__}, Python {sys.version.split()[0]}, "
          f"{len(os.sched_getaffinity(0))} cores available\n")
    native = {} if args.quick else native_medians(
        args.native, args.native_repetitions,
        "^(step/[^/]+/[^/]+|batch_step/.*|car_loop/.*)$")
    if native:
        rows = []
        for name, ns in native.items():
            if name.startswith("car_loop/") or name.startswith("batch_step/"):
                cars = int(name.split("N:")[1].split("/")[0])
                rows.append((name, fmt(ns / cars, 1)))
        print("Native suite, same run [ns per car-step]")
        table(("benchmark", "per car-step"), rows, left=1)
    bench(vorne.implemented_tiers(), repeats, native, args.quick)
    fixed_cost(repeats, native, args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
