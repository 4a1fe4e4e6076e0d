"""Environment steps per second of vorne/Race-v0: the vector entry point against
Gymnasium's SyncVectorEnv over single environments, side by side in one run.

For each tier and environment count both vectorisations are built, reset with
the same seed and stepped with the same random actions; each is timed over
``--repeats`` interleaved rounds of ``--steps`` vector steps and the median
round counts. Steps per second count environment steps (vector steps times
environments).

    python3 benchmarks/bench_race.py [--envs 1 64 1024] [--tiers L1_Bicycle L2_DoubleTrack]
"""

from __future__ import annotations

import argparse
import statistics
import time

import gymnasium as gym
import numpy as np

import vorne
from vorne.race.stepping import CarBatch


def make(mode: str, tier: str, num_envs: int, track: str):  # type: ignore[no-untyped-def]
    env = gym.make_vec("vorne/Race-v0", num_envs=num_envs, vectorization_mode=mode,
                       track=track, tier=tier, time_limit=20.0, start="random", start_speed=3.0)
    env.reset(seed=1)
    return env


def timed_round(env, actions) -> float:  # type: ignore[no-untyped-def]
    begin = time.perf_counter()
    for a in actions:
        env.step(a)
    return time.perf_counter() - begin


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, nargs="+", default=[1, 64, 1024])
    parser.add_argument("--tiers", nargs="+", default=["L1_Bicycle", "L2_DoubleTrack"])
    parser.add_argument("--track", default="oval")
    parser.add_argument("--steps", type=int, default=0, help="vector steps a round (default: by size)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    print(f"vorne {vorne.__version__}, gymnasium {gym.__version__}, track {args.track}; "
          f"cars stepped by {'vorne.Batch' if CarBatch(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), 1).uses_batch else 'VehicleModel.step per car'}")
    print(f"{'tier':<16} {'envs':>5} {'vector entry point':>19} {'SyncVectorEnv':>14} {'ratio':>6}")
    rng = np.random.default_rng(0)
    for tier in args.tiers:
        for num_envs in args.envs:
            steps = args.steps or max(5, min(400, 20000 // num_envs))
            actions = rng.uniform([-0.3, 0.0], [0.3, 0.6], size=(steps, num_envs, 2))
            envs = {mode: make(mode, tier, num_envs, args.track) for mode in ("vector_entry_point", "sync")}
            rounds: dict = {mode: [] for mode in envs}
            for _ in range(args.repeats):
                for mode, env in envs.items():
                    rounds[mode].append(timed_round(env, actions))
            rate = {mode: steps * num_envs / statistics.median(r) for mode, r in rounds.items()}
            for env in envs.values():
                env.close()
            print(f"{tier:<16} {num_envs:>5} {rate['vector_entry_point']:>19,.0f} {rate['sync']:>14,.0f} "
                  f"{rate['vector_entry_point'] / rate['sync']:>5.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
