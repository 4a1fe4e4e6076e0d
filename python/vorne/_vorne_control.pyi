"""
Linearisation for vorne's controllers: the native side of vorne.linearize. Use vorne.linearize and vorne.control rather than this module directly.
"""
from __future__ import annotations
import _vorne
import numpy
import numpy.typing
import typing
__all__: list[str] = ['NativeLinearizer', 'from_linear', 'linear_state_fields', 'to_linear']
class NativeLinearizer:
    """
    Discrete-time Jacobians of one tier's step, batched over points.
    """
    def __init__(self, tier: _vorne.Tier, params: _vorne.VehicleParams, integrator: _vorne.Integrator, dt: typing.SupportsFloat | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, threads: typing.SupportsInt | typing.SupportsIndex, math: str = 'libm') -> None:
        ...
    def linearize(self, x: typing.Any, u: typing.Any, wheel_speeds: typing.Any) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """
        (A, B, x_next) at N points: x (N, n), u (N, 2), wheel_speeds (N, 4) or None.
        """
    @property
    def state_size(self) -> int:
        ...
    @property
    def steps_per_point(self) -> int:
        """
        Native steps one point costs.
        """
def from_linear(tier: _vorne.Tier, x: typing.Any, base: _vorne.VehicleState) -> _vorne.VehicleState:
    """
    A copy of base with the tier's integrated state set from x.
    """
def linear_state_fields(tier: _vorne.Tier) -> list[str]:
    """
    Names of the tier's integrated state, in its order.
    """
def to_linear(tier: _vorne.Tier, state: _vorne.VehicleState) -> numpy.typing.NDArray[numpy.float64]:
    """
    The tier's integrated state of a VehicleState.
    """
