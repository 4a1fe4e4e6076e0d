#!/usr/bin/env python3
"""Benchmarks of the _vorne module from Python, set against the native figures.

1. make_conformance_run(spec).run(5000) for every tier and integrator, against
   the same run in the native suite (conformance_run/...).
2. A simulation of 100 agents with a trivial Python policy, against the same
   agents with no policy: the difference is what the policy bridge costs per
   agent-step.
3. VehicleModel.step called in a Python loop, against the native step
   (step/<tier>/<integrator>).
4. vorne.run_recorded, which keeps every state as an array, against run and
   against advance called in a Python loop, on the same fleet without policies.

Every figure is the median of repeated runs timed with time.perf_counter, with
the garbage collector off. The native figures are medians of
--benchmark_repetitions runs of the native suite, interleaved at random, which
this script starts itself when it finds it (--native PATH; "none" to skip).

    python3 benchmarks/bench_python.py [--repeats N] [--native PATH|none] [--quick]
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import _vorne as vorne

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from vorne_tiers import built_tiers  # noqa: E402  (the tier list the tests share)

DEFAULT_NATIVE = os.path.join(ROOT, "build", "native", "benchmarks", "vorne_benchmarks")
CONFORMANCE_STEPS = 5000
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def median_time(fn, repeats):
    """Median wall time of fn() over repeats runs [s], after one warm-up run."""
    fn()
    times = []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    finally:
        if gc_was_enabled:
            gc.enable()
    return statistics.median(times)


INTEGRATORS = list(vorne.Integrator.__members__.values())


def integrator_text(integrator):
    """The integrator's text as the native suite and manifests spell it."""
    spec = vorne.ConformanceSpec()
    spec.integrator = integrator
    return vorne.make_conformance_run(spec).manifest().integrator


def native_medians(path, repetitions, name_filter="^(step/[^/]+/[^/]+|conformance_run/.*)$"):
    """Median real time [ns] of the native benchmarks name_filter selects (by default the
    step and conformance-run ones), by name."""
    if not path or path == "none":
        return {}
    if not os.access(path, os.X_OK):
        print(f"(native suite not found at {path}; native columns left empty)\n")
        return {}
    command = [
        path,
        f"--benchmark_filter={name_filter}",
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_format=json",
    ]
    print(f"running the native suite: {' '.join(command)}", flush=True)
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    medians = {}
    for b in json.loads(result.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * TO_NS[b["time_unit"]]
    print()
    return medians


def table(header, rows, left=2):
    """Aligned columns: the first `left` to the left, numbers to the right."""
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]

    def line(cells):
        return "  ".join(
            str(c).ljust(w) if i < left else str(c).rjust(w)
            for i, (c, w) in enumerate(zip(cells, widths))
        )

    print(line(header))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row))
    print()


def fmt(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def bench_conformance(tiers, repeats, native, steps):
    print(f"make_conformance_run(spec).run({steps}): median of {repeats} [ms]")
    rows = []
    for tier in tiers:
        for integrator in INTEGRATORS:
            spec = vorne.ConformanceSpec()
            spec.tier = tier
            spec.integrator = integrator
            seconds = median_time(lambda: vorne.make_conformance_run(spec).run(steps), repeats)
            python_ms = seconds * 1e3
            name = f"conformance_run/{tier.name}/{integrator_text(integrator)}"
            native_ns = native.get(name) if steps == CONFORMANCE_STEPS else None
            native_ms = None if native_ns is None else native_ns / 1e6
            ratio = None if native_ms is None else python_ms / native_ms
            rows.append(
                (
                    tier.name,
                    integrator_text(integrator),
                    fmt(python_ms, 3),
                    fmt(native_ms, 3),
                    fmt(ratio, 3),
                )
            )
    table(("tier", "integrator", "Python", "native", "Python/native"), rows)


def build_fleet(agents, policy, tier):
    sim = vorne.Simulation(vorne.SimulationConfig())
    for i in range(agents):
        spec = vorne.AgentSpec()
        spec.tier = tier
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(0.0, 2.0 * i)
        state.vel_body = vorne.Vec3(5.0, 0.0)
        spec.initial_state = state
        if policy is not None:
            spec.policy = policy
        sim.add_agent(spec)
    return sim


def bench_bridge(repeats, agents, steps):
    tier = vorne.Tier.L1_Bicycle
    print(
        f"Python policy bridge: {agents} agents ({tier.name}, rk4), {steps} steps per run, "
        f"median of {repeats} [ns per agent-step]"
    )
    # The trivial policy returns the same zero command an agent without a
    # policy gets, so both runs do identical model work and differ only by the
    # bridge: the call into Python, the argument conversions and the result.
    command = vorne.DriveInput()

    def trivial(state, time, rng):
        return command

    results = {}
    for label, policy in (
        ("no policy (zero commands, all native)", None),
        ("trivial Python policy", trivial),
    ):
        sim = build_fleet(agents, policy, tier)
        seconds = median_time(lambda: sim.run(steps), repeats)
        results[label] = seconds * 1e9 / (agents * steps)
    base, bridged = results.values()
    rows = [(label, fmt(ns, 1)) for label, ns in results.items()]
    rows.append(("bridge cost (difference)", fmt(bridged - base, 1)))
    table(("run", "per agent-step"), rows, left=1)


def moving_state(tier, integrator):
    """The car two seconds into the conformance scenario, cornering."""
    spec = vorne.ConformanceSpec()
    spec.tier = tier
    spec.integrator = integrator
    sim = vorne.make_conformance_run(spec)
    sim.run(2000)
    state = sim.state(0).copy()
    command = vorne.step_steer()(state, sim.time, sim.rng(0))
    return state, command


def bench_model_step(tiers, repeats, native, calls):
    print(
        f"VehicleModel.step(state, input, dt) in a Python loop, {calls} calls per run, "
        f"median of {repeats} [ns per call]"
    )
    rows = []
    for tier in tiers:
        for integrator in INTEGRATORS:
            model = vorne.VehicleModel.create(tier, vorne.VehicleParams(), integrator)
            state, command = moving_state(tier, integrator)
            step = model.step

            def loop():
                s = state.copy()
                for _ in range(calls):
                    step(s, command, 0.001)

            python_ns = median_time(loop, repeats) * 1e9 / calls
            native_ns = native.get(f"step/{tier.name}/{integrator_text(integrator)}")
            overhead = None if native_ns is None else python_ns - native_ns
            ratio = None if native_ns is None else python_ns / native_ns
            rows.append(
                (
                    tier.name,
                    integrator_text(integrator),
                    fmt(python_ns, 0),
                    fmt(native_ns, 0),
                    fmt(overhead, 0),
                    fmt(ratio, 2),
                )
            )
    table(("tier", "integrator", "Python", "native", "overhead", "Python/native"), rows)


def bench_recording(repeats, agents, steps):
    import vorne as package

    tier = vorne.Tier.L1_Bicycle
    print(
        f"Recording states: {agents} agents ({tier.name}, rk4, no policy), {steps} steps per "
        f"run, median of {repeats} [ns per agent-step]"
    )
    sim = build_fleet(agents, None, tier)

    def advance_loop():
        for _ in range(steps):
            sim.advance()

    runs = (
        ("sim.run(steps)", lambda: sim.run(steps)),
        ("sim.advance() in a Python loop", advance_loop),
        ("vorne.run_recorded(sim, steps)", lambda: package.run_recorded(sim, steps)),
    )
    results = {label: median_time(fn, repeats) * 1e9 / (agents * steps) for label, fn in runs}
    base = results["sim.run(steps)"]
    table(
        ("run", "per agent-step", "against run"),
        [(label, fmt(ns, 1), fmt(ns / base, 2)) for label, ns in results.items()],
        left=1,
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per figure (default 7)")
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

    repeats = 1 if args.quick else args.repeats
    tiers = built_tiers()
    print(f"vorne {vorne.__version__}, Python {sys.version.split()[0]}\n")
    native = {} if args.quick else native_medians(args.native, args.native_repetitions)
    bench_conformance(tiers, repeats, native, 50 if args.quick else CONFORMANCE_STEPS)
    bench_bridge(repeats, 100, 5 if args.quick else 1000)
    bench_model_step(tiers, repeats, native, 20 if args.quick else 20000)
    bench_recording(repeats, 10, 5 if args.quick else 2000)
    return 0


if __name__ == "__main__":
    sys.exit(main())
