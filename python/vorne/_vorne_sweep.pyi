"""
Native manoeuvre runs for vorne.sweep.
"""
from __future__ import annotations
import _vorne
import collections.abc
import typing
__all__: list[str] = ['manoeuvre_settings', 'moving_speed', 'run']
def manoeuvre_settings() -> dict:
    """
    {kind: {setting: default}} for every manoeuvre, settings in declaration order.
    """
def run(tier: _vorne.Tier, integrator: _vorne.Integrator, params: _vorne.VehicleParams, manoeuvre: str, settings: collections.abc.Mapping[str, typing.SupportsFloat | typing.SupportsIndex], dt: typing.SupportsFloat | typing.SupportsIndex, duration: typing.SupportsFloat | typing.SupportsIndex, initial_speed: typing.SupportsFloat | typing.SupportsIndex, seed: typing.SupportsInt | typing.SupportsIndex, agent_name: str, slip_limit: typing.SupportsFloat | typing.SupportsIndex, math: str = 'libm') -> dict:
    """
    One car through one manoeuvre, natively: a dict of the trajectory hash, configuration and parameter digests, the manifest JSON, the step count and the figures gathered every step. A refused parameter set, manoeuvre, setting, duration, initial speed or slip limit raises ValueError; a run whose state stops being finite raises RuntimeError naming the step and the fields. math names the maths backend, libm or portable.
    """
moving_speed: float = 0.5
