"""How a ``car.toml`` groups the ``VehicleParams`` fields.

The sections follow the way a car is built and set up, not the record's field
order. Each entry is ``(toml key, field, comment)``; a field path with a dot
reaches into a nested record (``tyre_front.mu_y0``). Every field appears once.
"""

from __future__ import annotations

from typing import Dict, List, Tuple

Entry = Tuple[str, str, str]

# Keys at the top of the file, before any section.
TOP: List[Entry] = [
    ("provenance", "provenance", "how these numbers were obtained: Provisional, Identified or Measured"),
]

SECTIONS: Dict[str, Tuple[str, List[Entry]]] = {
    "chassis": ("Mass, inertia and geometry", [
        ("mass", "mass", "total mass [kg]"),
        ("izz", "izz", "yaw inertia [kg m^2]"),
        ("ixx", "ixx", "roll inertia, L3 [kg m^2]"),
        ("iyy", "iyy", "pitch inertia, L3 [kg m^2]"),
        ("lf", "lf", "CoG to front axle [m]"),
        ("lr", "lr", "CoG to rear axle [m]"),
        ("track_front", "track_front", "front track width [m]"),
        ("track_rear", "track_rear", "rear track width [m]"),
        ("h_cog", "h_cog", "CoG height [m]; no effect below L2"),
        ("wheel_radius", "wheel_radius", "[m]"),
        ("drag_coeff", "drag_coeff", "aerodynamic drag, 0.5 rho Cd A [kg/m]"),
        ("roll_resist", "roll_resist", "rolling resistance coefficient [-]"),
    ]),
    "steering": ("Servo and road wheel travel", [
        ("steer_max", "steer_max", "road wheel travel, symmetric magnitude [rad]"),
        ("steer_rate_max", "steer_rate_max", "servo slew limit [rad/s]; no effect below L2"),
        ("steer_bandwidth", "steer_bandwidth", "servo natural frequency [rad/s]; no effect below L2"),
        ("steer_damping", "steer_damping", "servo damping ratio [-]; below 1 it overshoots"),
    ]),
    "drivetrain": ("Driven axles, differential and command bounds", [
        ("layout", "layout", "RearWheelDrive, FrontWheelDrive or AllWheelDrive; no effect below L2"),
        ("differential", "differential", "Open, Spool or Lsd; no effect below L2"),
        ("lsd_preload", "lsd_preload", "LSD preload torque across the axle [N m]; used with Lsd"),
        ("accel_max", "accel_max", "acceleration command bound [m/s^2]"),
        ("decel_max", "decel_max", "deceleration command bound, positive [m/s^2]"),
        ("v_max", "v_max", "speed bound [m/s]"),
    ]),
    "motor": ("Motor and ESC, as wheel quantities; no effect below L2", [
        ("torque_stall", "torque_stall", "total wheel torque at standstill, full throttle [N m]"),
        ("omega_free", "omega_free", "wheel speed where drive torque reaches zero [rad/s]"),
        ("torque_per_amp", "torque_per_amp", "wheel torque per ampere of motor current [N m/A]"),
        ("drive_efficiency", "drive_efficiency", "wheel power over battery power, in (0, 1] [-]"),
        ("current_max", "current_max", "ESC drive current limit [A]"),
        ("regen_current_max", "regen_current_max", "regen current limit, the only brake [A]"),
    ]),
    "battery": ("Battery pack; no effect below L2", [
        ("nominal_v", "pack_nominal_v", "voltage the motor curve is stated at [V]"),
        ("v_full", "pack_v_full", "open-circuit voltage when full [V]"),
        ("v_empty", "pack_v_empty", "open-circuit voltage when empty [V]"),
        ("capacity_ah", "pack_capacity_ah", "capacity [A h]"),
        ("internal_resistance", "pack_internal_resistance", "internal resistance [ohm]"),
    ]),
    "tyres": ("Both axles", [
        ("mu_clip", "mu_clip", "peak friction clipping L1's linear tyre [-]"),
        ("c_kappa", "c_kappa", "longitudinal slip stiffness per tyre [N per unit slip]; L2"),
        ("v_eps", "v_eps", "slip-angle speed floor [m/s]; numerical, not physical"),
    ]),
    "front_tyre": ("Front tyres; the MF-lite coefficients act from L2", [
        ("c_alpha", "c_alpha_f", "front AXLE cornering stiffness [N/rad]"),
        ("mu_y0", "tyre_front.mu_y0", "peak lateral friction at the nominal load [-]"),
        ("mu_x0", "tyre_front.mu_x0", "peak longitudinal friction at the nominal load [-]"),
        ("k_mu", "tyre_front.k_mu", "load sensitivity exponent [-]"),
        ("relax_length", "tyre_front.relax_length", "relaxation length [m]"),
        ("shape_c", "tyre_front.shape_c", "Magic Formula shape factor C, above 1 [-]"),
        ("curvature_e", "tyre_front.curvature_e", "Magic Formula curvature factor E, at most 1 [-]"),
    ]),
    "rear_tyre": ("Rear tyres; the MF-lite coefficients act from L2", [
        ("c_alpha", "c_alpha_r", "rear AXLE cornering stiffness [N/rad]"),
        ("mu_y0", "tyre_rear.mu_y0", "peak lateral friction at the nominal load [-]"),
        ("mu_x0", "tyre_rear.mu_x0", "peak longitudinal friction at the nominal load [-]"),
        ("k_mu", "tyre_rear.k_mu", "load sensitivity exponent [-]"),
        ("relax_length", "tyre_rear.relax_length", "relaxation length [m]"),
        ("shape_c", "tyre_rear.shape_c", "Magic Formula shape factor C, above 1 [-]"),
        ("curvature_e", "tyre_rear.curvature_e", "Magic Formula curvature factor E, at most 1 [-]"),
    ]),
}  # fmt: skip
