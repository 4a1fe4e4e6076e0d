"""vorne: deterministic vehicle dynamics for 1/10-scale electric racing cars.

Every public name of the native extension module ``_vorne`` is available here
(``vorne.VehicleModel``, ``vorne.Simulation``, ...); the functions this package
adds on top are listed in ``__all__`` below their group.
"""

from _vorne import (
    AgentManifest,
    AgentSpec,
    CombinedForce,
    ConformanceSpec,
    Differential,
    DriveInput,
    DriveLayout,
    Integrator,
    MfLite,
    Provenance,
    Rng,
    RunManifest,
    Simulation,
    SimulationConfig,
    StepDiagnostics,
    StepSteerSpec,
    Tier,
    TrajectoryHash,
    TyreCoefficients,
    Vec3,
    VehicleModel,
    VehicleParams,
    VehicleState,
    core_version,
    cornering_stiffness_at_load,
    derive_seed,
    friction_ellipse,
    hash_text,
    hold_speed,
    make_conformance_run,
    make_mf_lite,
    mf_lite_fy,
    peak_lateral_force,
    peak_longitudinal_force,
    step_steer,
)

from vorne import copying as _copying
from vorne.arrays import (
    STATE_FIELDS,
    array_to_state,
    input_log_array,
    inputs_from_array,
    run_recorded,
    state_to_array,
)
from vorne.cars import bundled_cars, load_car, save_car
from vorne.identification import (
    DrivingLog,
    IdentifyResult,
    NotIdentifiable,
    identify,
    prediction_error,
    read_log_csv,
)
from vorne.inputs_file import load_inputs, save_inputs
from vorne.records import from_dict, to_dict
from vorne.batch import Batch

# One version for the native core, the wheel and this package.
__version__: str = core_version

# pickle, copy.copy and copy.deepcopy of the value records.
_copying.register()

__all__ = [
    # From the extension module.
    "AgentManifest",
    "AgentSpec",
    "CombinedForce",
    "ConformanceSpec",
    "Differential",
    "DriveInput",
    "DriveLayout",
    "Integrator",
    "MfLite",
    "Provenance",
    "Rng",
    "RunManifest",
    "Simulation",
    "SimulationConfig",
    "StepDiagnostics",
    "StepSteerSpec",
    "Tier",
    "TrajectoryHash",
    "TyreCoefficients",
    "Vec3",
    "VehicleModel",
    "VehicleParams",
    "VehicleState",
    "core_version",
    "cornering_stiffness_at_load",
    "derive_seed",
    "friction_ellipse",
    "hash_text",
    "hold_speed",
    "make_conformance_run",
    "make_mf_lite",
    "mf_lite_fy",
    "peak_lateral_force",
    "peak_longitudinal_force",
    "step_steer",
    # Car directories.
    "bundled_cars",
    "load_car",
    "save_car",
    # Plain data (pickling and copying come with the import).
    "from_dict",
    "to_dict",
    # Arrays and input files.
    "STATE_FIELDS",
    "array_to_state",
    "input_log_array",
    "inputs_from_array",
    "load_inputs",
    "run_recorded",
    "save_inputs",
    "state_to_array",
    # Parameter identification from driving logs (vorne.identification; needs SciPy).
    "DrivingLog",
    "IdentifyResult",
    "NotIdentifiable",
    "identify",
    "prediction_error",
    "read_log_csv",
    # Batched stepping (vorne.batch).
    "Batch",
]
