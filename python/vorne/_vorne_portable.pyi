"""
The portable maths backend: vorne's models with SLEEF's deterministic functions for every transcendental, the same bits on every IEEE-754 machine.
"""
from __future__ import annotations
import _vorne
__all__: list[str] = ['NAME', 'create_model', 'make_conformance_run', 'portable_config']
def create_model(tier: _vorne.Tier, params: _vorne.VehicleParams, integrator: _vorne.Integrator = ...) -> _vorne.VehicleModel:
    """
    As VehicleModel.create, for a model in the portable maths backend. Raises ValueError with the same reasons.
    """
def make_conformance_run(spec: _vorne.ConformanceSpec = ...) -> _vorne.Simulation:
    """
    The canonical conformance scenario, as _vorne.make_conformance_run, in the portable maths backend: its hashes are the portable ones. Its manifest names the backend, and a run record saved from it replays in it.
    """
def portable_config(config: _vorne.SimulationConfig) -> _vorne.SimulationConfig:
    """
    A copy of a SimulationConfig whose simulations step in the portable maths backend; their manifests name it.
    """
NAME: str = 'portable'
