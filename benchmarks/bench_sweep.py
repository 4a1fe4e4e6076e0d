"""Speed-up of the sweep backends over serial, for a sweep of L2 runs.

    python3 benchmarks/bench_sweep.py [--runs 64] [--duration 20.0] [--workers 2] [--rounds 5]

The machine's two cores are shared, so the backends take turns: each round runs
serial, processes, Ray and Dask once, in that order, and a backend's figure is
its median over the rounds; its speed-up is the median of its per-round ratios
to that round's serial time. Ray and Dask run on clusters started before the
first round (as with ``--address``); the time to start a local cluster for a
single sweep (what a one-off command pays) is measured once after the rounds.
The processes backend starts its pool in every sweep, so its figure includes
that. Every sweep's merged digest must equal serial's, or the script fails.
"""

from __future__ import annotations

import argparse
import logging
import statistics
import time

from vorne.sweep import Manoeuvre, Sweep, run_sweep


def timed(runs, **kwargs):
    start = time.perf_counter()
    result = run_sweep(runs, **kwargs)
    return time.perf_counter() - start, result.digest


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=64)
    parser.add_argument("--duration", type=float, default=20.0, help="seconds simulated per run")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    steers = [0.02 + 0.3 * i / args.runs for i in range(args.runs)]
    runs = Sweep(
        tiers=["L2_DoubleTrack"],
        durations=[args.duration],
        manoeuvres=[Manoeuvre("step_steer", {"steer": steers})],
        root_seed=1,
    ).runs()
    w = args.workers

    import distributed
    import ray

    ray.init(
        num_cpus=w,
        include_dashboard=False,
        log_to_driver=False,
        object_store_memory=100 * 1024 * 1024,
    )
    cluster = distributed.LocalCluster(
        n_workers=w, threads_per_worker=1, dashboard_address=":0", silence_logs=logging.ERROR
    )
    address = cluster.scheduler_address
    backends = {
        "serial": dict(backend="serial"),
        f"processes, {w} workers": dict(backend="processes", workers=w),
        f"ray, {w} workers": dict(backend="ray", workers=w),
        f"dask, {w} workers": dict(backend="dask", workers=w, address=address),
    }
    # Workers started and vorne imported before anything is timed.
    run_sweep(runs[:w], backend="ray", workers=w)
    run_sweep(runs[:w], backend="dask", workers=w, address=address)

    times = {name: [] for name in backends}
    digests = set()
    for _ in range(args.rounds):
        for name, kwargs in backends.items():
            seconds, digest = timed(runs, **kwargs)
            times[name].append(seconds)
            digests.add(digest)
    ray.shutdown()
    cluster.close()
    cold = {
        f"ray, {w} workers, own local cluster": timed(runs, backend="ray", workers=w),
        f"dask, {w} workers, own local cluster": timed(runs, backend="dask", workers=w),
    }
    digests.update(d for _, d in cold.values())

    serial = times["serial"]
    print(f"{len(runs)} L2 step-steer runs of {args.duration} s (RK4), {args.rounds} rounds")
    print(f"{'backend':36} {'median [s]':>10} {'speed-up':>9}  per round")
    for name, seconds in times.items():
        ratios = [s / t for s, t in zip(serial, seconds)]
        print(
            f"{name:36} {statistics.median(seconds):10.2f} {statistics.median(ratios):8.2f}x  "
            + " ".join(f"{r:.2f}" for r in ratios)
        )
    for name, (seconds, _) in cold.items():
        print(f"{name:36} {seconds:10.2f} {statistics.median(serial) / seconds:8.2f}x  (once)")
    if len(digests) != 1:
        print(f"FAIL: merged digests differ: {sorted(digests)}")
        return 1
    print(f"merged digest (all equal): {digests.pop()}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
