"""The portable maths backend's module, vorne._vorne_portable: its models are the C library's
models in every respect but the maths library, so they refuse what those refuse, and after the
5000 conformance steps both backends' cars are physically the same car (within 1e-9 relative)
while their bits differ."""

from __future__ import annotations

import copy

import numpy as np
import pytest

import vorne
from vorne.arrays import array_to_state, state_to_array

portable = pytest.importorskip(
    "vorne._vorne_portable", reason="this build has no portable maths backend"
)

PAIRS = [
    (tier, integrator)
    for tier in (vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle, vorne.Tier.L2_DoubleTrack)
    for integrator in (vorne.Integrator.RK4, vorne.Integrator.SemiImplicitEuler)
]


def final_state(make_run, tier, integrator) -> np.ndarray:
    spec = vorne.ConformanceSpec()
    spec.tier, spec.integrator = tier, integrator
    sim = make_run(spec)
    sim.run_for(spec.duration)
    return state_to_array(sim.state(0))


@pytest.mark.parametrize("tier, integrator", PAIRS, ids=lambda p: getattr(p, "name", str(p)))
def test_after_the_conformance_run_both_backends_have_the_same_car_in_other_bits(tier, integrator):
    libm = final_state(vorne.make_conformance_run, tier, integrator)
    mine = final_state(portable.make_conformance_run, tier, integrator)
    # Relative to each field's size, with the run's length scale (metres, m/s) as the
    # floor for the fields that end near zero.
    scale = np.maximum(np.abs(libm), 1.0)
    assert np.all(np.abs(mine - libm) <= 1e-9 * scale), np.abs(mine - libm) / scale
    assert mine.tobytes() != libm.tobytes(), "the portable run took the C library's maths"


def refusal(create, *args) -> str:
    with pytest.raises(ValueError) as caught:
        create(*args)
    return str(caught.value)


def bad_params(field: str, value: float) -> vorne.VehicleParams:
    p = vorne.VehicleParams()
    setattr(p, field, value)
    return p


@pytest.mark.parametrize(
    "tier, params",
    [
        (vorne.Tier.L3_Extended, vorne.VehicleParams()),
        (vorne.Tier.L1_Bicycle, bad_params("mass", -1.0)),
        (vorne.Tier.L2_DoubleTrack, bad_params("wheel_radius", 0.0)),
        (vorne.Tier.L0_Kinematic, bad_params("lf", float("nan"))),
    ],
    ids=["unbuilt tier", "negative mass", "zero wheel radius", "NaN lf"],
)
def test_a_model_is_refused_with_the_c_librarys_reason(tier, params):
    assert refusal(portable.create_model, tier, params) == refusal(
        vorne.VehicleModel.create, tier, params
    )


@pytest.mark.parametrize("tier, integrator", PAIRS, ids=lambda p: getattr(p, "name", str(p)))
def test_a_portable_model_reports_the_c_librarys_model_and_steps_in_its_own_maths(tier, integrator):
    params = vorne.VehicleParams()
    mine = portable.create_model(tier, params, integrator)
    libm = vorne.VehicleModel.create(tier, params, integrator)
    assert (mine.tier, mine.integrator, mine.state_dimension) == (
        libm.tier,
        libm.integrator,
        libm.state_dimension,
    )
    # The conformance run's first step, by hand, with diagnostics: one model's step is the
    # simulation's step.
    spec = vorne.ConformanceSpec()
    spec.tier, spec.integrator = tier, integrator
    sim = portable.make_conformance_run(spec)
    start = state_to_array(sim.state(0))
    sim.run(1)
    stepped = array_to_state(start)
    u = vorne.DriveInput()
    u.accel_cmd = vorne.hold_speed(stepped, 5.0, 4.0)
    diagnostics = vorne.StepDiagnostics()
    mine.step(stepped, u, spec.dt, diagnostics)
    assert state_to_array(stepped).tobytes() == state_to_array(sim.state(0)).tobytes()
    assert diagnostics.tier == tier
    assert state_to_array(stepped).tobytes() != start.tobytes()


def moving_rows(count: int) -> tuple[np.ndarray, np.ndarray]:
    """States of cars moving near the handling limit and their commands, all different."""
    rng = np.random.default_rng(5)
    states = np.zeros((count, len(vorne.STATE_FIELDS)))
    field = vorne.STATE_FIELDS.index
    states[:, field("vel_body.x")] = rng.uniform(1.0, 8.0, count)
    states[:, field("vel_body.y")] = rng.uniform(-0.3, 0.3, count)
    states[:, field("rates.z")] = rng.uniform(-1.0, 1.0, count)
    states[:, field("yaw")] = rng.uniform(-3.0, 3.0, count)
    states[:, field("soc")] = 0.9
    states[:, field("pack_v")] = 11.1
    for k in range(4):
        states[:, field(f"omega_w[{k}]")] = states[:, field("vel_body.x")] / 0.05
    inputs = np.column_stack([rng.uniform(-0.4, 0.4, count), rng.uniform(-8.0, 6.0, count)])
    return states, np.ascontiguousarray(inputs)


@pytest.mark.parametrize("tier, integrator", PAIRS, ids=lambda p: getattr(p, "name", str(p)))
@pytest.mark.parametrize("threads", [1, 2])
def test_every_row_of_a_portable_batch_is_its_single_car_step_bit_for_bit(
    tier, integrator, threads
):
    count = 19  # groups of every lane width and a part
    states, inputs = moving_rows(count)
    batch = vorne.Batch(
        tier,
        vorne.VehicleParams(),
        count=count,
        integrator=integrator,
        threads=threads,
        math="portable",
    )
    assert batch.math == "portable" and "math=portable" in repr(batch)
    batch.states = states
    batch.step(inputs, 0.002, steps=3)
    model = portable.create_model(tier, vorne.VehicleParams(), integrator)
    libm = vorne.Batch(tier, vorne.VehicleParams(), count=count, integrator=integrator)
    libm.states = states
    libm.step(inputs, 0.002, steps=3)
    for i in range(count):
        s = array_to_state(states[i])
        u = vorne.DriveInput()
        u.steer_cmd, u.accel_cmd = inputs[i]
        for _ in range(3):
            model.step(s, u, 0.002, None)
        assert state_to_array(s).tobytes() == batch.states[i].tobytes(), f"car {i}"
    assert batch.states.tobytes() != libm.states.tobytes()
    assert copy.deepcopy(batch).math == "portable"


@pytest.mark.parametrize("math", ["fast", "", "Portable", None, 1])
def test_a_batch_refuses_an_unknown_backend_naming_the_choices(math):
    with pytest.raises(ValueError) as caught:
        vorne.Batch(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), count=2, math=math)
    assert str(caught.value) == f"math must be one of libm, portable, got {math!r}"
