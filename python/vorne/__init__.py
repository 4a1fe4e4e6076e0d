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

from .batch import Batch

# One version for the native core, the wheel and this package.
__version__: str = core_version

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
    # Batched stepping (vorne.batch).
    "Batch",
]
