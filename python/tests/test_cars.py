"""Car directories: bundled cars, save and load bit for bit, broken files named by key."""

import sys

import pytest
from vorne_samples import bits, random_params

import vorne
from vorne._digests import flatten

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib


def digest(params):
    spec = vorne.AgentSpec()
    spec.params = params
    sim = vorne.Simulation()
    sim.add_agent(spec)
    return sim.manifest().agents[0].params_digest


def test_bundled_cars_load_and_the_default_is_the_defaults():
    names = vorne.bundled_cars()
    assert {"default", "fwd", "awd"} <= set(names)
    assert vorne.to_dict(vorne.load_car("default")) == vorne.to_dict(vorne.VehicleParams())
    assert digest(vorne.load_car("default")) == "7babfa471934f533"
    assert vorne.load_car("fwd").layout == vorne.DriveLayout.FrontWheelDrive
    assert vorne.load_car("awd").layout == vorne.DriveLayout.AllWheelDrive
    for name in names:
        assert vorne.load_car(name).validate() is None


def test_bundled_default_names_every_key_as_the_parameter_and_comments_its_unit():
    text = (vorne.cars._bundled_root() / "default" / "car.toml").read_text()
    document = tomllib.loads(text)
    dotted = [path for path, _ in flatten("", document)]
    assert sorted(dotted) == sorted(vorne.names.PARAMETER_NAMES)
    keys = [line for line in text.splitlines() if "=" in line.split("#")[0]]
    assert len(keys) == len(vorne.names.PARAMETER_NAMES)
    assert all("# " in line for line in keys)


def test_the_sectioned_layout_of_earlier_files_still_reads(tmp_path):
    (tmp_path / "car.toml").write_text(
        "[chassis]\nmass = 4.0\n[front_tyre]\nc_alpha = 400.0\nmu_y0 = 1.3\n"
        "[battery]\nnominal_v = 11.0\n"
    )
    params = vorne.load_car(tmp_path)
    assert (params.mass, params.c_alpha_f, params.tyre_front.mu_y0, params.pack_nominal_v) == (
        4.0,
        400.0,
        1.3,
        11.0,
    )
    (tmp_path / "car.toml").write_text("mass = 4.0\n[chassis]\nmass = 4.5\n")
    with pytest.raises(ValueError, match="'mass' is given twice"):
        vorne.load_car(tmp_path)


def test_save_then_load_is_bit_exact_for_random_parameter_sets(tmp_path, rng):
    for index in range(60):
        params = random_params(rng)
        folder = tmp_path / f"car{index}"
        assert vorne.save_car(params, folder) == folder / "car.toml"
        loaded = vorne.load_car(folder)
        assert bits(vorne.to_dict(loaded)) == bits(vorne.to_dict(params))
        assert digest(loaded) == digest(params)
        # The car.toml path itself loads too.
        assert vorne.to_dict(vorne.load_car(folder / "car.toml")) == vorne.to_dict(params)


def test_save_car_refuses_an_impossible_car_and_writes_nothing(tmp_path):
    params = vorne.VehicleParams()
    params.mass = 0.0
    with pytest.raises(ValueError, match="mass"):
        vorne.save_car(params, tmp_path / "car")
    assert not (tmp_path / "car" / "car.toml").exists()
    vorne.save_car(vorne.VehicleParams(), tmp_path / "car")
    before = (tmp_path / "car" / "car.toml").read_bytes()
    with pytest.raises(ValueError):
        vorne.save_car(params, tmp_path / "car")
    assert (tmp_path / "car" / "car.toml").read_bytes() == before
    assert [p.name for p in (tmp_path / "car").iterdir()] == ["car.toml"]


def test_missing_keys_take_the_defaults(tmp_path):
    (tmp_path / "car.toml").write_text("mass = 4\n[tyre_front]\nmu_y0 = 1.3\n")
    params = vorne.load_car(tmp_path)
    expected = vorne.VehicleParams()
    expected.mass = 4.0
    expected.tyre_front.mu_y0 = 1.3
    assert vorne.to_dict(params) == vorne.to_dict(expected)
    (tmp_path / "car.toml").write_text("")
    assert vorne.to_dict(vorne.load_car(tmp_path)) == vorne.to_dict(vorne.VehicleParams())


@pytest.mark.parametrize(
    "text, message",
    [
        ("mas = 3.5\n", "key 'mas': unknown parameter 'mas'; did you mean 'mass'"),
        (
            "[chassis]\nmas = 3.5\n",
            "key 'chassis.mas': unknown parameter 'chassis.mas'; did you mean 'mass'",
        ),
        ("[chasis]\nmass = 3.5\n", "key 'chasis': unknown parameter"),
        ("[tyre_front]\nc_alpha = 400\n", "key 'tyre_front.c_alpha': .*did you mean .*'c_alpha_f'"),
        ("[front_tyre]\nmu = 1\n", "key 'front_tyre.mu': unknown parameter"),
        ('mass = "3.5"\n', "key 'mass': expected a number"),
        ("mass = true\n", "key 'mass': expected a number"),
        ("[chassis]\nmass = nan\n", "key 'chassis.mass': expected a finite number"),
        ("[tyre_rear]\nmu_y0 = -inf\n", "key 'tyre_rear.mu_y0': expected a finite number"),
        ('layout = "4WD"\n', "key 'layout': expected one of"),
        ("layout = 2\n", "key 'layout': expected one of"),
        ('provenance = "Guessed"\n', "key 'provenance': expected one of Provisional"),
        ("chassis = 3\n", "key 'chassis': expected a \\[chassis\\] table"),
        ("tyre_front = 3\n", "key 'tyre_front': expected a \\[tyre_front\\] table"),
        ("mass = 0.0\n", "not physically possible: .*mass"),
        ("[chassis\nmass = 1\n", "not valid TOML"),
    ],
)
def test_broken_car_file_names_the_file_and_the_key(tmp_path, text, message):
    (tmp_path / "car.toml").write_text(text)
    with pytest.raises(ValueError, match=f"{tmp_path / 'car.toml'}: .*{message}"):
        vorne.load_car(tmp_path)


def test_a_missing_car_names_the_bundled_ones(tmp_path):
    with pytest.raises(FileNotFoundError, match="default"):
        vorne.load_car(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError):
        vorne.load_car("no-such-car")
