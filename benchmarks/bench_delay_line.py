"""The environments' delay queue (``vorne.envs.actions.DelayLine``) beside the fixed ring it
replaced: time per push, and memory held after a few steps of a long delay.

The ring allocated ``delay`` slots when the environment was built; the queue
holds only the steps pushed so far. Both are timed in one run, interleaved
over ``--repeats`` rounds (the median counts), for each environment count and
delay, with rows as wide as a default observation (about 40 numbers).

    python3 benchmarks/bench_delay_line.py [--envs 1 64 4096] [--delays 1 5 50] [--width 40]
"""

from __future__ import annotations

import argparse
import statistics
import time
import tracemalloc
from typing import Any, Callable, List

import numpy as np

from vorne.envs.actions import DelayLine


class RingDelay:
    """The fixed ring: ``delay`` slots of (rows, width) allocated up front."""

    def __init__(self, rows: int, width: int, delay: int) -> None:
        self.delay, self.ring, self.head = delay, np.zeros((max(delay, 1), rows, width)), 0

    def push(self, values: Any) -> Any:
        out = self.ring[self.head].copy()
        self.ring[self.head] = values
        self.head = (self.head + 1) % self.delay
        return out


def per_push(line: Any, values: Any, pushes: int) -> float:
    start = time.perf_counter()
    for _ in range(pushes):
        line.push(values)
    return (time.perf_counter() - start) / pushes


def held_bytes(make: Callable[[], Any], values: Any, pushes: int) -> int:
    tracemalloc.start()
    try:
        line = make()
        for _ in range(pushes):
            line.push(values)
        current, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return current


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, nargs="+", default=[1, 64, 4096])
    parser.add_argument("--delays", type=int, nargs="+", default=[1, 5, 50])
    parser.add_argument("--width", type=int, default=40)
    parser.add_argument("--pushes", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"{'envs':>6} {'delay':>6} {'ring [us]':>10} {'queue [us]':>11} {'queue/ring':>10}")
    for envs in args.envs:
        values = np.random.default_rng(0).normal(size=(envs, args.width))
        for delay in args.delays:
            ring_times: List[float] = []
            queue_times: List[float] = []
            for _ in range(args.repeats):
                ring_times.append(per_push(RingDelay(envs, args.width, delay), values, args.pushes))
                queue_times.append(
                    per_push(DelayLine(envs, args.width, delay), values, args.pushes)
                )
            ring, queue = statistics.median(ring_times), statistics.median(queue_times)
            print(
                f"{envs:>6} {delay:>6} {ring * 1e6:>10.2f} {queue * 1e6:>11.2f} "
                f"{queue / ring:>10.2f}"
            )
    long_delay, steps = 10_000, 100
    ring_bytes = held_bytes(
        lambda: RingDelay(64, args.width, long_delay), np.ones((64, args.width)), steps
    )
    queue_bytes = held_bytes(
        lambda: DelayLine(64, args.width, long_delay), np.ones((64, args.width)), steps
    )
    print(
        f"held after {steps} steps of a {long_delay}-step delay, 64 envs: ring "
        f"{ring_bytes / 1e6:.1f} MB, queue {queue_bytes / 1e6:.2f} MB"
    )


if __name__ == "__main__":
    main()
