#!/usr/bin/env python3
"""vorne.Batch against a numba loop of vorne's own L0 and L1 models.

What a user with thousands of cars would otherwise write: the L0 kinematic and
L1 single-track steps of vorne, transcribed formula by formula into numba
(@njit, no fastmath, the C maths library's functions through math), and a loop
over the cars, one step per call; and the same loop with prange over the
cars. Before any timing the script steps both from the same moving states and
checks that every state comes out bit for bit what vorne.Batch gives; a model
that does not match is reported and not timed.

Figures, per car-step at N cars (default 4096), median of --repeats runs:
  numba loop, one thread                 against vorne.Batch(threads=1)
  numba prange, numba.set_num_threads(2) against vorne.Batch(threads=2)
for both integrators; the ratio is Batch over numba (below 1: Batch is faster).

    taskset -c 0,1 python3 benchmarks/bench_batch_numba.py [--cars N] [--repeats N] [--quick]

numba comes with the peer extra: pip install ".[peers]".
"""

import argparse
import math
import os
import sys

import numpy as np

import vorne
from bench_python import INTEGRATORS, fmt, integrator_text, median_time, moving_state, table

DT = 0.001
G = 9.80665
RK4, SIE = 0, 1

# Columns of a Batch.states row: the VehicleState record in declaration order.
POS_X, POS_Y, POS_Z, YAW = 0, 1, 2, 3
VEL_X, VEL_Y, VEL_Z = 6, 7, 8
RATE_X, RATE_Y, RATE_Z = 9, 10, 11
STEER, STEER_RATE = 16, 17


def l0_constants(p):
    wheelbase = p.lf + p.lr
    return (p.steer_max, p.decel_max, p.accel_max, p.v_max, p.lr, wheelbase, 1.0 / wheelbase)


def l1_constants(p):
    w = p.lf + p.lr
    fz_front = ((p.mass * G) * p.lr) / w
    fz_rear = ((p.mass * G) * p.lf) / w
    return (
        p.steer_max,
        p.decel_max,
        p.accel_max,
        p.v_max,
        p.mass,
        p.izz,
        p.lf,
        p.lr,
        p.c_alpha_f,
        p.c_alpha_r,
        p.drag_coeff,
        p.v_eps,
        (p.roll_resist * p.mass) * G,
        fz_front * p.mu_clip,
        fz_rear * p.mu_clip,
    )


def build_models(njit, prange):
    """The jitted steps: (loop, prange loop) per tier, each stepping every row once."""

    @njit(inline="always")
    def clamp(v, lo, hi):
        if v < lo:
            return lo
        if hi < v:
            return hi
        return v

    @njit(inline="always")
    def l0_car(s, u, dt, integrator, k):
        steer_max, decel_max, accel_max, v_max, lr, wheelbase, inv_wheelbase = k
        delta = clamp(u[0], -steer_max, steer_max)
        v_in = math.copysign(math.hypot(s[VEL_X], s[VEL_Y]), s[VEL_X])
        accel = clamp(u[1], -decel_max, accel_max)
        if (v_in >= v_max and accel > 0.0) or (v_in <= -v_max and accel < 0.0):
            accel = 0.0
        tan_delta = math.tan(delta)
        beta = math.atan2(lr * tan_delta, wheelbase)
        cos_beta = math.cos(beta)
        sin_beta = math.sin(beta)
        v, x, y, yaw = v_in, s[POS_X], s[POS_Y], s[YAW]
        if integrator == SIE:
            v = v + dt * accel
            course = yaw + beta
            x = x + dt * (v * math.cos(course))
            y = y + dt * (v * math.sin(course))
            yaw = yaw + dt * (((v * cos_beta) * tan_delta) * inv_wheelbase)
        else:
            h = 0.5 * dt
            c1 = yaw + beta
            k1x, k1y, k1w = (
                v * math.cos(c1),
                v * math.sin(c1),
                ((v * cos_beta) * tan_delta) * inv_wheelbase,
            )
            v2, w2 = v + h * accel, yaw + h * k1w
            c2 = w2 + beta
            k2x, k2y, k2w = (
                v2 * math.cos(c2),
                v2 * math.sin(c2),
                ((v2 * cos_beta) * tan_delta) * inv_wheelbase,
            )
            v3, w3 = v + h * accel, yaw + h * k2w
            c3 = w3 + beta
            k3x, k3y, k3w = (
                v3 * math.cos(c3),
                v3 * math.sin(c3),
                ((v3 * cos_beta) * tan_delta) * inv_wheelbase,
            )
            v4, w4 = v + dt * accel, yaw + dt * k3w
            c4 = w4 + beta
            k4x, k4y, k4w = (
                v4 * math.cos(c4),
                v4 * math.sin(c4),
                ((v4 * cos_beta) * tan_delta) * inv_wheelbase,
            )
            w = dt / 6.0
            v = v + w * (((accel + 2.0 * accel) + 2.0 * accel) + accel)
            x = x + w * (((k1x + 2.0 * k2x) + 2.0 * k3x) + k4x)
            y = y + w * (((k1y + 2.0 * k2y) + 2.0 * k3y) + k4y)
            yaw = yaw + w * (((k1w + 2.0 * k2w) + 2.0 * k3w) + k4w)
        s[POS_X] = x
        s[POS_Y] = y
        s[YAW] = math.atan2(math.sin(yaw), math.cos(yaw))
        s[VEL_X] = v * cos_beta
        s[VEL_Y] = v * sin_beta
        s[VEL_Z] = 0.0
        s[RATE_X] = 0.0
        s[RATE_Y] = 0.0
        s[RATE_Z] = ((v * cos_beta) * tan_delta) * inv_wheelbase
        s[STEER] = delta
        s[STEER_RATE] = 0.0

    @njit(inline="always")
    def l1_rates(vx, vy, r, yaw, delta, cos_delta, sin_delta, fx_drive, k):
        (
            _,
            _,
            _,
            _,
            mass,
            izz,
            lf,
            lr,
            c_alpha_f,
            c_alpha_r,
            drag_coeff,
            v_eps,
            roll_force,
            fy_front_max,
            fy_rear_max,
        ) = k
        if vx >= 0.0:
            vx_safe = vx if vx > v_eps else v_eps  # fmax: vx is a number here
        else:
            vx_safe = vx if vx < -v_eps else -v_eps  # fmin: a NaN vx gives -v_eps
        alpha_f = math.atan2(vy + lf * r, vx_safe) - delta
        alpha_r = math.atan2(vy - lr * r, vx_safe)
        fy_f = clamp(-c_alpha_f * alpha_f, -fy_front_max, fy_front_max)
        fy_r = clamp(-c_alpha_r * alpha_r, -fy_rear_max, fy_rear_max)
        f_resist = (drag_coeff * vx) * abs(vx) + roll_force * math.tanh(vx / v_eps)
        cos_yaw = math.cos(yaw)
        sin_yaw = math.sin(yaw)
        return (
            ((fx_drive - fy_f * sin_delta) - f_resist) / mass + vy * r,
            (fy_f * cos_delta + fy_r) / mass - vx * r,
            ((lf * fy_f) * cos_delta - lr * fy_r) / izz,
            vx * cos_yaw - vy * sin_yaw,
            vx * sin_yaw + vy * cos_yaw,
            r,
        )

    @njit(inline="always")
    def l1_car(s, u, dt, integrator, k):
        steer_max, decel_max, accel_max, v_max, mass = k[0], k[1], k[2], k[3], k[4]
        delta = clamp(u[0], -steer_max, steer_max)
        accel = clamp(u[1], -decel_max, accel_max)
        if s[VEL_X] >= v_max and accel > 0.0:
            accel = 0.0
        cos_delta = math.cos(delta)
        sin_delta = math.sin(delta)
        fx_drive = mass * accel
        vx, vy, r, x, y, yaw = s[VEL_X], s[VEL_Y], s[RATE_Z], s[POS_X], s[POS_Y], s[YAW]
        if integrator == SIE:
            d = l1_rates(vx, vy, r, yaw, delta, cos_delta, sin_delta, fx_drive, k)
            vx, vy, r = vx + dt * d[0], vy + dt * d[1], r + dt * d[2]
            cos_yaw = math.cos(yaw)
            sin_yaw = math.sin(yaw)
            x = x + dt * (vx * cos_yaw - vy * sin_yaw)
            y = y + dt * (vx * sin_yaw + vy * cos_yaw)
            yaw = yaw + dt * r
        else:
            h = 0.5 * dt
            a = l1_rates(vx, vy, r, yaw, delta, cos_delta, sin_delta, fx_drive, k)
            b = l1_rates(
                vx + h * a[0],
                vy + h * a[1],
                r + h * a[2],
                yaw + h * a[5],
                delta,
                cos_delta,
                sin_delta,
                fx_drive,
                k,
            )
            c = l1_rates(
                vx + h * b[0],
                vy + h * b[1],
                r + h * b[2],
                yaw + h * b[5],
                delta,
                cos_delta,
                sin_delta,
                fx_drive,
                k,
            )
            e = l1_rates(
                vx + dt * c[0],
                vy + dt * c[1],
                r + dt * c[2],
                yaw + dt * c[5],
                delta,
                cos_delta,
                sin_delta,
                fx_drive,
                k,
            )
            w = dt / 6.0
            vx = vx + w * (((a[0] + 2.0 * b[0]) + 2.0 * c[0]) + e[0])
            vy = vy + w * (((a[1] + 2.0 * b[1]) + 2.0 * c[1]) + e[1])
            r = r + w * (((a[2] + 2.0 * b[2]) + 2.0 * c[2]) + e[2])
            x = x + w * (((a[3] + 2.0 * b[3]) + 2.0 * c[3]) + e[3])
            y = y + w * (((a[4] + 2.0 * b[4]) + 2.0 * c[4]) + e[4])
            yaw = yaw + w * (((a[5] + 2.0 * b[5]) + 2.0 * c[5]) + e[5])
        s[VEL_X] = vx
        s[VEL_Y] = vy
        s[VEL_Z] = 0.0
        s[RATE_X] = 0.0
        s[RATE_Y] = 0.0
        s[RATE_Z] = r
        s[POS_X] = x
        s[POS_Y] = y
        s[YAW] = math.atan2(math.sin(yaw), math.cos(yaw))
        s[STEER] = delta
        s[STEER_RATE] = 0.0

    def loops(car):
        @njit
        def serial(states, inputs, dt, integrator, k):
            for i in range(states.shape[0]):
                car(states[i], inputs[i], dt, integrator, k)

        @njit(parallel=True)
        def parallel(states, inputs, dt, integrator, k):
            for i in prange(states.shape[0]):
                car(states[i], inputs[i], dt, integrator, k)

        return serial, parallel

    return {
        vorne.Tier.L0_Kinematic: (loops(l0_car), l0_constants),
        vorne.Tier.L1_Bicycle: (loops(l1_car), l1_constants),
    }


def state_row(state):
    return [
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


def fleet(tier, integrator, cars):
    """Moving cars spread around the cornering car, with commands around its own."""
    state, command = moving_state(tier, integrator)
    rng = np.random.default_rng(7)
    states = np.tile(state_row(state), (cars, 1))
    states[:, POS_X] += rng.uniform(-50.0, 50.0, cars)
    states[:, POS_Y] += rng.uniform(-50.0, 50.0, cars)
    states[:, YAW] = rng.uniform(-3.0, 3.0, cars)
    states[:, VEL_X] *= rng.uniform(0.5, 1.5, cars)
    states[:, VEL_Y] += rng.uniform(-0.2, 0.2, cars)
    states[:, RATE_Z] += rng.uniform(-0.5, 0.5, cars)
    inputs = np.column_stack(
        [
            command.steer_cmd + rng.uniform(-0.2, 0.2, cars),
            command.accel_cmd + rng.uniform(-4.0, 4.0, cars),
        ]
    )
    return states, inputs


def bits_match(tier, integrator, serial, parallel, constants, cars, steps):
    """Whether numba's loops give every state bit for bit what vorne.Batch gives."""
    params = vorne.VehicleParams()
    states, inputs = fleet(tier, integrator, cars)
    batch = vorne.Batch(tier, params, count=cars, integrator=integrator)
    batch.states = states
    mine_serial = states.copy()
    mine_parallel = states.copy()
    k = constants(params)
    code = RK4 if integrator == vorne.Integrator.RK4 else SIE
    for _ in range(steps):
        batch.step(inputs, DT)
        serial(mine_serial, inputs, DT, code, k)
        parallel(mine_parallel, inputs, DT, code, k)
    want = batch.states.view(np.uint64)
    return np.array_equal(mine_serial.view(np.uint64), want) and np.array_equal(
        mine_parallel.view(np.uint64), want
    )


def bench(tiers, cars, repeats, calls, numba):
    """Prints the comparison; returns {(tier, integrator, threads): numba ns per car-step}."""
    models = build_models(numba.njit, numba.prange)
    figures = {}
    thread_counts = (1, 2) if numba.config.NUMBA_NUM_THREADS >= 2 else (1,)
    if len(thread_counts) == 1:
        print("only one core available: two threads are not compared")
    print(
        f"{cars} cars, one step per call, median of {repeats} runs of {calls} calls "
        "[ns per car-step]; Batch/numba below 1: Batch is faster"
    )
    rows = []
    for tier in tiers:
        (serial, parallel), constants = models[tier]
        for integrator in INTEGRATORS:
            label = (tier.name, integrator_text(integrator))
            if not bits_match(tier, integrator, serial, parallel, constants, 64, 50):
                print(
                    f"{label[0]} {label[1]}: the numba model does not give vorne's bits; not timed"
                )
                continue
            params = vorne.VehicleParams()
            k = constants(params)
            code = RK4 if integrator == vorne.Integrator.RK4 else SIE
            states, inputs = fleet(tier, integrator, cars)
            for threads in thread_counts:
                batch = vorne.Batch(
                    tier, params, count=cars, integrator=integrator, threads=threads
                )
                batch.states = states
                step = batch.step
                mine = states.copy()
                numba.set_num_threads(threads)
                loop = serial if threads == 1 else parallel

                def run_batch():
                    for _ in range(calls):
                        step(inputs, DT)

                def run_numba():
                    for _ in range(calls):
                        loop(mine, inputs, DT, code, k)

                batch_ns = median_time(run_batch, repeats) * 1e9 / (calls * cars)
                numba_ns = median_time(run_numba, repeats) * 1e9 / (calls * cars)
                figures[(tier, integrator, threads)] = numba_ns
                what = "numba loop" if threads == 1 else "numba prange"
                rows.append(
                    (
                        *label,
                        threads,
                        what,
                        fmt(numba_ns, 1),
                        fmt(batch_ns, 1),
                        fmt(batch_ns / numba_ns, 2),
                    )
                )
    table(
        ("tier", "integrator", "threads", "numba", "numba ns", "Batch ns", "Batch/numba"),
        rows,
        left=4,
    )
    print(
        "every timed model gave vorne.Batch's states bit for bit "
        "(64 cars, 50 steps, loop and prange)\n"
    )
    return figures


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cars", type=int, default=4096)
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per figure (default 7)")
    parser.add_argument(
        "--quick",
        action="store_true",
        help="tiny workloads, to check that the script runs; figures meaningless",
    )
    args = parser.parse_args(argv)
    try:
        import numba
    except ImportError as error:
        print(f"numba is not installed ({error}); pip install '.[peers]'")
        return 1
    cars = 64 if args.quick else args.cars
    repeats = 1 if args.quick else args.repeats
    calls = 2 if args.quick else max(5, 200000 // cars)
    print(
        f"vorne {vorne.__version__}, numba {numba.__version__}, Python "
        f"{sys.version.split()[0]}, {len(os.sched_getaffinity(0))} cores available\n"
    )
    bench([vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle], cars, repeats, calls, numba)
    return 0


if __name__ == "__main__":
    sys.exit(main())
