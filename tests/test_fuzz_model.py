"""Property-based tests of the model surface: random parameter sets, tiers,
integrators, states, inputs and step sizes, edges included."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _vorne as v
from fuzzing import (
    DOUBLE_FIELDS,
    ENUM_FIELDS,
    TYRE_FIELDS,
    any_dt,
    bits,
    enum_values,
    examples,
    expected_invalid,
    expected_refusal,
    inputs,
    matches,
    params,
    state_bits,
    states,
    usual_dt,
)
from vorne_tiers import built_tiers, contract_of, contract_violation

BUILDABLE = built_tiers()
tiers = st.one_of(enum_values(v.Tier), st.sampled_from(BUILDABLE))
integrators = st.one_of(
    st.sampled_from(list(v.Integrator.__members__.values())), enum_values(v.Integrator)
)


def check_step(model, state, command, dt):
    """One step with and without diagnostics: the same bits either way, the
    tier's contract row (untouched fields and NaN baseline), and NaN commands
    flagged."""
    plain = state.copy()
    before = state.copy()
    d = v.StepDiagnostics()
    assert model.step(state, command, dt, d) is None
    model.step(plain, command, dt)
    assert state_bits(state) == state_bits(plain)
    violation = contract_violation(contract_of(model.tier), before, state, d)
    assert violation is None, violation
    if math.isnan(command.steer_cmd):
        assert d.steer_saturated
    if math.isnan(command.accel_cmd):
        assert d.accel_saturated


@settings(max_examples=examples(400))
@given(
    tier=tiers,
    p=params(),
    integrator=integrators,
    start=states(),
    commands=st.lists(inputs, max_size=6),
    dt=any_dt,
)
def test_create_refuses_exactly_what_validation_refuses_and_steps_the_rest(
    tier, p, integrator, start, commands, dt
):
    assert p.validate() == expected_invalid(p)
    refusal = expected_refusal(tier, p)
    if refusal is not None:
        with pytest.raises(ValueError) as info:
            v.VehicleModel.create(tier, p, integrator)
        assert matches(refusal, str(info.value)), str(info.value)
        if int(tier) in (0, 1):
            assert str(info.value) == p.validate()
        return
    model = v.VehicleModel.create(tier, p, integrator)
    assert (model.tier, model.integrator) == (tier, integrator)
    for command in commands:
        check_step(model, start, command, dt)


@settings(max_examples=examples(300))
@given(
    tier=st.sampled_from(BUILDABLE),
    integrator=integrators,
    start=states(max_edits=28),
    commands=st.lists(inputs, min_size=1, max_size=8),
    dt=any_dt,
)
def test_any_state_and_input_steps_every_tier(tier, integrator, start, commands, dt):
    model = v.VehicleModel.create(tier, v.VehicleParams(), integrator)
    for command in commands:
        check_step(model, start, command, dt)


@settings(max_examples=examples(150))
@given(
    tier=st.sampled_from(BUILDABLE),
    start=states(),
    command=inputs,
    dt=usual_dt,
    field=st.sampled_from(["pos.x", "pos.y", "yaw"]),
)
def test_nan_in_position_or_heading_flows_into_it(tier, start, command, dt, field):
    # Position and heading are integrated from themselves: a NaN there can only
    # stay NaN, whatever the rest of the state and the command.
    model = v.VehicleModel.create(tier, v.VehicleParams())
    owner, _, name = field.rpartition(".")
    target = getattr(start, owner) if owner else start
    setattr(target, name, float("nan"))
    model.step(start, command, dt)
    assert math.isnan(getattr(getattr(start, owner) if owner else start, name))


@settings(max_examples=examples(200))
@given(
    tier=st.sampled_from(BUILDABLE),
    edit=params(max_edits=8),
    start=states(),
    commands=st.lists(inputs, min_size=1, max_size=4),
    dt=any_dt,
)
def test_parameters_changed_through_the_model_view_still_step(tier, edit, start, commands, dt):
    # The view skips validation: whatever it is given, stepping must not crash.
    model = v.VehicleModel.create(tier, v.VehicleParams())
    view = model.params
    for name in DOUBLE_FIELDS + sorted(ENUM_FIELDS):
        setattr(view, name, getattr(edit, name))
    for tyre in ("tyre_front", "tyre_rear"):
        for field in TYRE_FIELDS:
            setattr(getattr(view, tyre), field, getattr(getattr(edit, tyre), field))
    assert bits(model.params.mass) == bits(edit.mass)
    for command in commands:
        check_step(model, start, command, dt)
