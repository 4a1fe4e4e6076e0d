#!/usr/bin/env python3
"""vorne's step set against the vehicle models users would pick instead, side by side in one run.

Every model is stepped at dt = 1 ms from a car in a steady turn, and the
figures are times per step with the ratio to vorne beside them:

- vorne: VehicleModel.step from Python for L1_Bicycle and L2_DoubleTrack, RK4
  and semi-implicit Euler, from the state bench_python.py and bench_batch.py
  time (two seconds into the step-steer conformance scenario, cornering at
  about 4.9 m/s), and the native figures step/<tier>/<integrator> of the native
  suite, which this script starts itself (--native PATH; "none" to skip).
- commonroad-vehicle-models (PyPI, pure Python): the single-track
  vehicle_dynamics_st and the multi-body vehicle_dynamics_mb (29 states,
  Magic Formula tyres with combined slip), each with the bundled parameter set
  of vehicle 2, integrated by a fixed-step RK4 written in Python at the same
  dt: one step is four derivative calls. Python figures only.
- numba (PyPI): the single-track that the 1/10-scale racing gyms ship,
  transcribed here: kinematic/dynamic single-track about the centre of mass,
  linear tyres (cornering stiffness per axle, scaled by friction and by the
  axle load with longitudinal load transfer), the steering-rate and
  acceleration constraints, and the switch to the kinematic model below
  0.5 m/s; the gyms' default 1/10-scale car. Its derivative builds a fresh
  numpy array per call, as shipped. The fixed-step RK4 is jitted too
  (@njit, no fastmath). "Python" is one call of the jitted step per step from
  a Python loop; "native" is a jitted loop over the steps, timed as one call.

Single-track peers are compared with vorne L1_Bicycle RK4, the multi-body one
with vorne L2_DoubleTrack RK4 (both peers integrate with RK4); the ratio is the
peer's time over vorne's in the same column, so 3.00 means vorne is three times
faster. The two full-size commonroad cars start at 10 m/s with 0.05 rad of
steer, the gym car at vorne's speed and steer; each settles for two seconds
with its inputs held (zero steering rate, zero acceleration) before it is timed,
and the table shows each timed state's speed and yaw rate: turning, not at rest.

The Python figures are medians over interleaved rounds: every round times each
model once, in an order shuffled per round, with the garbage collector off,
after a warm-up run (which is also when numba compiles). The native vorne
figures are medians of --benchmark_repetitions runs of the native suite,
interleaved at random, started before the Python rounds.

The peers are optional: pip install ".[peers]" (or commonroad-vehicle-models
and numba by name). A peer that is not installed is skipped with a line saying
so.

    python3 benchmarks/bench_peers.py [--rounds N] [--native PATH|none] [--quick]

Pin it to one core for steadier figures: taskset -c 0 python3 benchmarks/bench_peers.py
"""

import argparse
import gc
import math
import os
import random
import statistics
import sys
import time
from importlib import metadata

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)
from bench_python import (  # noqa: E402  (helpers shared with the module's own benchmark)
    DEFAULT_NATIVE,
    INTEGRATORS,
    fmt,
    integrator_text,
    moving_state,
    native_medians,
    table,
    vorne,
)

DT = 0.001
SETTLE_STEPS = 2000  # two seconds at DT, as the vorne state is two seconds into its scenario
G = 9.81


class Row:
    """One line of the table.

    label: what is stepped; reference: the label of the vorne row its ratios
    are taken against; python_run / native_run: callables that take a step
    count, advance that many steps from the timed state and return nothing (or
    None where the column does not apply); calls / native_calls: steps per timed
    run of each; speed / yaw_rate: the timed state [m/s, rad/s], to show the car
    is turning. python_ns / native_ns: the measured medians [ns per step], or
    the native suite's figure for vorne's native column."""

    def __init__(
        self,
        label,
        reference,
        calls,
        python_run=None,
        native_run=None,
        speed=None,
        yaw_rate=None,
        native_calls=None,
    ):
        self.label = label
        self.reference = reference
        self.calls = calls
        self.native_calls = calls if native_calls is None else native_calls
        self.python_run = python_run
        self.native_run = native_run
        self.speed = speed
        self.yaw_rate = yaw_rate
        self.python_ns = None
        self.native_ns = None


# --- vorne ----------------------------------------------------------------------------------


def vorne_label(tier, integrator):
    return f"vorne {tier.name} {integrator_text(integrator)}"


REFERENCE_SINGLE_TRACK = vorne_label(vorne.Tier.L1_Bicycle, vorne.Integrator.RK4)
REFERENCE_MULTI_BODY = vorne_label(vorne.Tier.L2_DoubleTrack, vorne.Integrator.RK4)


def vorne_rows(native, calls):
    rows = []
    for tier in (vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack):
        for integrator in INTEGRATORS:
            model = vorne.VehicleModel.create(tier, vorne.VehicleParams(), integrator)
            state, command = moving_state(tier, integrator)
            step = model.step

            def run(n, state=state, command=command, step=step):
                s = state.copy()
                for _ in range(n):
                    step(s, command, DT)

            reference = (
                REFERENCE_SINGLE_TRACK if tier == vorne.Tier.L1_Bicycle else REFERENCE_MULTI_BODY
            )
            row = Row(
                vorne_label(tier, integrator),
                reference,
                calls,
                python_run=run,
                speed=math.hypot(state.vel_body.x, state.vel_body.y),
                yaw_rate=state.yaw_rate,
            )
            row.native_ns = native.get(f"step/{tier.name}/{integrator_text(integrator)}")
            rows.append(row)
    return rows


# --- commonroad-vehicle-models --------------------------------------------------------------


def rk4_python(f, x, u, p, dt):
    """One classic RK4 step of x' = f(x, u, p) on plain lists: four derivative calls."""
    k1 = f(x, u, p)
    k2 = f([xi + 0.5 * dt * ki for xi, ki in zip(x, k1)], u, p)
    k3 = f([xi + 0.5 * dt * ki for xi, ki in zip(x, k2)], u, p)
    k4 = f([xi + dt * ki for xi, ki in zip(x, k3)], u, p)
    return [
        xi + dt / 6.0 * (a + 2.0 * b + 2.0 * c + d) for xi, a, b, c, d in zip(x, k1, k2, k3, k4)
    ]


def commonroad_rows(calls_st, calls_mb, settle_steps):
    try:
        from vehiclemodels.init_mb import init_mb
        from vehiclemodels.parameters_vehicle2 import parameters_vehicle2
        from vehiclemodels.vehicle_dynamics_mb import vehicle_dynamics_mb
        from vehiclemodels.vehicle_dynamics_st import vehicle_dynamics_st
    except ImportError as error:
        print(
            f"skipping commonroad-vehicle-models: not installed ({error}); "
            f'pip install ".[peers]" to include it'
        )
        return []
    p = parameters_vehicle2()
    # x, y, steer, speed, yaw, yaw rate, sideslip: a straight start with the wheels turned.
    start = [0.0, 0.0, 0.05, 10.0, 0.0, 0.0, 0.0]
    u = [0.0, 0.0]  # steering rate, acceleration: held, so the car settles into a steady turn
    rows = []
    for label, f, x, calls, reference, yaw_rate_index in (
        (
            "commonroad st (RK4)",
            vehicle_dynamics_st,
            list(start),
            calls_st,
            REFERENCE_SINGLE_TRACK,
            5,
        ),
        (
            "commonroad mb (RK4)",
            vehicle_dynamics_mb,
            init_mb(list(start), p),
            calls_mb,
            REFERENCE_MULTI_BODY,
            5,
        ),
    ):
        for _ in range(settle_steps):
            x = rk4_python(f, x, u, p, DT)
        if not all(math.isfinite(v) for v in x):
            raise RuntimeError(f"{label}: the state is not finite after settling: {x}")
        settled = list(x)

        def run(n, f=f, settled=settled):
            x = list(settled)
            for _ in range(n):
                x = rk4_python(f, x, u, p, DT)

        speed = settled[3] if f is vehicle_dynamics_st else math.hypot(settled[3], settled[10])
        rows.append(
            Row(
                label,
                reference,
                calls,
                python_run=run,
                speed=speed,
                yaw_rate=settled[yaw_rate_index],
            )
        )
    return rows


# --- numba: the racing gyms' single-track ---------------------------------------------------

# The gyms' default 1/10-scale car: friction, front and rear cornering stiffness
# [1/rad], centre of mass to front and rear axle [m], its height [m], mass [kg],
# yaw inertia [kg m^2], steering angle and rate limits [rad, rad/s], the speed
# above which acceleration is power-limited, the acceleration limit, the speed
# limits [m/s, m/s^2].
GYM_CAR = (
    1.0489,
    4.718,
    5.4562,
    0.15875,
    0.17145,
    0.074,
    3.74,
    0.04712,
    -0.4189,
    0.4189,
    -3.2,
    3.2,
    7.319,
    9.51,
    -5.0,
    20.0,
)


def build_gym_single_track(njit, np):
    """The jitted functions: derivative, RK4 step and a loop of RK4 steps."""

    @njit
    def steering_constraint(steer, steer_rate, s_min, s_max, sv_min, sv_max):
        if (steer <= s_min and steer_rate <= 0) or (steer >= s_max and steer_rate >= 0):
            steer_rate = 0.0
        elif steer_rate <= sv_min:
            steer_rate = sv_min
        elif steer_rate >= sv_max:
            steer_rate = sv_max
        return steer_rate

    @njit
    def accl_constraints(vel, accl, v_switch, a_max, v_min, v_max):
        if vel > v_switch:
            pos_limit = a_max * v_switch / vel
        else:
            pos_limit = a_max
        if (vel <= v_min and accl <= 0) or (vel >= v_max and accl >= 0):
            accl = 0.0
        elif accl <= -a_max:
            accl = -a_max
        elif accl >= pos_limit:
            accl = pos_limit
        return accl

    @njit
    def dynamics_ks(
        x,
        u_init,
        mu,
        C_Sf,
        C_Sr,
        lf,
        lr,
        h,
        m,
        I_z,
        s_min,
        s_max,
        sv_min,
        sv_max,
        v_switch,
        a_max,
        v_min,
        v_max,
    ):
        lwb = lf + lr
        u = np.array(
            [
                steering_constraint(x[2], u_init[0], s_min, s_max, sv_min, sv_max),
                accl_constraints(x[3], u_init[1], v_switch, a_max, v_min, v_max),
            ]
        )
        return np.array(
            [x[3] * np.cos(x[4]), x[3] * np.sin(x[4]), u[0], u[1], x[3] / lwb * np.tan(x[2])]
        )

    @njit
    def dynamics_st(
        x,
        u_init,
        mu,
        C_Sf,
        C_Sr,
        lf,
        lr,
        h,
        m,
        I_z,
        s_min,
        s_max,
        sv_min,
        sv_max,
        v_switch,
        a_max,
        v_min,
        v_max,
    ):
        # x: x, y, steer, speed, yaw, yaw rate, sideslip; u: steering rate, acceleration
        g = 9.81
        u = np.array(
            [
                steering_constraint(x[2], u_init[0], s_min, s_max, sv_min, sv_max),
                accl_constraints(x[3], u_init[1], v_switch, a_max, v_min, v_max),
            ]
        )
        if abs(x[3]) < 0.5:
            lwb = lf + lr
            f_ks = dynamics_ks(
                x[0:5],
                u,
                mu,
                C_Sf,
                C_Sr,
                lf,
                lr,
                h,
                m,
                I_z,
                s_min,
                s_max,
                sv_min,
                sv_max,
                v_switch,
                a_max,
                v_min,
                v_max,
            )
            f = np.hstack(
                (
                    f_ks,
                    np.array(
                        [u[1] / lwb * np.tan(x[2]) + x[3] / (lwb * np.cos(x[2]) ** 2) * u[0], 0.0]
                    ),
                )
            )
        else:
            f = np.array(
                [
                    x[3] * np.cos(x[6] + x[4]),
                    x[3] * np.sin(x[6] + x[4]),
                    u[0],
                    u[1],
                    x[5],
                    -mu
                    * m
                    / (x[3] * I_z * (lr + lf))
                    * (lf**2 * C_Sf * (g * lr - u[1] * h) + lr**2 * C_Sr * (g * lf + u[1] * h))
                    * x[5]
                    + mu
                    * m
                    / (I_z * (lr + lf))
                    * (lr * C_Sr * (g * lf + u[1] * h) - lf * C_Sf * (g * lr - u[1] * h))
                    * x[6]
                    + mu * m / (I_z * (lr + lf)) * lf * C_Sf * (g * lr - u[1] * h) * x[2],
                    (
                        mu
                        / (x[3] ** 2 * (lr + lf))
                        * (C_Sr * (g * lf + u[1] * h) * lr - C_Sf * (g * lr - u[1] * h) * lf)
                        - 1
                    )
                    * x[5]
                    - mu
                    / (x[3] * (lr + lf))
                    * (C_Sr * (g * lf + u[1] * h) + C_Sf * (g * lr - u[1] * h))
                    * x[6]
                    + mu / (x[3] * (lr + lf)) * (C_Sf * (g * lr - u[1] * h)) * x[2],
                ]
            )
        return f

    @njit
    def rk4_step(
        x,
        u,
        dt,
        mu,
        C_Sf,
        C_Sr,
        lf,
        lr,
        h,
        m,
        I_z,
        s_min,
        s_max,
        sv_min,
        sv_max,
        v_switch,
        a_max,
        v_min,
        v_max,
    ):
        k1 = dynamics_st(
            x,
            u,
            mu,
            C_Sf,
            C_Sr,
            lf,
            lr,
            h,
            m,
            I_z,
            s_min,
            s_max,
            sv_min,
            sv_max,
            v_switch,
            a_max,
            v_min,
            v_max,
        )
        k2 = dynamics_st(
            x + dt * (k1 / 2),
            u,
            mu,
            C_Sf,
            C_Sr,
            lf,
            lr,
            h,
            m,
            I_z,
            s_min,
            s_max,
            sv_min,
            sv_max,
            v_switch,
            a_max,
            v_min,
            v_max,
        )
        k3 = dynamics_st(
            x + dt * (k2 / 2),
            u,
            mu,
            C_Sf,
            C_Sr,
            lf,
            lr,
            h,
            m,
            I_z,
            s_min,
            s_max,
            sv_min,
            sv_max,
            v_switch,
            a_max,
            v_min,
            v_max,
        )
        k4 = dynamics_st(
            x + dt * k3,
            u,
            mu,
            C_Sf,
            C_Sr,
            lf,
            lr,
            h,
            m,
            I_z,
            s_min,
            s_max,
            sv_min,
            sv_max,
            v_switch,
            a_max,
            v_min,
            v_max,
        )
        return x + dt * (1 / 6) * (k1 + 2 * k2 + 2 * k3 + k4)

    @njit
    def rk4_steps(
        x,
        u,
        dt,
        n,
        mu,
        C_Sf,
        C_Sr,
        lf,
        lr,
        h,
        m,
        I_z,
        s_min,
        s_max,
        sv_min,
        sv_max,
        v_switch,
        a_max,
        v_min,
        v_max,
    ):
        for _ in range(n):
            x = rk4_step(
                x,
                u,
                dt,
                mu,
                C_Sf,
                C_Sr,
                lf,
                lr,
                h,
                m,
                I_z,
                s_min,
                s_max,
                sv_min,
                sv_max,
                v_switch,
                a_max,
                v_min,
                v_max,
            )
        return x

    return rk4_step, rk4_steps


def numba_rows(calls, native_calls, settle_steps, speed, steer):
    try:
        import numpy as np
        from numba import njit
    except ImportError as error:
        print(
            f"skipping the numba single-track: numba not installed ({error}); "
            f'pip install ".[peers]" to include it'
        )
        return []
    rk4_step, rk4_steps = build_gym_single_track(njit, np)
    x0 = np.array([0.0, 0.0, steer, speed, 0.0, 0.0, 0.0])
    u = np.array([0.0, 0.0])
    settled = rk4_steps(x0, u, DT, settle_steps, *GYM_CAR)  # compiles both entry points' core
    rk4_step(settled, u, DT, *GYM_CAR)  # and the per-step entry point
    if not np.all(np.isfinite(settled)):
        raise RuntimeError(f"numba single-track: the state is not finite after settling: {settled}")

    def python_run(n):
        x = settled.copy()
        for _ in range(n):
            x = rk4_step(x, u, DT, *GYM_CAR)

    def native_run(n):
        rk4_steps(settled.copy(), u, DT, n, *GYM_CAR)

    row = Row(
        "numba gym single-track (RK4)",
        REFERENCE_SINGLE_TRACK,
        calls,
        python_run=python_run,
        native_run=native_run,
        speed=float(settled[3]),
        yaw_rate=float(settled[5]),
        native_calls=native_calls,
    )
    return [row]


# --- measurement ----------------------------------------------------------------------------


def measure(rows, rounds, seed=1):
    """Fill python_ns and native_ns (where the script times the native column itself): median
    per-step time over `rounds` rounds, each timing every run once in a shuffled order."""
    jobs = []
    for row in rows:
        if row.python_run is not None:
            jobs.append((row, "python_ns", row.python_run, row.calls))
        if row.native_run is not None:
            jobs.append((row, "native_ns", row.native_run, row.native_calls))
    for _, _, run, n in jobs:  # warm-up
        run(n)
    samples = {id(job): [] for job in jobs}
    order = list(jobs)
    shuffle = random.Random(seed).shuffle
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(rounds):
            shuffle(order)
            for job in order:
                _, _, run, n = job
                start = time.perf_counter()
                run(n)
                samples[id(job)].append((time.perf_counter() - start) * 1e9 / n)
    finally:
        if gc_was_enabled:
            gc.enable()
    for job in jobs:
        row, column, _, _ = job
        setattr(row, column, statistics.median(samples[id(job)]))


def ratio(value, reference):
    return None if value is None or reference is None else value / reference


def print_table(rows):
    by_label = {r.label: r for r in rows}
    print(
        f"Time per step at dt = {DT * 1e3:g} ms [ns], of a car in a steady turn (speed [m/s], "
        f"yaw rate [rad/s]); ratio = model / its vorne reference in the same column "
        f"(above 1: vorne is faster)"
    )
    lines = []
    for r in rows:
        ref = by_label.get(r.reference)
        lines.append(
            (
                r.label,
                r.reference.replace("vorne ", ""),
                fmt(r.speed, 2),
                fmt(r.yaw_rate, 3),
                fmt(r.python_ns, 0),
                fmt(ratio(r.python_ns, ref and ref.python_ns)),
                fmt(r.native_ns, 0),
                fmt(ratio(r.native_ns, ref and ref.native_ns)),
            )
        )
    table(("model", "against", "speed", "yaw rate", "Python", "ratio", "native", "ratio"), lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15, help="interleaved rounds (default 15)")
    parser.add_argument(
        "--native",
        default=DEFAULT_NATIVE,
        help="native benchmark binary, or 'none' (default: %(default)s)",
    )
    parser.add_argument(
        "--native-repetitions",
        type=int,
        default=10,
        help="--benchmark_repetitions for the native suite (default 10)",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="tiny workloads, to check that the script runs; figures meaningless",
    )
    args = parser.parse_args(argv)

    rounds = 1 if args.quick else args.rounds
    scale = 100 if args.quick else 1
    settle = 20 if args.quick else SETTLE_STEPS
    print(f"vorne {vorne.__version__}, Python {sys.version.split()[0]}")
    versions = []
    for dist in ("commonroad-vehicle-models", "numba"):
        try:
            versions.append(f"{dist} {metadata.version(dist)}")
        except metadata.PackageNotFoundError:
            versions.append(f"{dist} not installed")
    print(", ".join(versions) + "\n")

    native = (
        {}
        if args.quick
        else native_medians(
            args.native, args.native_repetitions, name_filter="^step/L[12][^/]*/[^/]+$"
        )
    )
    rows = vorne_rows(native, 20000 // scale)
    vorne_state, _ = moving_state(vorne.Tier.L1_Bicycle, vorne.Integrator.RK4)
    rows += numba_rows(
        20000 // scale,
        200000 // scale,
        settle,
        speed=math.hypot(vorne_state.vel_body.x, vorne_state.vel_body.y),
        steer=vorne_state.steer,
    )
    rows += commonroad_rows(10000 // scale, 1000 // scale, settle)
    print()
    measure(rows, rounds)
    print_table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
