"""Ctrl-C during a long run: the interpreter lock stays held for the whole run,
yet a SIGINT stops it between two steps, with every agent at the same completed
step, and raises KeyboardInterrupt."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

# The child announces itself, runs until interrupted, then reports what it
# holds: a run that completed, or any other outcome, is a failure.
CHILD = r"""
import json, sys
import _vorne as v

case = sys.argv[1]
if case == "conformance run":  # a native policy: no Python runs between steps
    sim = v.make_conformance_run()
    go = lambda: sim.run(10**15)
elif case == "native callables":  # step_steer through the Python policy path
    sim = v.Simulation()
    for tier in (v.Tier.L0_Kinematic, v.Tier.L1_Bicycle, v.Tier.L2_DoubleTrack):
        spec = v.AgentSpec()
        spec.tier = tier
        spec.policy = v.step_steer()
        sim.add_agent(spec)
    go = lambda: sim.run_for(1e12)
else:  # nothing to step at all
    sim = v.Simulation()
    go = lambda: sim.run_for(1e16)
sim.set_input_logging(sim.agent_count > 0)
print("ready", flush=True)
try:
    go()
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
report = {"outcome": outcome, "steps": sim.step_count, "agents": sim.agent_count,
          "log": len(sim.input_log()), "hash": sim.trajectory_hash()}
if sim.agent_count:
    # Every agent at the same completed step: replaying the log gives the same run.
    replayed = v.make_conformance_run() if case == "conformance run" else sim
    log = sim.input_log()
    replayed.replay(log)
    report["replayed"] = replayed.trajectory_hash()
sim.run(3)  # and the simulation goes on
report["after"] = sim.step_count
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("case", ["conformance run", "native callables", "empty run_for"])
def test_sigint_stops_a_long_run_between_steps(case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.Popen(
        [sys.executable, "-B", "-c", CHILD, case],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        # Let the run get well inside its native loop, then press Ctrl-C.
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    report = json.loads(out)
    assert report["outcome"] == "interrupted", err
    assert report["steps"] > 0
    assert report["log"] == report["steps"] * report["agents"]
    if report["agents"]:
        assert report["replayed"] == report["hash"]
    assert report["after"] == report["steps"] + 3
