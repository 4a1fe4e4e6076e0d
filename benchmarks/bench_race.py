"""Environment steps per second of vorne/Race-v0, beside Gymnasium's SyncVectorEnv and the
physics alone, with the share of each part of an environment step.

For each tier, environment count and scan size three things are timed over
``--repeats`` interleaved rounds (the median round counts): the vector entry
point, Gymnasium's SyncVectorEnv over single environments (both reset with the
same seed and stepped with the same uniformly random actions), and the
physics of the same cars alone: one ``vorne.Batch`` call a step. Steps per
second count environment steps (vector steps times environments); "env /
physics" is the time of a vector step over that of the physics of its cars.

The breakdown times the parts of the vector entry point's step by wrapping
them: the physics (``Cars.step``), the placement on the track (Frenet
projection, footprints, track limits), the lap book, the observation (scan
included) and the rest (actions, resets, delays, infos, Python).

    python3 benchmarks/bench_race.py [--envs 1 64 1024] [--tiers L1_Bicycle L2_DoubleTrack]
                                     [--scans 0 64] [--scan-range 10] [--no-sync]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections import defaultdict
from typing import Any, Callable, Dict, List

import gymnasium as gym
import numpy as np

import vorne
from vorne.race import solo


def make(mode: str, tier: str, num_envs: int, track: str, scan: int, scan_range: float) -> Any:
    env = gym.make_vec(
        "vorne/Race-v0",
        num_envs=num_envs,
        vectorization_mode=mode,
        track=track,
        tier=tier,
        time_limit=20.0,
        start="random",
        start_speed=3.0,
        scan_rays=scan,
        scan_range=scan_range,
    )
    env.reset(seed=1)
    return env


def timed_round(env: Any, actions: np.ndarray) -> float:
    begin = time.perf_counter()
    for a in actions:
        env.step(a)
    return time.perf_counter() - begin


def physics_round(batch: vorne.Batch, inputs: np.ndarray, dt: float, steps: int) -> float:
    begin = time.perf_counter()
    for _ in range(steps):
        batch.step(inputs, dt)
    return time.perf_counter() - begin


class Timers:
    """Wraps callables so that the time spent in each is summed under a label."""

    def __init__(self) -> None:
        self.spent: Dict[str, float] = defaultdict(float)

    def wrap(self, label: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def timed(*args: Any, **kwargs: Any) -> Any:
            begin = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[label] += time.perf_counter() - begin

        return timed


def breakdown(env: Any, actions: np.ndarray) -> Dict[str, float]:
    """Shares of one vector entry point's step time, measured over ``actions``."""
    core = env.unwrapped.core
    timers = Timers()
    saved = (core.cars.step, solo.place, core.book.update, core.observer.observe)
    core.cars.step = timers.wrap("physics", core.cars.step)
    solo.place = timers.wrap("placement", solo.place)
    core.book.update = timers.wrap("laps", core.book.update)
    core.observer.observe = timers.wrap("observation", core.observer.observe)
    try:
        total = timed_round(env, actions)
    finally:
        core.cars.step, solo.place, core.book.update, core.observer.observe = saved
    shares = {
        label: timers.spent[label] / total
        for label in ("physics", "placement", "laps", "observation")
    }
    shares["rest"] = 1.0 - sum(shares.values())
    return shares


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, nargs="+", default=[1, 64, 1024])
    parser.add_argument("--tiers", nargs="+", default=["L1_Bicycle", "L2_DoubleTrack"])
    parser.add_argument(
        "--scans", type=int, nargs="+", default=[0, 64], help="beams of the scan (0: none)"
    )
    parser.add_argument("--scan-range", type=float, default=10.0, help="the scan's range [m]")
    parser.add_argument("--track", default="oval")
    parser.add_argument(
        "--steps", type=int, default=0, help="vector steps a round (default: by size)"
    )
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--no-sync", action="store_true", help="leave out SyncVectorEnv")
    args = parser.parse_args()

    print(
        f"vorne {vorne.__version__}, gymnasium {gym.__version__}, track {args.track}, "
        f"scan range {args.scan_range:g} m, random actions"
    )
    print(
        f"{'tier':<16} {'envs':>5} {'scan':>5} {'vector entry point':>19} {'SyncVectorEnv':>14} "
        f"{'vs sync':>8} {'physics alone':>14} {'env/physics':>12}"
    )
    rng = np.random.default_rng(0)
    shares: List[Any] = []
    for tier in args.tiers:
        for scan in args.scans:
            for num_envs in args.envs:
                steps = args.steps or max(5, min(400, 20000 // num_envs))
                actions = rng.uniform(-1.0, 1.0, size=(steps, num_envs, 2))
                modes = ["vector_entry_point"] + ([] if args.no_sync else ["sync"])
                envs = {
                    mode: make(mode, tier, num_envs, args.track, scan, args.scan_range)
                    for mode in modes
                }
                sync_steps = max(2, min(steps, 4000 // num_envs // max(1, scan // 16)))
                core = envs["vector_entry_point"].unwrapped.core
                batch = vorne.Batch(core.tier, core.params, count=num_envs)
                batch.states = core.cars.states
                inputs = np.ascontiguousarray(
                    core.action_map.commands(actions[0], core.cars.states[:, 6])
                )
                rounds: Dict[str, List[float]] = {mode: [] for mode in [*modes, "physics"]}
                for _ in range(args.repeats):
                    rounds["vector_entry_point"].append(
                        timed_round(envs["vector_entry_point"], actions) / steps
                    )
                    if "sync" in envs:
                        rounds["sync"].append(
                            timed_round(envs["sync"], actions[:sync_steps]) / sync_steps
                        )
                    rounds["physics"].append(physics_round(batch, inputs, core.dt, steps) / steps)
                per_step = {mode: statistics.median(r) for mode, r in rounds.items()}
                rate = {mode: num_envs / seconds for mode, seconds in per_step.items()}
                sync_text = (
                    f"{rate['sync']:>14,.0f} {rate['vector_entry_point'] / rate['sync']:>7.1f}x"
                    if "sync" in rate
                    else f"{'-':>14} {'-':>8}"
                )
                print(
                    f"{tier:<16} {num_envs:>5} {scan:>5} {rate['vector_entry_point']:>19,.0f} "
                    f"{sync_text} {rate['physics']:>14,.0f} "
                    f"{per_step['vector_entry_point'] / per_step['physics']:>11.2f}x",
                    flush=True,
                )
                if num_envs == max(args.envs):
                    shares.append(
                        (tier, num_envs, scan, breakdown(envs["vector_entry_point"], actions))
                    )
                for env in envs.values():
                    env.close()
    print("\nShare of a vector entry point step")
    labels = ("physics", "placement", "laps", "observation", "rest")
    print(f"{'tier':<16} {'envs':>5} {'scan':>5} " + " ".join(f"{label:>12}" for label in labels))
    for tier, num_envs, scan, part in shares:
        print(
            f"{tier:<16} {num_envs:>5} {scan:>5} "
            + " ".join(f"{100 * part[label]:>11.1f}%" for label in labels)
        )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
