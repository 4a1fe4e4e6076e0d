"""How a ``car.toml`` lays out the ``VehicleParams`` fields.

Every key is the parameter's own name (``vorne.names``): a top-level key for a
plain field, a ``[tyre_front]`` or ``[tyre_rear]`` table for the tyres' nested
records, so the file's dotted path of a value (``tyre_front.mu_y0``) is the name a
sweep's ``set``, ``--fit`` and every message use. The plain fields come in
groups that follow the way a car is built and set up, each headed by a comment;
every key carries its unit in a comment. Every field appears once.

``LEGACY_SECTIONS`` is the sectioned layout of vorne 0.2 (``[front_tyre]
c_alpha``, ``[battery] nominal_v``), which is still read.
"""

from __future__ import annotations

from typing import Dict, List, Tuple

Entry = Tuple[str, str]  # (field, comment)

# Plain fields: (comment heading the group, its entries).
GROUPS: List[Tuple[str, List[Entry]]] = [
    ("Provenance", [
        ('provenance', 'how these numbers were obtained: Provisional, Identified or Measured'),
    ]),
    ('Mass, inertia and geometry', [
        ('mass', 'total mass [kg]'),
        ('izz', 'yaw inertia [kg m^2]'),
        ('ixx', 'roll inertia, L3 [kg m^2]'),
        ('iyy', 'pitch inertia, L3 [kg m^2]'),
        ('lf', 'CoG to front axle [m]'),
        ('lr', 'CoG to rear axle [m]'),
        ('track_front', 'front track width [m]'),
        ('track_rear', 'rear track width [m]'),
        ('h_cog', 'CoG height [m]; no effect below L2'),
        ('wheel_radius', '[m]'),
        ('drag_coeff', 'aerodynamic drag, 0.5 rho Cd A [kg/m]'),
        ('roll_resist', 'rolling resistance coefficient [-]'),
    ]),
    ('Servo and road wheel travel', [
        ('steer_max', 'road wheel travel, symmetric magnitude [rad]'),
        ('steer_rate_max', 'servo slew limit [rad/s]; no effect below L2'),
        ('steer_bandwidth', 'servo natural frequency [rad/s]; no effect below L2'),
        ('steer_damping', 'servo damping ratio [-]; below 1 it overshoots'),
    ]),
    ('Driven axles, differential and command bounds', [
        ('layout', 'RearWheelDrive, FrontWheelDrive or AllWheelDrive; no effect below L2'),
        ('differential', 'Open, Spool or Lsd; no effect below L2'),
        ('lsd_preload', 'LSD preload torque across the axle [N m]; used with Lsd'),
        ('accel_max', 'acceleration command bound [m/s^2]'),
        ('decel_max', 'deceleration command bound, positive [m/s^2]'),
        ('v_max', 'speed bound [m/s]'),
    ]),
    ('Motor and ESC, as wheel quantities; no effect below L2', [
        ('torque_stall', 'total wheel torque at standstill, full throttle [N m]'),
        ('omega_free', 'wheel speed where drive torque reaches zero [rad/s]'),
        ('torque_per_amp', 'wheel torque per ampere of motor current [N m/A]'),
        ('drive_efficiency', 'wheel power over battery power, in (0, 1] [-]'),
        ('current_max', 'ESC drive current limit [A]'),
        ('regen_current_max', 'regen current limit, the only brake [A]'),
    ]),
    ('Battery pack; no effect below L2', [
        ('pack_nominal_v', 'voltage the motor curve is stated at [V]'),
        ('pack_v_full', 'open-circuit voltage when full [V]'),
        ('pack_v_empty', 'open-circuit voltage when empty [V]'),
        ('pack_capacity_ah', 'capacity [A h]'),
        ('pack_internal_resistance', 'internal resistance [ohm]'),
    ]),
    ('Tyres, both axles', [
        ('mu_clip', "peak friction clipping L1's linear tyre [-]"),
        ('c_kappa', 'longitudinal slip stiffness per tyre [N per unit slip]; L2'),
        ('v_eps', 'slip-angle speed floor [m/s]; numerical, not physical'),
    ]),
    ("Axle cornering stiffness: L1's linear tyres, and the MF-lite tyres' initial slope from L2", [
        ('c_alpha_f', 'front AXLE cornering stiffness [N/rad]'),
        ('c_alpha_r', 'rear AXLE cornering stiffness [N/rad]'),
    ]),
]  # fmt: skip

# The nested tyre records: table name -> comment after its header.
TYRE_TABLES: Dict[str, str] = {
    'tyre_front': 'Front tyres; the MF-lite coefficients act from L2',
    'tyre_rear': 'Rear tyres; the MF-lite coefficients act from L2',
}

# The keys of each tyre table, the fields of TyreCoefficients.
TYRE_ENTRIES: List[Entry] = [
    ('mu_y0', 'peak lateral friction at the nominal load [-]'),
    ('mu_x0', 'peak longitudinal friction at the nominal load [-]'),
    ('k_mu', 'load sensitivity exponent [-]'),
    ('relax_length', 'relaxation length [m]'),
    ('shape_c', 'Magic Formula shape factor C, above 1 [-]'),
    ('curvature_e', 'Magic Formula curvature factor E, at most 1 [-]'),
]

# The layout of vorne 0.2: section -> key -> field.
LEGACY_SECTIONS: Dict[str, Dict[str, str]] = {
    'chassis': {
        'mass': 'mass',
        'izz': 'izz',
        'ixx': 'ixx',
        'iyy': 'iyy',
        'lf': 'lf',
        'lr': 'lr',
        'track_front': 'track_front',
        'track_rear': 'track_rear',
        'h_cog': 'h_cog',
        'wheel_radius': 'wheel_radius',
        'drag_coeff': 'drag_coeff',
        'roll_resist': 'roll_resist',
    },
    'steering': {
        'steer_max': 'steer_max',
        'steer_rate_max': 'steer_rate_max',
        'steer_bandwidth': 'steer_bandwidth',
        'steer_damping': 'steer_damping',
    },
    'drivetrain': {
        'layout': 'layout',
        'differential': 'differential',
        'lsd_preload': 'lsd_preload',
        'accel_max': 'accel_max',
        'decel_max': 'decel_max',
        'v_max': 'v_max',
    },
    'motor': {
        'torque_stall': 'torque_stall',
        'omega_free': 'omega_free',
        'torque_per_amp': 'torque_per_amp',
        'drive_efficiency': 'drive_efficiency',
        'current_max': 'current_max',
        'regen_current_max': 'regen_current_max',
    },
    'battery': {
        'nominal_v': 'pack_nominal_v',
        'v_full': 'pack_v_full',
        'v_empty': 'pack_v_empty',
        'capacity_ah': 'pack_capacity_ah',
        'internal_resistance': 'pack_internal_resistance',
    },
    'tyres': {
        'mu_clip': 'mu_clip',
        'c_kappa': 'c_kappa',
        'v_eps': 'v_eps',
    },
    'front_tyre': {
        'c_alpha': 'c_alpha_f',
        'mu_y0': 'tyre_front.mu_y0',
        'mu_x0': 'tyre_front.mu_x0',
        'k_mu': 'tyre_front.k_mu',
        'relax_length': 'tyre_front.relax_length',
        'shape_c': 'tyre_front.shape_c',
        'curvature_e': 'tyre_front.curvature_e',
    },
    'rear_tyre': {
        'c_alpha': 'c_alpha_r',
        'mu_y0': 'tyre_rear.mu_y0',
        'mu_x0': 'tyre_rear.mu_x0',
        'k_mu': 'tyre_rear.k_mu',
        'relax_length': 'tyre_rear.relax_length',
        'shape_c': 'tyre_rear.shape_c',
        'curvature_e': 'tyre_rear.curvature_e',
    },
}  # fmt: skip
