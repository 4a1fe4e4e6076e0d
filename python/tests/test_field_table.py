"""The parameter and state fields are declared once (vorne/fields.hpp); the bindings,
the package's tables, STATE_FIELDS and car files follow that one declaration."""

import pytest

import _vorne
import vorne
from vorne import _vorne_values, car_layout, car_toml
from vorne._value_fields import VEHICLE_PARAMS


@pytest.mark.parametrize("record", ["Vec3", "TyreCoefficients", "VehicleParams", "VehicleState"])
def test_every_declared_field_is_bound_with_its_docstring_and_nothing_else_is(record):
    cls = getattr(_vorne, record)
    declared = _vorne_values.field_table()[record]
    bound = {
        name
        for name, value in vars(cls).items()
        if isinstance(value, property) and value.fset is not None
    }
    registered = [name for name in vars(cls) if name in bound]
    assert sorted(name for name, _, _, _ in declared) == sorted(registered)
    for name, _, doc, _ in declared:
        assert (getattr(cls, name).__doc__ or "") == doc, name


def test_registration_order_keeps_its_two_exceptions_to_the_declaration_order():
    def registered(cls):
        return [
            name for name, value in vars(cls).items() if isinstance(value, property) and value.fset
        ]

    params = [name for name, _, _, _ in _vorne_values.field_table()["VehicleParams"]]
    assert registered(_vorne.VehicleParams) == [n for n in params if n != "provenance"] + [
        "provenance"
    ]
    state = _vorne_values.field_table()["VehicleState"]
    wheels = [name for name, kind, _, _ in state if kind == "Wheels"]
    assert (
        registered(_vorne.VehicleState) == [n for n, _, _, _ in state if n not in wheels] + wheels
    )


def test_state_fields_name_the_hash_order_of_the_state():
    state = vorne.VehicleState()
    values = vorne.state_to_array(state)
    for column, name in enumerate(vorne.STATE_FIELDS):
        field, _, rest = name.partition(".")
        if "[" in field:
            field, index = field.rstrip("]").split("[")
            expected = getattr(state, field)[int(index)]
        else:
            expected = getattr(getattr(state, field), rest) if rest else getattr(state, field)
        assert values[column] == expected, name
    assert len(vorne.STATE_FIELDS) == 28


def test_a_parameter_the_car_layout_does_not_place_is_still_written_and_read(monkeypatch, tmp_path):
    groups = [
        (title, [field for field in fields if field != "v_eps"])
        for title, fields in car_layout.GROUPS
    ]
    monkeypatch.setattr(car_toml, "GROUPS", groups)
    params = vorne.VehicleParams()
    params.v_eps = 0.25
    text = car_toml.dumps(params)
    assert "# Other parameters.\nv_eps = 0.25" in text
    assert "slip-angle speed floor [m/s]. Numerical, not physical." in text
    assert car_toml.loads(text, "car.toml").v_eps == 0.25
    assert set(vorne.PARAMETER_NAMES) >= set(VEHICLE_PARAMS) - {"tyre_front", "tyre_rear"}
