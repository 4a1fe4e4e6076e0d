#!/usr/bin/env python3
"""Several cars in lockstep with Python policies, logged, then replayed.

The cars start spread around a circle and each follows it with a small steering
controller plus noise drawn from its own random stream. The simulation logs
every input; the log is written to a CSV file (vorne.save_inputs), read back
(vorne.load_inputs), and replayed in a fresh simulation that has no policies at
all. The replayed trajectory hash equals the recorded one, bit for bit.

The run is also written as a run record (vorne.save_record: setup, inputs,
per-step state hashes and checkpoints in one file), which vorne.verify
rebuilds and replays; `python -m vorne verify OUT/lockstep_record.zip` does the
same from the command line.

    python3 examples/lockstep_replay.py [OUT] [--steps N] [--agents N]
"""

import argparse
import json
import math
import os
import statistics
import sys

import vorne

RADIUS = 3.0  # [m]
SPEED = 3.0  # [m/s]
STEER_NOISE = 0.02  # standard deviation of the steering noise [rad]
MASTER_SEED = 20260801


def circle_follower(params, sim, index, noise_drawn):
    """A policy that holds the car on a circle round the origin, anticlockwise.

    Steering is the geometric angle for the radius, corrected for the distance
    from the circle and the heading error, plus noise from the agent's own
    stream; the acceleration command holds the speed. A policy is handed a copy
    of its stream, which would give the same number every step, so the noise is
    drawn through sim.rng(index), the stream itself. The run still replays
    exactly: the stream is part of the simulation and reset with it. Each draw
    is also appended to noise_drawn, for the summary only.
    """
    feed_forward = math.atan(params.wheelbase / RADIUS)

    def policy(state, time, rng):
        x, y = state.pos.x, state.pos.y
        radial_error = math.hypot(x, y) - RADIUS  # positive outside the circle
        tangent = math.atan2(y, x) + 0.5 * math.pi
        heading_error = math.atan2(math.sin(state.yaw - tangent), math.cos(state.yaw - tangent))
        noise = sim.rng(index).normal(0.0, STEER_NOISE)
        noise_drawn.append(noise)
        steer = feed_forward + 0.4 * radial_error - 0.8 * heading_error + noise
        return vorne.DriveInput(steer_cmd=steer, accel_cmd=vorne.hold_speed(state, SPEED))

    return policy


def build(agents, with_policies):
    """The simulation and the noise each car's policy draws (empty lists without policies).

    The same agents in the same order, with or without policies."""
    config = vorne.SimulationConfig()
    config.master_seed = MASTER_SEED
    sim = vorne.Simulation(config)
    tiers = vorne.implemented_tiers()
    noise: list[list[float]] = [[] for _ in range(agents)]
    for i in range(agents):
        angle = 2.0 * math.pi * i / agents
        spec = vorne.AgentSpec()
        spec.name = f"car{i}"
        spec.tier = tiers[i % len(tiers)]
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(RADIUS * math.cos(angle), RADIUS * math.sin(angle))
        state.yaw = math.atan2(math.sin(angle + 0.5 * math.pi), math.cos(angle + 0.5 * math.pi))
        state.vel_body = vorne.Vec3(SPEED, 0.0)
        spec.initial_state = state
        if with_policies:
            spec.policy = circle_follower(spec.params, sim, i, noise[i])
        sim.add_agent(spec)
    return sim, noise


def progress(done, total):
    if sys.stderr.isatty():
        sys.stderr.write(f"\rrunning with policies: {100 * done // total:3d}%")
        sys.stderr.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("out", nargs="?", default="out", help="output folder (default: out)")
    parser.add_argument(
        "--steps", type=int, default=10000, help="steps to run (default: 10000, 10 s)"
    )
    parser.add_argument("--agents", type=int, default=6, help="number of cars (default: 6)")
    args = parser.parse_args(argv)
    if args.steps < 1 or args.agents < 1:
        parser.error("--steps and --agents must be at least 1")
    os.makedirs(args.out, exist_ok=True)

    # Record: policies drive, every input is logged.
    sim, noise = build(args.agents, with_policies=True)
    sim.set_input_logging(True)
    chunk = max(args.steps // 20, 1)
    done = 0
    while done < args.steps:
        n = min(chunk, args.steps - done)
        sim.run(n)
        done += n
        progress(done, args.steps)
    if sys.stderr.isatty():
        sys.stderr.write("\r" + " " * 40 + "\r")
    recorded = sim.trajectory_hash()
    inputs = vorne.input_log_array(sim)  # (steps, agents, 2)
    log_path = os.path.join(args.out, "lockstep_inputs.csv")
    vorne.save_inputs(log_path, inputs)
    manifest_path = os.path.join(args.out, "lockstep_manifest.json")
    if not sim.manifest().write(manifest_path):
        print(f"could not write {manifest_path}", file=sys.stderr)
        return 1
    with open(manifest_path, encoding="utf-8") as f:
        json.load(f)

    print(
        f"{args.agents} cars in lockstep for {args.steps} steps ({sim.time:g} s), "
        f"master seed {MASTER_SEED}"
    )
    print(
        f"{'agent':<6}  {'tier':<14}  {'radius [m]':>10}  {'speed [m/s]':>11}  "
        f"{'noise sd [rad]':>14}  {'distinct':>8}  trajectory hash"
    )
    for i in range(sim.agent_count):
        s = sim.state(i)
        # The noise varies step to step: as many distinct values as steps.
        spread = statistics.pstdev(noise[i])
        print(
            f"{'car' + str(i):<6}  {sim.model(i).tier.name:<14}  "
            f"{math.hypot(s.pos.x, s.pos.y):>10.3f}  {s.speed():>11.3f}  "
            f"{spread:>14.4f}  {len(set(noise[i])):>8}  {sim.agent_trajectory_hash(i)}"
        )
    print(
        f"logged {inputs.shape[0]} steps x {inputs.shape[1]} cars of inputs to {log_path}; "
        f"manifest in {manifest_path}"
    )

    # Replay: a fresh simulation without policies, fed the log read back from the file.
    replay, _ = build(args.agents, with_policies=False)
    replay.replay(vorne.inputs_from_array(vorne.load_inputs(log_path)))
    replayed = replay.trajectory_hash()

    print(f"recorded hash: {recorded}")
    print(f"replayed hash: {replayed}")
    same = replayed == recorded
    print(f"replay matches recording: {'yes' if same else 'NO'}")

    # The whole run in one file, then rebuilt and replayed from that file alone.
    record_path = os.path.join(args.out, "lockstep_record.zip")
    vorne.save_record(sim, record_path, checkpoint_every=max(args.steps // 100, 1))
    report = vorne.verify(record_path)
    print(f"run record: {record_path} ({os.path.getsize(record_path)} bytes)")
    print(report.text())
    return 0 if same and report.ok else 1


if __name__ == "__main__":
    sys.exit(main())
