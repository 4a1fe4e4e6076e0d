#!/usr/bin/env python3
"""Run records at scale: size, save, load and verify times of a long L2 run.

Records a run of 8 double-track cars (default 100 000 steps, 100 s at 1 kHz)
driven by a Python policy with steering noise, then times save_record, the
file's size, load_record, verify on the untampered record, verify on a copy
with one input bit flipped (bit 30 of a steering command, which adds the re-run
of every later stretch from its recorded starting state), and compare_records
on the record against itself and against that copy (two records compared as
recorded, neither replayed). The plain replay of the same inputs
(Simulation.replay) is timed beside them as the floor verification builds on.

    python3 benchmarks/bench_records.py [--steps N] [--agents N] [--every K] [--out DIR]
"""

import argparse
import math
import os
import struct
import sys
import tempfile
import time

import vorne


def build(agents, with_policy):
    config = vorne.SimulationConfig()
    config.master_seed = 2026
    sim = vorne.Simulation(config)
    for i in range(agents):
        spec = vorne.AgentSpec()
        spec.name = f"car{i}"
        spec.tier = vorne.Tier.L2_DoubleTrack
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(0.0, 1.0 * i, 0.0)
        state.vel_body = vorne.Vec3(2.0, 0.0, 0.0)
        spec.initial_state = state
        if with_policy:

            def policy(state, t, rng, i=i):
                steer = 0.2 * math.sin(0.5 * t + i) + sim.rng(i).normal(0.0, 0.01)
                return vorne.DriveInput(steer, vorne.hold_speed(state, 3.0 + 0.2 * i))

            spec.policy = policy
        sim.add_agent(spec)
    return sim


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=100_000)
    parser.add_argument("--agents", type=int, default=8)
    parser.add_argument("--every", type=int, default=100, help="checkpoint stride (default 100)")
    parser.add_argument(
        "--out", default=None, help="folder for the record (default: a temporary one)"
    )
    args = parser.parse_args(argv)
    out = args.out or tempfile.mkdtemp()
    path = os.path.join(out, "bench_record.zip")

    sim = build(args.agents, with_policy=True)
    sim.set_input_logging(True)
    run_s, _ = timed(lambda: sim.run(args.steps))
    save_s, _ = timed(lambda: vorne.save_record(sim, path, checkpoint_every=args.every))
    size = os.path.getsize(path)
    load_s, record = timed(lambda: vorne.load_record(path))
    verify_s, report = timed(lambda: vorne.verify(path))
    assert report.status == 0, report.text()

    replay = build(args.agents, with_policy=False)
    log = vorne.inputs_from_array(record.inputs)
    replay_s, _ = timed(lambda: replay.replay(log))

    step = args.steps // 3
    (bits,) = struct.unpack("<Q", struct.pack("<d", record.inputs[step, 5 % args.agents, 0]))
    record.inputs[step, 5 % args.agents, 0] = struct.unpack(
        "<d", struct.pack("<Q", bits ^ (1 << 30))
    )[0]
    tampered = os.path.join(out, "bench_tampered.zip")
    vorne.save_record(record, tampered)
    tampered_s, bad = timed(lambda: vorne.verify(tampered))
    assert bad.status == 1
    compare_s, same = timed(lambda: vorne.compare_records(path, path))
    assert same.status == 0, same.text()
    compare_bad_s, other = timed(lambda: vorne.compare_records(path, tampered))
    assert other.status == 1

    agent_steps = args.steps * args.agents
    print(f"{args.steps} steps x {args.agents} L2 agents, checkpoint every {args.every} steps")
    print(f"run with Python policies      {run_s:8.2f} s")
    print(f"save_record                   {save_s:8.2f} s")
    print(
        f"record size                   {size / 1e6:8.2f} MB ({size / agent_steps:.1f} bytes per "
        "agent-step)"
    )
    print(f"load_record                   {load_s:8.2f} s")
    print(f"verify (untampered)           {verify_s:8.2f} s")
    print(f"verify (one input bit flipped){tampered_s:8.2f} s")
    print(f"Simulation.replay, same log   {replay_s:8.2f} s")
    print(f"verify / replay               {verify_s / replay_s:8.2f}")
    print(f"compare_records (itself)      {compare_s:8.2f} s")
    print(f"compare_records (bit flipped) {compare_bad_s:8.2f} s")
    print(f"compare_records / two loads   {compare_s / (2 * load_s):8.2f}")
    print()
    print(bad.text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
