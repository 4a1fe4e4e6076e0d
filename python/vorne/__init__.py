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
from vorne.names import PARAMETER_NAMES, as_integrator, as_tier
from vorne.race import CarStanding, Footprint, PurePursuit, Race, Track, bundled_tracks, load_track
from vorne.envs.registration import register_envs as _register_envs
from vorne.value_dicts import from_dict, to_dict
from vorne.run_record import RecordedAgent, RecordFormatError, RunRecord, load_record, save_record
from vorne.verify import VerifyReport, verify
from vorne.compare import CompareReport, compare_records
from vorne.batch import Batch
from vorne.sweep import Car, Manoeuvre, Sweep, SweepResult, load_sweep, run_sweep
from vorne.tiers import implemented_tiers
from vorne.control import (
    Linearizer,
    Raceline,
    casadi_model,
    linear_state_fields,
    linear_to_state,
    linearize,
    load_raceline,
    raceline,
    state_to_linear,
    wheel_speeds_of,
)

# One version for the native core, the wheel and this package.
__version__: str = core_version

# pickle, copy.copy and copy.deepcopy of the value types.
_copying.register()

# gymnasium.make("vorne/Race-v0") after import vorne, where Gymnasium is installed.
_register_envs()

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
    # Tiers this build implements; names parsed in one place (vorne.names).
    "implemented_tiers",
    "PARAMETER_NAMES",
    "as_integrator",
    "as_tier",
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
    # Run records.
    "CompareReport",
    "RecordFormatError",
    "RecordedAgent",
    "RunRecord",
    "VerifyReport",
    "compare_records",
    "load_record",
    "save_record",
    "verify",
    # The race layer.
    "CarStanding",
    "Footprint",
    "PurePursuit",
    "Race",
    "Track",
    "bundled_tracks",
    "load_track",
    # Batched stepping (vorne.batch).
    "Batch",
    # Sweeps (vorne.sweep).
    "Car",
    "Manoeuvre",
    "Sweep",
    "SweepResult",
    "load_sweep",
    "run_sweep",
    # Controls (vorne.control; the twin, the raceline's QP and the MPCs need the control extra).
    "Linearizer",
    "Raceline",
    "casadi_model",
    "linear_state_fields",
    "linear_to_state",
    "linearize",
    "load_raceline",
    "raceline",
    "state_to_linear",
    "wheel_speeds_of",
    # Parameter identification from driving logs (vorne.identification; needs SciPy).
    "DrivingLog",
    "IdentifyResult",
    "NotIdentifiable",
    "identify",
    "prediction_error",
    "read_log_csv",
]
