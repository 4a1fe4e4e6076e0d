#!/usr/bin/env python3
"""Batched stepping from Python (vorne.Batch) set against the native figures.

1. The batch's targets, before and after the lanes, from one run of the
   native suite (which this script starts itself) and of numba's loops, at
   N = 4096 cars, one step per call: batch per car-step over the maths
   library's floor (L2), over the single-car step (L0, L1) and over a numba
   loop of the same model (L0, L1; benchmarks/bench_batch_numba.py, skipped
   when numba is missing); one thread over two; Simulation::advance at 1000
   agents over the batch plus the trajectory hash's floor. "Before" is the
   car-by-car loop of the native single-car step on the batch's threads
   (car_loop/...), what the batch did before it stepped cars in lanes.
2. For every tier and integrator, at N = 1, 64 and 4096 cars and 1 and 2
   threads: car-steps per second of batch.step(inputs, dt) (one step per
   call), its ratio to the native single-car step (step/<tier>/<integrator>)
   and to the same N cars stepped one VehicleModel.step call at a time from
   Python.
3. The fixed cost of one batch.step call: an L0 batch of one car, less the
   native L0 step.

Run it pinned to the two cores and with nothing else running, e.g.
    taskset -c 0,1 python3 benchmarks/bench_batch.py [--repeats N] [--native PATH|none] [--quick]
"""

import argparse
import os
import sys

import numpy as np

import vorne
from bench_python import (
    DEFAULT_NATIVE,
    INTEGRATORS,
    fmt,
    built_tiers,
    integrator_text,
    median_time,
    moving_state,
    native_medians,
    table,
)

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
    print(
        f"batch.step(inputs, dt) from Python, one step per call, median of {repeats} "
        "[ns per car-step]; ratios: batch/native single-car step, Python loop/batch"
    )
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

                loop_ns = per_car_step_ns(
                    python_loop, cars, repeats, max(1, calls_for(cars, quick) // 4)
                )
                for threads in THREADS:
                    batch = vorne.Batch(
                        tier,
                        vorne.VehicleParams(),
                        count=cars,
                        integrator=integrator,
                        threads=threads,
                    )
                    fill_states(batch, state)
                    inputs = np.tile([command.steer_cmd, command.accel_cmd], (cars, 1))
                    bstep = batch.step
                    ns = per_car_step_ns(
                        lambda: bstep(inputs, DT), cars, repeats, calls_for(cars, quick)
                    )
                    native_batch = native.get(
                        f"batch_step/{tier.name}/{integrator_text(integrator)}/N:{cars}/"
                        f"threads:{threads}/real_time"
                    )
                    native_batch_ns = None if native_batch is None else native_batch / cars
                    rows.append(
                        (
                            tier.name,
                            integrator_text(integrator),
                            cars,
                            threads,
                            fmt(1e3 / ns, 2),
                            fmt(ns, 0),
                            fmt(native_batch_ns, 0),
                            fmt(native_step, 0),
                            fmt(None if native_step is None else ns / native_step),
                            fmt(loop_ns, 0),
                            fmt(loop_ns / ns),
                        )
                    )
    table(
        (
            "tier",
            "integrator",
            "N",
            "threads",
            "M car-steps/s",
            "Python batch",
            "native batch",
            "native step",
            "batch/step",
            "Python loop",
            "loop/batch",
        ),
        rows,
        left=4,
    )


def fill_states(batch, state):
    """Every car at the moving state (rows laid out as the VehicleState record)."""
    row = [
        state.pos.x,
        state.pos.y,
        state.pos.z,
        state.yaw,
        state.pitch,
        state.roll,
        state.vel_body.x,
        state.vel_body.y,
        state.vel_body.z,
        state.rates.x,
        state.rates.y,
        state.rates.z,
        *state.omega_w,
        state.steer,
        state.steer_rate,
        state.soc,
        state.pack_v,
        *state.Fz,
        *state.alpha_lag,
    ]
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
    table(
        ("measure", "ns"),
        [
            ("batch.step(inputs, dt): one call", fmt(one, 0)),
            ("native step of the car", fmt(native_step, 0)),
            ("fixed cost (difference)", fmt(None if native_step is None else one - native_step, 0)),
            ("batch.step(inputs, dt, 0): checks only", fmt(zero, 0)),
        ],
        left=1,
    )


NATIVE_FILTER = (
    "^(step/[^/]+/[^/]+|l[012]_libm_floor/.*|batch_step/.*|car_loop/.*|lanes/.*"
    "|advance/.*/agents:1000|trajectory_hash/update_states/.*)$"
)


def per_car(native, name):
    """Per car-step [ns] of a native batch or loop figure, by its name without /real_time."""
    value = native.get(name + "/real_time")
    if value is None:
        return None
    return value / int(name.split("N:")[1].split("/")[0])


def ratio(a, b):
    return None if a is None or b is None else a / b


def numba_figures(cars, repeats):
    """{(tier, integrator, threads): numba ns per car-step}, or {} without numba."""
    try:
        import numba
        import bench_batch_numba
    except ImportError as error:
        print(f"(numba not installed: {error}; its columns stay empty)\n")
        return {}
    calls = max(5, 200000 // cars)
    return bench_batch_numba.bench(
        [vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle], cars, repeats, calls, numba
    )


def targets(native, numba_ns, cars=4096):
    """The issue's ratios, before (car-by-car loop) and after (lanes), and their targets."""
    if not native:
        return
    hash_kernel = next(
        (
            k
            for k in ("avx512", "avx2", "portable")
            if f"trajectory_hash/update_states/{k}/agents:1000" in native
        ),
        None,
    )
    hash_floor = (
        None
        if hash_kernel is None
        else native[f"trajectory_hash/update_states/{hash_kernel}/agents:1000"] / 1000
    )
    rows = []
    for tier in built_tiers():
        for integrator in INTEGRATORS:
            integ = integrator_text(integrator)
            key = f"{tier.name}/{integ}"
            before = {t: per_car(native, f"car_loop/{key}/N:{cars}/threads:{t}") for t in (1, 2)}
            after = {t: per_car(native, f"batch_step/{key}/N:{cars}/threads:{t}") for t in (1, 2)}
            step = native.get(f"step/{key}")
            if tier == vorne.Tier.L2_DoubleTrack:
                floor = native.get(f"l2_libm_floor/{integ}")
                rows.append(
                    (
                        key,
                        "batch / maths-library floor",
                        fmt(ratio(before[1], floor)),
                        fmt(ratio(after[1], floor)),
                        "<= 1.15",
                    )
                )
            else:
                rows.append(
                    (
                        key,
                        "batch / single-car step",
                        fmt(ratio(before[1], step)),
                        fmt(ratio(after[1], step)),
                        "<= 0.5",
                    )
                )
                for threads, what in ((1, "numba loop"), (2, "numba prange, 2 threads")):
                    mine = numba_ns.get((tier, integrator, threads))
                    rows.append(
                        (
                            key,
                            f"batch / {what}",
                            fmt(ratio(before[threads], mine)),
                            fmt(ratio(after[threads], mine)),
                            "<= 0.6",
                        )
                    )
            rows.append(
                (
                    key,
                    "one thread / two threads",
                    fmt(ratio(before[1], before[2])),
                    fmt(ratio(after[1], after[2])),
                    ">= 1.8",
                )
            )
            floor_key = f"{tier.name[:2].lower()}_libm_floor/{integ}"
            rows.append(
                (
                    key,
                    "batch / its tier's maths-library floor",
                    fmt(ratio(before[1], native.get(floor_key))),
                    fmt(ratio(after[1], native.get(floor_key))),
                    "(the lower bound)",
                )
            )
        advance = native.get(f"advance/{tier.name}/agents:1000")
        batch_rk4 = per_car(native, f"batch_step/{tier.name}/rk4/N:{cars}/threads:1")
        if advance is not None and batch_rk4 is not None and hash_floor is not None:
            rows.append(
                (
                    f"{tier.name}/rk4",
                    f"advance, 1000 agents / (batch + {hash_kernel} hash floor)",
                    "-",
                    fmt(advance / 1000 / (batch_rk4 + hash_floor)),
                    "<= 1.15",
                )
            )
    print(
        f"Targets at N = {cars}, one run: before = the car-by-car loop on the batch's threads, "
        "after = the batch in lanes"
    )
    table(("tier/integrator", "ratio", "before", "after", "target"), rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per figure (default 5)")
    parser.add_argument(
        "--native",
        default=DEFAULT_NATIVE,
        help="native benchmark binary, or 'none' (default: %(default)s)",
    )
    parser.add_argument("--native-repetitions", type=int, default=3)
    parser.add_argument(
        "--quick",
        action="store_true",
        help="tiny workloads, to check that the script runs; figures meaningless",
    )
    args = parser.parse_args(argv)
    repeats = 1 if args.quick else args.repeats
    print(
        f"vorne {vorne.__version__}, Python {sys.version.split()[0]}, "
        f"{len(os.sched_getaffinity(0))} cores available\n"
    )
    native = (
        {} if args.quick else native_medians(args.native, args.native_repetitions, NATIVE_FILTER)
    )
    if native:
        rows = []
        for name, ns in native.items():
            if name.startswith(("car_loop/", "batch_step/", "lanes/")):
                cars = int(name.split("N:")[1].split("/")[0])
                rows.append((name, fmt(ns / cars, 1)))
            elif name.startswith("advance/"):
                rows.append((name + " (per agent-step)", fmt(ns / 1000, 1)))
            elif "update_states" in name:
                rows.append((name + " (per state)", fmt(ns / 1000, 1)))
            else:
                rows.append((name, fmt(ns, 1)))
        print("Native suite, same run [ns; per car-step where a count of cars is named]")
        table(("benchmark", "ns"), rows, left=1)
    numba_ns = {} if args.quick or not native else numba_figures(4096, repeats)
    targets(native, numba_ns)
    bench(built_tiers(), repeats, native, args.quick)
    fixed_cost(repeats, native, args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
