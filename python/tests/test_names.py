"""One name for each thing: tiers, integrators and parameters are read the same way
everywhere, and a wrong name is answered with the closest right one."""

import pytest

import vorne
from vorne.names import integrator_name, parameter_name, state_field


@pytest.mark.parametrize(
    "text, tier",
    [
        ("L1_Bicycle", vorne.Tier.L1_Bicycle),
        ("l1_bicycle", vorne.Tier.L1_Bicycle),
        ("L2", vorne.Tier.L2_DoubleTrack),
        ("l0", vorne.Tier.L0_Kinematic),
        (vorne.Tier.L2_DoubleTrack, vorne.Tier.L2_DoubleTrack),
    ],
)
def test_tiers_by_name_or_level_in_any_case(text, tier):
    assert vorne.as_tier(text) is tier


@pytest.mark.parametrize(
    "text, integrator",
    [
        ("rk4", vorne.Integrator.RK4),
        ("RK4", vorne.Integrator.RK4),
        ("semi_implicit_euler", vorne.Integrator.SemiImplicitEuler),
        ("SemiImplicitEuler", vorne.Integrator.SemiImplicitEuler),
        ("semi-implicit-euler", vorne.Integrator.SemiImplicitEuler),
        ("SIE", vorne.Integrator.SemiImplicitEuler),
    ],
)
def test_integrators_by_any_of_their_names(text, integrator):
    assert vorne.as_integrator(text) is integrator
    assert integrator_name(text) in ("rk4", "semi_implicit_euler")


@pytest.mark.parametrize(
    "call, given, answer",
    [
        (vorne.as_tier, "bicycle", "did you mean 'L1_Bicycle'"),
        (vorne.as_tier, 5, "unknown tier 5"),
        (vorne.as_integrator, "euler", "known: rk4, semi_implicit_euler"),
        (parameter_name, "mas", "did you mean 'mass'"),
        (parameter_name, "front_tyre.c_alpha", "it is called 'c_alpha_f' now"),
        (parameter_name, "battery.nominal_v", "it is called 'pack_nominal_v' now"),
        (parameter_name, "mu_y0", "did you mean 'tyre_front.mu_y0' or 'tyre_rear.mu_y0'"),
        (parameter_name, "tyre_front", "unknown parameter 'tyre_front'"),
        (state_field, "rates.zz", "did you mean 'rates.z'"),
    ],
)
def test_a_wrong_name_is_answered_with_the_closest_right_one(call, given, answer):
    with pytest.raises(ValueError, match=answer):
        call(given)


def test_parameter_names_are_the_plain_forms_dotted_paths():
    from vorne._digests import flatten

    assert vorne.PARAMETER_NAMES == [
        path for path, _ in flatten("", vorne.to_dict(vorne.VehicleParams()))
    ]


def test_sweep_and_fit_take_the_car_files_names_and_say_the_right_one(tmp_path):
    params = vorne.load_car("default")
    vorne.save_car(params, tmp_path / "car")
    text = (tmp_path / "car" / "car.toml").read_text()
    assert "\nc_alpha_f = 420.0" in text and "\npack_nominal_v = 11.1" in text
    sweep = vorne.Sweep(cars=[vorne.Car("default", {"c_alpha_f": 400.0, "tyre_front.mu_y0": 0.9})])
    assert sweep.runs()[0].params["tyre_front"]["mu_y0"] == 0.9
    with pytest.raises(
        ValueError, match="car 'default': unknown parameter 'front_tyre.c_alpha'; it is called"
    ):
        vorne.Sweep(cars=[vorne.Car("default", {"front_tyre.c_alpha": 400.0})]).runs()
    from vorne.identification.parameters import resolve

    assert resolve(params, ["c_alpha_f", "tyre_front.mu_y0"])[0] == [
        "c_alpha_f",
        "tyre_front.mu_y0",
    ]
    with pytest.raises(ValueError, match="did you mean 'izz'"):
        resolve(params, ["Izz"])
    with pytest.raises(ValueError, match="'layout' is not a real number"):
        resolve(params, ["layout"])
