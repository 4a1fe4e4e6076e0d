"""
Batched stepping for vorne: the native side of vorne.Batch. Use vorne.Batch rather than this module directly.
"""
from __future__ import annotations
import _vorne
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['DIAGNOSTICS_SIZE', 'NativeBatch', 'STATE_WIDTH', 'diagnostics_fields', 'lane_kernel', 'maths']
class NativeBatch:
    """
    N cars of one tier and integrator, stepped together.
    """
    @staticmethod
    def per_car(tier: _vorne.Tier, params: collections.abc.Sequence[_vorne.VehicleParams], integrator: _vorne.Integrator, threads: typing.SupportsInt | typing.SupportsIndex, math: str = 'libm') -> NativeBatch:
        """
        One parameter set per car.
        """
    @staticmethod
    def shared(tier: _vorne.Tier, params: _vorne.VehicleParams, count: typing.SupportsInt | typing.SupportsIndex, integrator: _vorne.Integrator, threads: typing.SupportsInt | typing.SupportsIndex, math: str = 'libm') -> NativeBatch:
        """
        One parameter set shared by count cars.
        """
    def params(self, car: typing.SupportsInt | typing.SupportsIndex) -> _vorne.VehicleParams:
        """
        A copy of the car's parameter set.
        """
    def rollout(self, inputs: typing.Any, dt: typing.SupportsFloat | typing.SupportsIndex) -> numpy.ndarray:
        """
        Open loop over T steps; returns the (T + 1, count, 28) states.
        """
    def set_params(self, car: typing.SupportsInt | typing.SupportsIndex, params: _vorne.VehicleParams) -> None:
        """
        Give one car a new parameter set (a batch with a set per car only).
        """
    def states_view(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        A writable (count, 28) view of the states; it keeps the batch alive.
        """
    def step(self, inputs: typing.Any, dt: typing.SupportsFloat | typing.SupportsIndex, steps: typing.SupportsInt | typing.SupportsIndex, diagnostics: typing.Any = None) -> None:
        """
        Advance every car steps times by dt with its row of inputs; with diagnostics, each car's StepDiagnostics of the last step land in its record.
        """
    @property
    def count(self) -> int:
        ...
    @property
    def integrator(self) -> _vorne.Integrator:
        ...
    @property
    def math(self) -> str:
        ...
    @property
    def shares_params(self) -> bool:
        ...
    @property
    def threads(self) -> int:
        ...
    @property
    def tier(self) -> _vorne.Tier:
        ...
def diagnostics_fields() -> list[tuple[str, str, int]]:
    """
    StepDiagnostics' fields as (name, numpy format, byte offset).
    """
def lane_kernel() -> str:
    """
    The lane kernel batches use on this machine: portable, avx2 or avx512 (VORNE_LANE_KERNEL picks one the machine has).
    """
def maths() -> list[str]:
    """
    The maths backends this build has, the C library's first.
    """
DIAGNOSTICS_SIZE: int = 272
STATE_WIDTH: int = 28
