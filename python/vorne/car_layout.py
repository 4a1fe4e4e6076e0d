"""How a ``car.toml`` lays out the ``VehicleParams`` fields.

Every key is the parameter's own name (``vorne.names``): a top-level key for a
plain field, a ``[tyre_front]`` or ``[tyre_rear]`` table for the tyres' nested
values, so the file's dotted path of a value (``tyre_front.mu_y0``) is the name a
sweep's ``set``, ``--fit`` and every message use. The plain fields come in
groups that follow the way a car is built and set up, each headed by a comment;
every key carries its unit in a comment. Every field appears once.

``LEGACY_SECTIONS`` is the sectioned layout of vorne 0.2 (``[front_tyre]
c_alpha``, ``[battery] nominal_v``), which is still read.
"""

from __future__ import annotations

from typing import Dict, List, Tuple

# Plain fields: (comment heading the group, its fields). Each key's comment is the field's
# description from the native field lists (vorne._value_fields.field_docs), the tyre
# tables' too, so a description is written once, beside the field's declaration.
GROUPS: List[Tuple[str, List[str]]] = [
    ('Provenance', ['provenance']),
    ('Mass, inertia and geometry', [
        'mass', 'izz', 'ixx', 'iyy', 'lf', 'lr', 'track_front', 'track_rear', 'h_cog',
        'wheel_radius', 'drag_coeff', 'roll_resist',
    ]),
    ('Servo and road wheel travel', [
        'steer_max', 'steer_rate_max', 'steer_bandwidth', 'steer_damping',
    ]),
    ('Driven axles, differential and command bounds', [
        'layout', 'differential', 'lsd_preload', 'accel_max', 'decel_max', 'v_max',
    ]),
    ('Motor and ESC, as wheel quantities; no effect below L2', [
        'torque_stall', 'omega_free', 'torque_per_amp', 'drive_efficiency', 'current_max',
        'regen_current_max',
    ]),
    ('Battery pack; no effect below L2', [
        'pack_nominal_v', 'pack_v_full', 'pack_v_empty', 'pack_capacity_ah',
        'pack_internal_resistance',
    ]),
    ('Tyres, both axles', ['mu_clip', 'c_kappa', 'v_eps']),
    ("Axle cornering stiffness: L1's linear tyres, and the MF-lite tyres' initial slope from L2", [
        'c_alpha_f', 'c_alpha_r',
    ]),
]  # fmt: skip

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
