import pickle

import pytest

import _vorne

ENUMS = {
    "Tier": [("L0_Kinematic", 0), ("L1_Bicycle", 1), ("L2_DoubleTrack", 2), ("L3_Extended", 3)],
    "Integrator": [("RK4", 0), ("SemiImplicitEuler", 1)],
    "Provenance": [("Provisional", 0), ("Identified", 1), ("Measured", 2)],
    "DriveLayout": [("RearWheelDrive", 0), ("FrontWheelDrive", 1), ("AllWheelDrive", 2)],
    "Differential": [("Open", 0), ("Spool", 1), ("Lsd", 2)],
}


def test_module_attributes():
    assert _vorne.__version__ == _vorne.core_version == "0.2.0"
    assert _vorne.__doc__ == (
        "Bindings for vorne_core and vorne_sim.\n\n"
        "Import the `vorne` package rather than this module directly; "
        "this is the extension it is built on."
    )


@pytest.mark.parametrize("type_name", ENUMS)
def test_enum_members_names_values_and_text(type_name):
    enum_type = getattr(_vorne, type_name)
    assert list(enum_type.__members__) == [name for name, _ in ENUMS[type_name]]
    for name, value in ENUMS[type_name]:
        member = getattr(enum_type, name)
        assert member.name == name
        assert member.value == value and int(member) == value
        assert str(member) == f"{type_name}.{name}"
        assert repr(member) == f"<{type_name}.{name}: {value}>"
        assert enum_type(value) == member
        assert enum_type.__members__[name] is member or enum_type.__members__[name] == member
        assert hash(member) == hash(value)
        assert pickle.loads(pickle.dumps(member)) == member
        assert [0, 1, 2, 3, 4][member] == value  # usable as an index
        # Members exist only on their types.
        assert not hasattr(_vorne, name)


def test_enum_comparisons_are_by_type():
    Tier, Integrator = _vorne.Tier, _vorne.Integrator
    assert not (Tier.L1_Bicycle == 1)
    assert Tier.L1_Bicycle != 1
    assert int(Tier.L1_Bicycle) == 1
    assert not (Tier.L1_Bicycle == Integrator.SemiImplicitEuler)
    assert Tier(3) == Tier.L3_Extended
    assert Tier(9).name == "???"
    with pytest.raises(TypeError):
        Tier.L0_Kinematic < Tier.L1_Bicycle
    with pytest.raises(TypeError):
        Tier.L0_Kinematic + 1


def test_enum_types_are_classic_not_stdlib_enums():
    import enum

    for type_name in ENUMS:
        enum_type = getattr(_vorne, type_name)
        assert not issubclass(enum_type, enum.Enum)
        assert any(base.__name__ == "pybind11_object" for base in enum_type.__mro__)


def test_enum_docstrings():
    tier_doc = _vorne.Tier.__doc__
    assert tier_doc.startswith(
        "Fidelity level, selected at construction. Not the roadmap phases P0-P5."
    )
    assert "Members:" in tier_doc
    assert (
        "L3_Extended : Not implemented. Requesting it raises rather than silently substituting a "
        "lower tier." in tier_doc
    )
    # Integrator has no class docstring of its own, yet lists its members.
    integrator_doc = _vorne.Integrator.__doc__
    assert integrator_doc.lstrip().startswith("Members:")
    assert "RK4 : Fourth order, four evaluations. Default." in integrator_doc
    assert "SemiImplicitEuler : Symplectic, one evaluation. Cheaper; first order." in integrator_doc
    assert _vorne.Provenance.__doc__.startswith("How a parameter set was obtained (NFR-08).")
    assert (
        'RearWheelDrive : schema "2WD_rear"; the common competition layout'
        in _vorne.DriveLayout.__doc__
    )
    assert 'AllWheelDrive : schema "4WD", locked centre, 50/50' in _vorne.DriveLayout.__doc__
    assert _vorne.Differential.__doc__.startswith(
        "How the driven axle splits torque between its wheels. Modelled from L2."
    )
    assert "Lsd : preloaded limited-slip; set lsd_preload" in _vorne.Differential.__doc__


@pytest.mark.parametrize(
    "thrower, python_type",
    [("throw_invalid_argument", ValueError), ("throw_out_of_range", IndexError)],
)
def test_native_exceptions_are_translated_with_their_message(probe, thrower, python_type):
    message = "vorne_sim: agent index 7 out of range [with ünïcode]"
    with pytest.raises(python_type) as info:
        getattr(probe, thrower)(message)
    assert type(info.value) is python_type
    assert str(info.value) == message


def test_other_native_exceptions_pass_to_the_builtin_translation(probe):
    with pytest.raises(RuntimeError, match="^boom$"):
        probe.throw_runtime_error("boom")
