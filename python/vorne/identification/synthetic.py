"""Synthetic driving logs from a known car: for trying the identifier and testing it.

The driver sweeps the steering through a chirp of growing and shrinking
amplitude while a speed loop follows a slowly swept target, so the log holds
small-slip transients, steady cornering and runs to the friction limit.
"""

from __future__ import annotations

import math
from typing import Callable, Iterable, Mapping, Optional, Tuple

import numpy as np

import _vorne

from vorne.arrays import STATE_FIELDS, state_to_array
from vorne.identification.log import DEFAULT_MEASURED, DrivingLog

#: Noise of a good motion-capture plus IMU setup at 1/10 scale (1-sigma).
REALISTIC_NOISE: Mapping[str, float] = {
    "pos.x": 0.005, "pos.y": 0.005, "yaw": 0.005,
    "vel_body.x": 0.03, "vel_body.y": 0.03, "rates.z": 0.02,
}  # fmt: skip


Driver = Callable[[float, _vorne.VehicleState], Tuple[float, float]]


def sweep_driver(
    duration: float, seed: int, *, steer_peak: float = 0.3, straight: bool = False
) -> Driver:
    """A driver ``(time, state) -> (steer_cmd, accel_cmd)``; ``straight`` never steers."""
    generator = np.random.default_rng(seed)
    phases = generator.uniform(0.0, 2.0 * math.pi, 3)
    speed_phase = generator.uniform(0.0, 2.0 * math.pi)

    def drive(t: float, state: _vorne.VehicleState) -> Tuple[float, float]:
        # Chirp 0.15 -> 2.5 Hz and back, amplitude breathing between 15 % and 100 %.
        u = (t % 20.0) / 20.0
        freq = 0.15 + 2.35 * (1.0 - abs(2.0 * u - 1.0))
        amplitude = steer_peak * (0.575 + 0.425 * math.sin(2.0 * math.pi * t / 13.0 + phases[0]))
        steer = amplitude * math.sin(2.0 * math.pi * freq * t + phases[1])
        steer += 0.3 * amplitude * math.sin(2.0 * math.pi * 3.7 * t + phases[2])
        if straight:
            steer = 0.0
        target = 3.0 + 1.5 * math.sin(2.0 * math.pi * t / 9.0 + speed_phase)
        accel = max(-6.0, min(6.0, 4.0 * (target - state.vel_body.x)))
        return steer, accel

    return drive


def synthetic_log(
    params: _vorne.VehicleParams,
    *,
    tier: _vorne.Tier = _vorne.Tier.L2_DoubleTrack,
    duration: float = 60.0,
    seed: int = 1,
    dt: float = 0.001,
    sample_rate: float = 100.0,
    noise: Optional[Mapping[str, float]] = None,
    measured: Iterable[str] = DEFAULT_MEASURED,
    straight: bool = False,
    integrator: _vorne.Integrator = _vorne.Integrator.RK4,
    float32_commands: bool = False,
) -> DrivingLog:
    """A log of ``params`` driven by ``sweep_driver``, sampled at ``sample_rate`` Hz.

    The driver decides once per sample and its command holds until the next;
    ``noise`` (column -> 1-sigma) is added to the measured columns with a
    generator seeded by ``seed``. ``float32_commands`` rounds each command to
    single precision before the car gets it, as ROS's Ackermann drive messages
    carry them, so a bag of the run holds exactly the commands it was driven with.
    """
    steps_per_sample = max(1, int(round(1.0 / (sample_rate * dt))))
    samples = int(round(duration * sample_rate))
    model = _vorne.VehicleModel.create(tier, params, integrator)
    state = _vorne.VehicleState()
    state.vel_body = _vorne.Vec3(1.0, 0.0, 0.0)
    drive = sweep_driver(duration, seed, straight=straight)
    keys = list(measured)
    columns = [STATE_FIELDS.index(key) for key in keys]
    time = np.arange(samples + 1, dtype=np.float64) * (steps_per_sample * dt)
    commands = np.empty((samples + 1, 2))
    values = np.empty((samples + 1, len(keys)))
    for k in range(samples + 1):
        values[k] = state_to_array(state)[columns]
        commands[k] = drive(float(time[k]), state)
        if float32_commands:
            commands[k] = commands[k].astype(np.float32)
        if k == samples:
            break
        command = _vorne.DriveInput(float(commands[k, 0]), float(commands[k, 1]))
        for _ in range(steps_per_sample):
            model.step(state, command, dt)
    log = DrivingLog(
        time,
        commands[:, 0],
        commands[:, 1],
        {key: values[:, j] for j, key in enumerate(keys)},
        name=f"synthetic-{seed}",
    )
    return log.with_noise(noise, seed + 1000) if noise else log
