"""Value types and tyre functions as Python sees them."""

import copy
import math

import pytest

import _vorne as v


def test_vec3_construction_sequence_and_repr():
    assert v.Vec3(1, 2).z == 0.0
    assert len(v.Vec3()) == 3
    assert list(v.Vec3(1, 2, 3)) == [1.0, 2.0, 3.0]
    x, y, z = v.Vec3(4, 5, 6)
    assert (x, y, z) == (4.0, 5.0, 6.0)
    assert tuple(v.Vec3(z=1, x=2, y=3)) == (2.0, 3.0, 1.0)
    with pytest.raises(TypeError):
        v.Vec3(1)
    with pytest.raises(TypeError):
        v.Vec3("a", 2)
    assert repr(v.Vec3(1, 2.5, -0.5)) == "Vec3(1, 2.5, -0.5)"
    assert repr(v.Vec3(1234567, -0.0, 0.00001234)) == "Vec3(1.23457e+06, -0, 1.234e-05)"
    assert v.Vec3(3, 4, 12).norm() == 13.0
    vec = v.Vec3()
    with pytest.raises(TypeError):
        vec[0]
    with pytest.raises(AttributeError):
        vec.w = 1.0
    assert vec != v.Vec3()  # identity only


def test_iterator_is_a_snapshot():
    vec = v.Vec3(1, 2, 3)
    it = iter(vec)
    vec.x = 9.0
    assert list(it) == [1.0, 2.0, 3.0]


def test_drive_input():
    assert repr(v.DriveInput()) == "DriveInput(steer_cmd=0, accel_cmd=0)"
    u = v.DriveInput(accel_cmd=2.0)
    assert (u.steer_cmd, u.accel_cmd) == (0.0, 2.0)
    assert repr(v.DriveInput(0.1, -3)) == "DriveInput(steer_cmd=0.1, accel_cmd=-3)"
    with pytest.raises(TypeError):
        v.DriveInput(steer="left")


def test_params_defaults_repr_and_validate():
    p = v.VehicleParams()
    assert repr(p) == "VehicleParams(mass=3.5, wheelbase=0.32, izz=0.05)"
    assert p.wheelbase == 0.16 + 0.16
    assert p.validate() is None
    p.mass = 0.0
    assert p.validate() == "mass must be positive [kg]"
    p.mass = 3.5
    p.tyre_front.curvature_e = float("nan")
    assert p.validate() == "tyre curvature_e must not exceed 1 [-]"
    with pytest.raises(AttributeError):
        p.wheelbase = 1.0
    with pytest.raises(AttributeError):
        p.mas = 3.0  # no per-instance attributes
    assert p.layout == v.DriveLayout.RearWheelDrive
    assert p.differential == v.Differential.Open
    assert p.provenance == v.Provenance.Provisional
    with pytest.raises(TypeError):
        p.layout = 1  # an int is not a DriveLayout


def test_params_field_order_and_docstrings():
    names = [
        "mass",
        "izz",
        "ixx",
        "iyy",
        "lf",
        "lr",
        "track_front",
        "track_rear",
        "h_cog",
        "wheel_radius",
        "c_alpha_f",
        "c_alpha_r",
        "mu_clip",
        "tyre_front",
        "tyre_rear",
        "c_kappa",
        "accel_max",
        "decel_max",
        "v_max",
        "layout",
        "differential",
        "lsd_preload",
        "torque_stall",
        "omega_free",
        "torque_per_amp",
        "drive_efficiency",
        "current_max",
        "regen_current_max",
        "pack_nominal_v",
        "pack_v_full",
        "pack_v_empty",
        "pack_capacity_ah",
        "pack_internal_resistance",
        "steer_max",
        "steer_rate_max",
        "steer_bandwidth",
        "steer_damping",
        "drag_coeff",
        "roll_resist",
        "v_eps",
        "provenance",
    ]
    declared = [k for k in vars(v.VehicleParams) if not k.startswith("_")]
    assert declared[: len(names)] == names
    assert v.VehicleParams.mass.__doc__ == "total mass [kg]"
    assert v.VehicleParams.provenance.__doc__ in (None, "")
    assert v.VehicleParams.validate.__doc__.strip().endswith(
        "competition legality is vorne_schema's job."
    )


def test_tyre_coefficient_view_writes_through():
    p = v.VehicleParams()
    tyre = p.tyre_front
    tyre.mu_y0 = 1.5
    assert p.tyre_front.mu_y0 == 1.5
    del p
    assert tyre.mu_y0 == 1.5  # the view keeps its owner alive
    q = v.VehicleParams()
    q.tyre_rear = tyre  # assignment copies
    tyre.mu_y0 = 2.0
    assert q.tyre_rear.mu_y0 == 1.5


def test_state_defaults_views_arrays_and_repr():
    s = v.VehicleState()
    assert repr(s) == "VehicleState(pos=(0, 0), yaw=0, vel_body=(0, 0), yaw_rate=0, steer=0)"
    assert (s.soc, s.pack_v) == (1.0, 11.1)
    s.pos.x = 3.0
    assert s.pos.x == 3.0
    s.rates.z = 0.25
    assert s.yaw_rate == 0.25
    with pytest.raises(AttributeError):
        s.yaw_rate = 1.0
    assert callable(s.speed) and not isinstance(s.speed, float)
    s.vel_body = v.Vec3(3, -4, 9)
    assert s.speed() == 5.0 and (s.vx, s.vy) == (3.0, -4.0)
    assert s.sideslip() == math.atan2(-4.0, 3.0)
    s.Fz[0] = 5.0
    assert s.Fz[0] == 0.0  # the list is a snapshot
    s.Fz = [1, 2, 3, 4]
    assert s.Fz == [1.0, 2.0, 3.0, 4.0]
    s.alpha_lag = (0.1, 0.2, 0.3, 0.4)
    assert s.alpha_lag == [0.1, 0.2, 0.3, 0.4]
    for bad in ([1, 2, 3], [1, 2, 3, 4, 5], "abcd", [1, 2, "x", 4]):
        with pytest.raises(TypeError):
            s.omega_w = bad
    assert s.omega_w == [0.0] * 4
    s.pos = v.Vec3(1, 2, 3)
    s.yaw, s.steer = 0.5, -0.125
    assert (
        repr(s)
        == "VehicleState(pos=(1, 2), yaw=0.5, vel_body=(3, -4), yaw_rate=0.25, steer=-0.125)"
    )


def test_state_copies():
    s = v.VehicleState()
    t = s.copy()
    t.yaw = 1.0
    assert s.yaw == 0.0
    u = copy.copy(s)
    u.pos.x = 2.0
    assert s.pos.x == 0.0 and isinstance(u, v.VehicleState)
    with pytest.raises(TypeError):
        copy.deepcopy(s)
    for other in (
        v.VehicleParams(),
        v.DriveInput(),
        v.Vec3(),
        v.StepDiagnostics(),
        v.TyreCoefficients(),
    ):
        with pytest.raises(TypeError):
            copy.copy(other)


def test_diagnostics_are_read_only():
    d = v.StepDiagnostics()
    assert d.tier == v.Tier.L0_Kinematic
    assert d.alpha == [0.0] * 4 and d.tyre_saturated == [False] * 4
    assert d.esc_saturated is False
    for name in ("alpha", "ax", "drive_torque", "esc_saturated", "steer_saturated", "tier"):
        with pytest.raises(AttributeError):
            setattr(d, name, getattr(d, name))


def test_tyre_functions():
    coeffs = v.TyreCoefficients()
    tyre = v.make_mf_lite(coefficients=coeffs, c_alpha=210.0, fz_nom=8.58)
    assert isinstance(tyre, v.MfLite)
    assert tyre.c == coeffs.shape_c and tyre.fz_nom == 8.58
    assert tyre.b == 210.0 / ((coeffs.shape_c * coeffs.mu_y0) * 8.58)
    assert v.cornering_stiffness_at_load(tyre, 8.58) == pytest.approx(210.0, rel=1e-12)
    assert v.mf_lite_fy(tyre, 0.01, 8.58) < 0.0 < v.mf_lite_fy(tyre, -0.01, 8.58)
    assert v.peak_lateral_force(tyre, 8.58) == pytest.approx(1.1 * 8.58, rel=1e-12)
    assert v.peak_longitudinal_force(tyre, fz=8.58) == pytest.approx(1.2 * 8.58, rel=1e-12)
    # Load sensitivity: above the nominal load the peak falls short of mu * fz.
    assert v.peak_lateral_force(tyre, 2 * 8.58) < 1.1 * 2 * 8.58
    f = v.friction_ellipse(fx=6.0, fy=8.0, fx_max=5.0, fy_max=5.0)
    assert (f.fx, f.fy, f.saturated) == pytest.approx((3.0, 4.0, True))
    inside = v.friction_ellipse(1.0, 1.0, 5.0, 5.0)
    assert (inside.fx, inside.fy, inside.saturated) == (1.0, 1.0, False)
    with pytest.raises(AttributeError):
        inside.fx = 2.0
    with pytest.raises(TypeError):
        v.CombinedForce()
    with pytest.raises(TypeError):
        v.make_mf_lite(coeffs, 210.0)
    assert not hasattr(v, "mf_shape")
    assert v.MfLite().b == 0.0
