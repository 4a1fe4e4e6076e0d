from typing import Sequence

from _vorne import Simulation, StepDiagnostics, VehicleState
import numpy as np
import numpy.typing as npt

def make_step_diagnostics(
    *,
    alpha: Sequence[float],
    kappa: Sequence[float],
    fx: Sequence[float],
    fy: Sequence[float],
    fz: Sequence[float],
    tyre_saturated: Sequence[bool],
    alpha_front: float,
    alpha_rear: float,
    fy_front: float,
    fy_rear: float,
    fz_front: float,
    fz_rear: float,
    ax: float,
    ay: float,
    load_transfer_long: float,
    load_transfer_lat: float,
    drive_torque: float,
    pack_current: float,
    steer_saturated: bool,
    accel_saturated: bool,
    speed_saturated: bool,
    esc_saturated: bool,
    tier: int,
) -> StepDiagnostics: ...
def states_into(sim: Simulation, out: npt.NDArray[np.float64]) -> None: ...
def state_into(state: VehicleState, out: npt.NDArray[np.float64]) -> None: ...
def state_from(values: npt.NDArray[np.float64]) -> VehicleState: ...
def field_table() -> dict[str, list[tuple[str, str, str, str]]]: ...
