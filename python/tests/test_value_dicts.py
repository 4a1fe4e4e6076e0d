"""to_dict / from_dict, pickle and copies of the value types, bit for bit."""

import copy
import json
import pickle

import pytest
from vorne_samples import bits, random_params, random_state

import vorne


def stepped_diagnostics(tier):
    model = vorne.VehicleModel.create(tier, vorne.VehicleParams())
    state = vorne.VehicleState()
    state.vel_body = vorne.Vec3(4.0, 0.3)
    diagnostics = vorne.StepDiagnostics()
    for _ in range(50):
        model.step(state, vorne.DriveInput(0.3, 20.0), 0.001, diagnostics)
    return diagnostics


def sample_values(rng):
    """One random or characteristic instance of every value type."""
    params = random_params(rng)
    state = random_state(rng)
    config = vorne.SimulationConfig()
    config.dt = rng.uniform(1e-4, 1e-2)
    config.integrator = vorne.Integrator.SemiImplicitEuler
    config.master_seed = 2**64 - 1
    config.hash_stride = 7
    config.schema_version = "1.2-ünï"
    agent = vorne.AgentSpec()
    agent.name = "car #3"
    agent.tier = vorne.Tier.L2_DoubleTrack
    agent.params = params
    agent.initial_state = state
    step_steer = vorne.StepSteerSpec()
    step_steer.steer = rng.uniform(-0.4, 0.4)
    conformance = vorne.ConformanceSpec()
    conformance.tier = vorne.Tier.L0_Kinematic
    conformance.seed = rng.getrandbits(64)
    tyre = vorne.make_mf_lite(params.tyre_front, params.c_alpha_f / 2, rng.uniform(5.0, 15.0))
    return [
        vorne.Vec3(rng.random(), -rng.random(), 1e-300),
        vorne.DriveInput(rng.uniform(-1, 1), rng.uniform(-10, 10)),
        params.tyre_rear,
        tyre,
        params,
        state,
        stepped_diagnostics(vorne.Tier.L2_DoubleTrack),
        stepped_diagnostics(vorne.Tier.L0_Kinematic),  # NaN fields
        config,
        agent,
        step_steer,
        conformance,
    ]


ROUND_TRIPS = {
    "dict": lambda r: vorne.from_dict(type(r), vorne.to_dict(r)),
    "json": lambda r: vorne.from_dict(type(r), json.loads(json.dumps(vorne.to_dict(r)))),
    "pickle": lambda r: pickle.loads(pickle.dumps(r)),
    "pickle0": lambda r: pickle.loads(pickle.dumps(r, protocol=0)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", ROUND_TRIPS)
def test_every_value_round_trips_exactly_and_independently(rng, how):
    for _ in range(40):
        for value in sample_values(rng):
            again = ROUND_TRIPS[how](value)
            assert type(again) is type(value)
            assert again is not value
            assert bits(vorne.to_dict(again)) == bits(vorne.to_dict(value)), type(value).__name__
    # A copy is a new value, not a view of the old one.
    params = vorne.VehicleParams()
    twin = ROUND_TRIPS[how](params)
    twin.tyre_front.mu_y0 = 9.0
    twin.mass = 9.0
    assert (params.mass, params.tyre_front.mu_y0) == (3.5, 1.1)


def test_params_digest_survives_every_round_trip(rng):
    for _ in range(10):
        params = random_params(rng)
        digests = set()
        for how in ROUND_TRIPS:
            agent = vorne.AgentSpec()
            agent.params = ROUND_TRIPS[how](params)
            sim = vorne.Simulation()
            sim.add_agent(agent)
            digests.add(sim.manifest().agents[0].params_digest)
        assert len(digests) == 1


def test_plain_form_uses_names_lists_and_nested_dicts():
    data = vorne.to_dict(vorne.AgentSpec())
    assert data["tier"] == "L1_Bicycle"
    assert data["params"]["layout"] == "RearWheelDrive"
    assert data["params"]["tyre_front"]["mu_y0"] == 1.1
    assert data["initial_state"]["Fz"] == [0.0] * 4
    assert "policy" not in data
    assert vorne.to_dict(vorne.StepDiagnostics())["tier"] == "L0_Kinematic"
    # Missing keys keep the defaults; a value instance is accepted for a nested field.
    params = vorne.from_dict(
        vorne.VehicleParams, {"mass": 4, "tyre_rear": vorne.TyreCoefficients()}
    )
    assert params.mass == 4.0 and params.lf == 0.16


@pytest.mark.parametrize(
    "cls, data, message",
    [
        (vorne.VehicleParams, {"mas": 1.0}, "VehicleParams: key 'mas': unknown key"),
        (vorne.VehicleParams, {"mass": "3.5"}, "key 'mass': expected a number, got '3.5'"),
        (vorne.VehicleParams, {"mass": True}, "key 'mass': expected a number"),
        (vorne.VehicleParams, {"layout": "4WD"}, "key 'layout': expected one of RearWheelDrive"),
        (vorne.VehicleParams, {"layout": vorne.Tier.L0_Kinematic}, "key 'layout'"),
        (vorne.VehicleParams, {"tyre_front": {"mu_y": 1.0}}, "key 'tyre_front.mu_y': unknown key"),
        (vorne.VehicleParams, {"tyre_front": 1.0}, "key 'tyre_front': expected a table"),
        (vorne.VehicleState, {"Fz": [1.0, 2.0, 3.0]}, "key 'Fz': expected a list of 4, got 3"),
        (vorne.VehicleState, {"pos": {"x": None}}, "key 'pos.x': expected a number"),
        (vorne.SimulationConfig, {"master_seed": -1}, "key 'master_seed': expected an integer in"),
        (vorne.SimulationConfig, {"hash_stride": 1.0}, "key 'hash_stride': expected an integer"),
        (vorne.SimulationConfig, {"schema_version": 1}, "key 'schema_version': expected a string"),
        (vorne.StepDiagnostics, {"tyre_saturated": [1, 0, 0, 0]}, "item 0: expected true or false"),
        (vorne.AgentSpec, {"policy": None}, "AgentSpec: key 'policy': unknown key"),
    ],
)
def test_bad_plain_data_names_the_key(cls, data, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(".", r"\.")):
        vorne.from_dict(cls, data)


def test_only_value_types_convert():
    with pytest.raises(TypeError, match="not a value type"):
        vorne.to_dict(vorne.Simulation())
    with pytest.raises(TypeError, match="not a value type"):
        vorne.from_dict(dict, {})
    with pytest.raises(TypeError, match="needs a mapping"):
        vorne.from_dict(vorne.Vec3, [1.0, 2.0])


def test_agent_spec_copies_keep_the_policy_and_pickles_refuse_to_drop_it():
    spec = vorne.AgentSpec()
    spec.tier = vorne.Tier.L0_Kinematic
    spec.policy = lambda state, time, rng: vorne.DriveInput(0.1, rng.uniform())
    for twin in (copy.copy(spec), copy.deepcopy(spec)):
        results = []
        for agent in (spec, twin):
            sim = vorne.Simulation()
            sim.add_agent(agent)
            sim.run(20)
            results.append(sim.trajectory_hash())
        assert results[0] == results[1]
    with pytest.raises(TypeError, match="AgentSpec with a policy cannot be pickled"):
        pickle.dumps(spec)
    # Without a policy the AgentSpec pickles, and comes back without one.
    spec.policy = None
    assert pickle.loads(pickle.dumps(spec)).policy is None


DERIVED = {"wheelbase", "yaw_rate", "vx", "vy", "policy"}


def test_field_tables_cover_every_bound_field():
    from vorne._value_fields import VALUE_TYPES

    for cls, fields in VALUE_TYPES.items():
        bound = {name for name, value in vars(cls).items() if isinstance(value, property)}
        assert bound - DERIVED == set(fields), cls.__name__


def test_the_old_module_path_still_imports_the_same_functions():
    from vorne import records, value_dicts

    assert (records.to_dict, records.from_dict) == (vorne.to_dict, vorne.from_dict)
    assert records.record_types() == value_dicts.value_types()
    with pytest.raises(records.RecordError, match="Vec3: key 'w': unknown key") as caught:
        vorne.from_dict(vorne.Vec3, {"w": 1.0})
    # The old error's attributes too, its type's name under its old one.
    assert (caught.value.record, caught.value.path, caught.value.problem) == (
        "Vec3",
        ["w"],
        "unknown key",
    )
