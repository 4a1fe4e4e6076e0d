#!/usr/bin/env python3
"""What cars that differ cost the lanes, against cars that are all alike.

vorne.Batch steps cars W at a time; where the cars of one lane group take
different sides of a branch (one accelerating, its neighbour braking), the
group forms both sides, and the maths library's own branches see arguments
that differ from car to car. This times, side by side in one run, N cars
cornering at 5 m/s with one command for all and with a command per car drawn
with random signs (steer in [-0.3, 0.3] rad, acceleration in [-8, 8] m/s^2),
after 20 steps to settle; best of the repetitions, ns per car-step, one thread.

    taskset -c 0 python3 benchmarks/bench_lane_divergence.py [--cars N] [--repeats N]
"""

import argparse
import time

import numpy as np

import vorne


def per_car_step(tier: vorne.Tier, inputs: np.ndarray, repeats: int, steps: int = 50) -> float:
    batch = vorne.Batch(tier, vorne.load_car("default"), count=len(inputs), threads=1)
    batch.states[:, vorne.STATE_FIELDS.index("vel_body.x")] = 5.0
    for _ in range(20):
        batch.step(inputs, 0.01)
    start = batch.states.copy()
    best = float("inf")
    for _ in range(repeats):
        batch.states = start
        begin = time.perf_counter()
        for _ in range(steps):
            batch.step(inputs, 0.01)
        best = min(best, (time.perf_counter() - begin) / steps / len(inputs) * 1e9)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--cars", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    same = np.ascontiguousarray(np.tile([0.1, 1.0], (args.cars, 1)))
    mixed = np.ascontiguousarray(
        np.column_stack([rng.uniform(-0.3, 0.3, args.cars), rng.uniform(-8.0, 8.0, args.cars)])
    )
    print(f"vorne {vorne.__version__}, {args.cars} cars, RK4, dt 0.01 s [ns per car-step]")
    print(f"{'tier':<16} {'one command':>12} {'random signs':>13} {'ratio':>7}")
    for tier in (vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack):
        a = per_car_step(tier, same, args.repeats)
        b = per_car_step(tier, mixed, args.repeats)
        print(f"{tier.name:<16} {a:>12.0f} {b:>13.0f} {b / a:>6.2f}x")


if __name__ == "__main__":
    main()
