"""Random cars, states and inputs for the controls tests: valid parameter sets around the
defaults, states and commands that reach every branch of every tier."""

import numpy as np

import vorne

SCALED = (
    "mass",
    "izz",
    "lf",
    "lr",
    "c_alpha_f",
    "c_alpha_r",
    "mu_clip",
    "accel_max",
    "decel_max",
    "steer_max",
    "h_cog",
    "wheel_radius",
    "c_kappa",
    "drag_coeff",
    "torque_stall",
    "omega_free",
    "current_max",
    "regen_current_max",
    "pack_internal_resistance",
    "steer_bandwidth",
    "steer_damping",
)


def random_params(rng, layout=None, differential=None):
    while True:
        p = vorne.VehicleParams()
        for name in SCALED:
            setattr(p, name, getattr(p, name) * rng.uniform(0.8, 1.2))
        p.lsd_preload = rng.uniform(0.0, 0.3)
        if layout is not None:
            p.layout = layout
        if differential is not None:
            p.differential = differential
        try:
            vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, p)
            return p
        except ValueError:
            continue


def random_state(rng):
    """Anywhere, forwards and backwards, steering to the stops, tyres past their peaks."""
    s = vorne.VehicleState()
    s.pos = vorne.Vec3(rng.uniform(-50, 50), rng.uniform(-50, 50), 0.0)
    s.yaw = rng.uniform(-3.2, 3.2)
    s.vel_body = vorne.Vec3(rng.uniform(-2, 21), rng.uniform(-1.5, 1.5), 0.0)
    s.rates = vorne.Vec3(0.0, 0.0, rng.uniform(-4, 4))
    s.steer = rng.uniform(-0.45, 0.45)
    s.steer_rate = rng.uniform(-12, 12)
    s.soc = rng.uniform(-0.05, 1.05)
    s.alpha_lag = [rng.uniform(-0.4, 0.4) for _ in range(4)]
    s.omega_w = [s.vel_body.x / 0.05 * rng.uniform(0.7, 1.3) for _ in range(4)]
    return s


def random_input(rng):
    return vorne.DriveInput(rng.uniform(-0.5, 0.5), rng.uniform(-15, 10))


def smooth_point(rng, tier, params):
    """A point away from every kink: forward above the speed floor, tyres in their linear
    range, commands inside their bounds, the servo and the charge away from their stops.
    Returns (x, u, wheel_speeds)."""
    fields = vorne.linear_state_fields(tier)
    fy_limit = 0.4 * params.mu_clip * params.mass * 9.80665 / 2
    while True:
        vx = rng.uniform(2.0, 10.0)
        values = {
            "speed": vx,
            "vel_body.x": vx,
            "vel_body.y": rng.uniform(-0.05, 0.05),
            "rates.z": rng.uniform(-0.5, 0.5),
            "pos.x": rng.uniform(-100, 100),
            "pos.y": rng.uniform(-100, 100),
            "yaw": rng.uniform(-3.0, 3.0),
            "steer_rate": rng.uniform(-0.5, 0.5),
            "soc": rng.uniform(0.3, 0.9),
            "steer": rng.uniform(-0.03, 0.03),
        }
        x = np.array([values.get(f, rng.uniform(-0.01, 0.01)) for f in fields])
        u = np.array([rng.uniform(-0.03, 0.03), rng.uniform(-1.0, 1.0)])
        vy, r = values["vel_body.y"], values["rates.z"]
        alpha_f = np.arctan2(vy + params.lf * r, vx) - u[0]
        alpha_r = np.arctan2(vy - params.lr * r, vx)
        if max(abs(alpha_f) * params.c_alpha_f, abs(alpha_r) * params.c_alpha_r) < fy_limit:
            half = 0.5 * params.track_rear
            w = np.array([(vx - r * s * half) / params.wheel_radius for s in (1, -1, 1, -1)])
            return x, u, w
