"""Models, random streams and the trajectory hash from Python."""

import struct

import pytest

import _vorne as v
from vorne_tiers import built_tiers

TIERS = built_tiers()
INTEGRATORS = [v.Integrator.RK4, v.Integrator.SemiImplicitEuler]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def state_bits(s):
    h = v.TrajectoryHash()
    h.update_state(s)
    return h.value()


def test_create_refusals():
    with pytest.raises(ValueError) as info:
        v.VehicleModel.create(v.Tier.L3_Extended, v.VehicleParams())
    assert str(info.value) == "Tier L3_Extended is not implemented yet (CORE-16, P4)."
    with pytest.raises(ValueError, match=r"^Unknown tier\.$"):
        v.VehicleModel.create(v.Tier(9), v.VehicleParams())
    p = v.VehicleParams()
    p.mass = 0.0
    with pytest.raises(ValueError, match=r"^mass must be positive \[kg\]$"):
        v.VehicleModel.create(v.Tier.L0_Kinematic, p)
    with pytest.raises(TypeError):
        v.VehicleModel.create(1, v.VehicleParams())
    with pytest.raises(TypeError):
        v.VehicleModel()


@pytest.mark.parametrize("tier", TIERS)
def test_model_properties_and_repr(tier):
    p = v.VehicleParams()
    p.mass = 4.0
    m = v.VehicleModel.create(tier, p)
    same = v.VehicleModel.create(tier, p, v.Integrator.RK4)
    name = tier.name
    assert repr(m) == repr(same) == f"VehicleModel(tier={name}, integrator=rk4)"
    assert type(m) is v.VehicleModel
    assert m.tier == tier and m.integrator == v.Integrator.RK4
    assert m.state_dimension == {0: 4, 1: 6, 2: 13}[int(tier)]
    p.mass = 5.0
    assert m.params.mass == 4.0  # the model holds its own copy
    for name in ("tier", "integrator", "params", "state_dimension"):
        with pytest.raises(AttributeError):
            setattr(m, name, None)
    odd = v.VehicleModel.create(tier, v.VehicleParams(), v.Integrator(5))
    assert repr(odd).endswith("integrator=unknown)")


def test_params_view_keeps_the_model_alive_and_writes_through():
    m = v.VehicleModel.create(v.Tier.L0_Kinematic, v.VehicleParams())
    params = m.params
    params.steer_max = 0.2
    assert m.params.steer_max == 0.2
    s = v.VehicleState()
    m.step(s, v.DriveInput(1.0, 0.0), 0.01)
    assert s.steer == 0.2
    del m
    assert params.steer_max == 0.2


@pytest.mark.parametrize("tier", TIERS)
@pytest.mark.parametrize("integrator", INTEGRATORS)
def test_step_in_place_with_and_without_diagnostics(tier, integrator):
    m = v.VehicleModel.create(tier, v.VehicleParams(), integrator)
    a, b = v.VehicleState(), v.VehicleState()
    a.vel_body.x = b.vel_body.x = 3.0
    d = v.StepDiagnostics()
    for k in range(300):
        u = v.DriveInput(0.2 if k > 50 else 0.0, 2.0)
        assert m.step(a, u, 0.001) is None
        m.step(b, u, 0.001, d)
    assert state_bits(a) == state_bits(b)
    assert a.pos.x > 0.5
    assert d.tier == tier
    with pytest.raises(TypeError):
        m.step(a, v.DriveInput(), 0.001, "diagnostics")
    before = state_bits(a)
    with pytest.raises(TypeError):
        m.step(a, (0.1, 1.0), 0.001)
    assert state_bits(a) == before


def test_rng_sequences_and_overloads():
    # Published SplitMix64 outputs for seed 0.
    r = v.Rng()
    assert [r.next_u64() for _ in range(3)] == [
        0xE220A8397B1DCDAF,
        0x6E789E6AA1B965F4,
        0x06C45D188009454F,
    ]
    a, b = v.Rng(), v.Rng(0)
    assert [a.uniform() for _ in range(5)] == [b.uniform() for _ in range(5)]
    c = v.Rng(seed=2**64 - 1)
    first = c.next_u64()
    assert 0 <= first < 2**64
    x = v.Rng(7).uniform(lo=-2.0, hi=3.0)
    assert -2.0 <= x < 3.0
    n = v.Rng(7)
    z1, z2 = n.normal(), n.normal(mean=10.0, stddev=0.0)
    assert z2 == 10.0 and isinstance(z1, float)
    for bad in (-1, 2**64, 1.5, "1"):
        with pytest.raises(TypeError):
            v.Rng(bad)
    with pytest.raises(TypeError):
        v.Rng().uniform(0.0)
    with pytest.raises(TypeError):
        v.Rng().normal(1.0)
    assert v.derive_seed(master_seed=5, stream_index=0) == v.Rng(5).next_u64()
    r5 = v.Rng(5)
    r5.next_u64()
    assert v.derive_seed(5, 1) == r5.next_u64()
    with pytest.raises(TypeError):
        v.derive_seed(-1, 0)
    assert v.Rng.uniform.__doc__ and "[0, 1)" in v.Rng.uniform.__doc__


def test_hash_known_values_and_forms():
    h = v.TrajectoryHash()
    assert h.value() == 0xCBF29CE484222325 and h.hex() == "cbf29ce484222325"
    assert v.hash_text("") == "cbf29ce484222325"
    assert v.hash_text("abc") == "e71fa2190541574b"
    assert v.hash_text(text="foobar") == "85944171f73967e8"
    h.update_text("abc")
    assert h.hex() == v.hash_text("abc")
    assert v.hash_text("ab\0cd") == v.hash_text("ab")
    # Zero is canonicalised, the bits of other numbers are hashed least significant byte first.
    pos, neg, one, one_int = (v.TrajectoryHash() for _ in range(4))
    pos.update(0.0)
    neg.update(-0.0)
    one.update(1.0)
    one_int.update(1)
    assert pos.value() == neg.value()
    assert one.value() == one_int.value()
    expected = 0xCBF29CE484222325
    for k in range(8):
        expected = ((expected ^ ((bits(1.0) >> (8 * k)) & 0xFF)) * 0x100000001B3) % 2**64
    assert one.value() == expected
    s = v.VehicleState()
    with pytest.raises(TypeError):
        v.TrajectoryHash().update(s)
    by_state, by_field = v.TrajectoryHash(), v.TrajectoryHash()
    s.pos.x, s.soc, s.Fz = 1.5, 0.5, [1, 2, 3, 4]
    by_state.update_state(s)
    fields = [
        s.pos.x,
        s.pos.y,
        s.pos.z,
        s.yaw,
        s.pitch,
        s.roll,
        *s.vel_body,
        *s.rates,
        *s.omega_w,
        s.steer,
        s.steer_rate,
        s.soc,
        s.pack_v,
        *s.Fz,
        *s.alpha_lag,
    ]
    assert len(fields) == 28
    for f in fields:
        by_field.update(f)
    assert by_state.value() == by_field.value()
    nan_a, nan_b = v.TrajectoryHash(), v.TrajectoryHash()
    nan_a.update(struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0])
    nan_b.update(float("nan"))
    assert nan_a.value() != nan_b.value()
