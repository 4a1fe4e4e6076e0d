"""A parameter is described once, in the native field lists, and every place that describes
it says the same: the struct's comments, car files, the docs' parameter table, and the bound
docstring, which each description ends with."""

import importlib.util
import re
from pathlib import Path

import pytest

import vorne
from vorne import _vorne_values, car_toml
from vorne._value_fields import TYRE_COEFFICIENTS, VEHICLE_PARAMS, field_docs

ROOT = Path(__file__).resolve().parents[2]


def load_script(name: str):
    spec = importlib.util.spec_from_file_location(name, ROOT / "scripts" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("record", ["TyreCoefficients", "VehicleParams", "VehicleState"])
def test_each_description_names_the_field_and_ends_with_its_docstring(record):
    described = field_docs(record)
    for name, _, doc, _ in _vorne_values.field_table()[record]:
        assert described[name].endswith(doc), name
        # More than a unit: a unit alone ("[m]") is what the words column is for.
        assert re.sub(r"\[[^\]]*\]", "", described[name]).strip(" .;,"), name


def test_the_struct_comments_are_the_descriptions():
    script = load_script("field_comments")
    header = script.HEADER.read_text(encoding="utf-8")
    assert script.aligned(script.rewritten(header, field_docs("VehicleParams"))) == script.aligned(
        header
    ), "run scripts/field_comments.py"
    # And the check would catch an edit: a comment that strays from its description.
    strayed = header.replace("// speed limit [m/s]", "// speed bound [m/s]")
    assert strayed != header
    assert script.aligned(script.rewritten(strayed, field_docs("VehicleParams"))) != script.aligned(
        strayed
    )


def test_car_files_carry_the_descriptions():
    text = car_toml.dumps(vorne.VehicleParams())
    params, tyres = field_docs("VehicleParams"), field_docs("TyreCoefficients")
    assert "v_max = 20.0                    # speed limit [m/s]\n" in text
    for name in VEHICLE_PARAMS:
        assert f"# {params[name]}" in text, name
    for name in TYRE_COEFFICIENTS:
        assert f"# {tyres[name]}" in text, name
    # The bundled cars are written as the writer writes them today.
    for folder in sorted((ROOT / "python" / "vorne" / "cars").iterdir()):
        written = (folder / "car.toml").read_text(encoding="utf-8")
        header = written.split("# vorne car parameters")[0]
        description = "\n".join(line[2:] for line in header.splitlines()) or None
        assert car_toml.dumps(vorne.load_car(folder / "car.toml"), description) == written, folder


# The docs' table spells units for reading: a description's bracketed unit in the docs' hand.
DOCS_UNIT = {"-": "–", "kg m^2": "kg m²", "m/s^2": "m/s²", "ohm": "Ω"}


def units_in_docs_table() -> dict:
    page = (ROOT / "docs" / "models.md").read_text(encoding="utf-8")
    table = page.split("## Parameters by tier", 1)[1].split("\n\n", 2)[2]
    units = {}
    for row in table.split("\n\n", 1)[0].splitlines()[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        names = re.findall(r"`(\w+)`", cells[0].split(":")[-1])
        given = [unit.strip() for unit in cells[1].split(",")]
        for index, name in enumerate(names):
            units[name] = given[index] if len(given) == len(names) else given[0]
    return units


def test_the_docs_parameter_table_gives_each_field_the_unit_of_its_description():
    units = units_in_docs_table()
    described = {**field_docs("VehicleParams"), **field_docs("TyreCoefficients")}
    listed = set(VEHICLE_PARAMS) - {"tyre_front", "tyre_rear"} | set(TYRE_COEFFICIENTS)
    assert listed <= set(units), f"not in docs/models.md: {sorted(listed - set(units))}"
    for name in sorted(listed):
        bracket = re.search(r"\[([^\]]+)\]", described[name])
        expected = DOCS_UNIT.get(bracket.group(1), bracket.group(1)) if bracket else "–"
        assert units[name] == expected, (name, units[name], described[name])
