"""
Native helpers of the vorne race environments. Use vorne.race rather than this module.
"""
from __future__ import annotations
import _vorne
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['LoggedRun', 'normals', 'uniforms']
class LoggedRun:
    def __init__(self, config: _vorne.SimulationConfig, specs: collections.abc.Sequence[_vorne.AgentSpec]) -> None:
        ...
    def append(self, inputs: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> None:
        """
        Append (steps, agents, 2) inputs to the log.
        """
    def catch_up(self) -> None:
        """
        Advance the simulation through every logged step it has not run.
        """
    def simulation(self) -> _vorne.Simulation:
        """
        The simulation, a vorne.Simulation that keeps this run alive.
        """
    @property
    def logged_steps(self) -> int:
        ...
def normals(streams: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], steps: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], width: typing.SupportsInt | typing.SupportsIndex, salt: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
    """
    (rows, width) standard normal deviates, row i from the stream of (streams[i], salt, steps[i]).
    """
def uniforms(streams: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], steps: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64], width: typing.SupportsInt | typing.SupportsIndex, salt: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
    """
    (rows, width) uniform deviates in [0, 1), row i from the stream of (streams[i], salt, steps[i]).
    """
