"""The sweep's manoeuvres written again as Python policies, run directly through ``_vorne``.

What a sweep row must agree with: the same car, seed and manoeuvre in a
``_vorne.Simulation``, with the figures gathered here from every step.
"""

import math

import _vorne
import numpy as np

from vorne.value_dicts import from_dict
from vorne.sweep import manoeuvre_kinds
from vorne.sweep.plan import INTEGRATORS


def hold(state, target, gain):
    return (target - state.vel_body.x) * gain


def python_policy(kind, settings, params):
    s = dict(manoeuvre_kinds()[kind], **settings)
    if kind == "step_steer":
        spec = _vorne.StepSteerSpec()
        spec.target_speed, spec.steer = s["target_speed"], s["steer"]
        spec.t_step, spec.speed_gain = s["t_start"], s["speed_gain"]
        return _vorne.step_steer(spec)
    if kind == "constant_radius":
        feedforward = math.atan(params.wheelbase / s["radius"])

        def policy(state, t, rng):
            steer = feedforward + s["yaw_gain"] * (state.vel_body.x / s["radius"] - state.rates.z)
            accel = hold(state, s["target_speed"] + s["ramp_rate"] * t, s["speed_gain"])
            return _vorne.DriveInput(steer, accel)

        return policy
    if kind == "sine_steer":
        end = s["cycles"] / s["frequency"]

        def policy(state, t, rng):
            tau = t - s["t_start"]
            steer = 0.0
            if 0.0 <= tau < end:
                steer = s["amplitude"] * math.sin(2.0 * math.pi * s["frequency"] * tau)
            return _vorne.DriveInput(steer, hold(state, s["target_speed"], s["speed_gain"]))

        return policy
    assert kind == "brake_in_turn"

    def policy(state, t, rng):
        steer = s["steer"] if t >= s["t_start"] else 0.0
        if t < s["t_brake"]:
            accel = hold(state, s["target_speed"], s["speed_gain"])
        else:
            accel = -s["decel"] if state.vel_body.x > 0.0 else 0.0
        return _vorne.DriveInput(steer, accel)

    return policy


def direct_run(run):
    """The run through _vorne.Simulation: its manifest and the figures of every step."""
    params = from_dict(_vorne.VehicleParams, run.params)
    config = _vorne.SimulationConfig()
    config.dt = run.dt
    config.integrator = INTEGRATORS[run.integrator]
    config.master_seed = run.seed
    sim = _vorne.Simulation(config)
    agent = _vorne.AgentSpec()
    agent.name = run.car
    agent.tier = _vorne.Tier.__members__[run.tier]
    agent.params = params
    state = _vorne.VehicleState()
    state.vel_body = _vorne.Vec3(run.initial_speed, 0.0, 0.0)
    agent.initial_state = state
    agent.policy = python_policy(run.manoeuvre, dict(run.settings), params)
    sim.add_agent(agent)
    ay = yaw_rate = slip = 0.0
    for _ in range(round(run.duration / run.dt)):
        sim.advance()
        s = sim.state(0)
        ay = max(ay, abs(sim.diagnostics(0).ay))
        yaw_rate = max(yaw_rate, abs(s.rates.z))
        if float(np.hypot(s.vel_body.x, s.vel_body.y)) > 0.5:
            slip = max(slip, abs(math.atan2(s.vel_body.y, s.vel_body.x)))
    s = sim.state(0)
    figures = {
        "final_speed": float(np.hypot(s.vel_body.x, s.vel_body.y)),
        "peak_lateral_accel": ay,
        "peak_yaw_rate": yaw_rate,
        "peak_sideslip": slip,
        "left_path": slip > run.slip_limit,
        "spun": slip > math.pi / 2,
    }
    return sim.manifest(), figures
