"""A manifest is always valid JSON: its numbers do not follow the process
locale, texts that are not UTF-8 are refused where they enter, and a clock that
would stop being finite refuses the step instead."""

import json
import locale
import math

import pytest

import _vorne as v


def strict_json(text):
    def refuse(constant):
        raise ValueError(f"not JSON: {constant}")

    return json.loads(text, parse_constant=refuse)


@pytest.fixture
def decimal_comma_locale():
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    except locale.Error:
        pytest.fail("the de_DE.UTF-8 locale is missing; scripts/setup.sh generates it")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        yield
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_manifest_numbers_ignore_a_decimal_comma_locale(decimal_comma_locale, tmp_path):
    config = v.SimulationConfig()
    config.dt = 0.0013
    sim = v.Simulation(config)
    spec = v.AgentSpec()
    spec.policy = v.step_steer()
    sim.add_agent(spec)
    sim.run(7)
    m = sim.manifest()
    text = m.to_json()
    run = strict_json(text)["run"]
    assert (run["dt"], run["steps"], run["duration"]) == (0.0013, 7, 7 * 0.0013)
    assert '"dt": 0.0013000000000000000,' not in text and '"dt": 0.0012999999999999999,' in text
    path = tmp_path / "manifest.json"
    assert m.write(str(path)) is True
    assert strict_json(path.read_text(encoding="utf-8")) == strict_json(text)


NOT_UTF8 = [b"\xff", b"car \x80", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ok \xe2\x82"]


@pytest.mark.parametrize("raw", NOT_UTF8, ids=repr)
@pytest.mark.parametrize(
    "record, field, what",
    [
        (v.AgentSpec, "name", "agent name"),
        (v.SimulationConfig, "schema_version", "schema_version"),
    ],
)
def test_text_that_is_not_utf8_is_refused_where_it_enters(record, field, what, raw):
    target = record()
    setattr(target, field, "kept")
    with pytest.raises(ValueError) as info:
        setattr(target, field, raw)
    assert str(info.value) == f"vorne_sim: {what} is not valid UTF-8"
    assert getattr(target, field) == "kept"


def test_utf8_bytes_are_still_text_and_the_manifest_reads_back():
    config = v.SimulationConfig()
    config.schema_version = "v2 ü".encode()
    sim = v.Simulation(config)
    spec = v.AgentSpec()
    spec.name = "🚗 \x00 ok".encode()
    sim.add_agent(spec)
    document = strict_json(sim.manifest().to_json())
    assert document["schema_version"] == "v2 ü"
    assert document["agents"][0]["name"] == "🚗 \x00 ok"


@pytest.mark.parametrize("dt, steps", [(1e308, 1), (8.988465674311579e307, 2), (5e307, 3)])
def test_a_step_that_would_make_time_infinite_is_refused(dt, steps):
    config = v.SimulationConfig()
    config.dt = dt
    sim = v.Simulation(config)
    calls = []
    spec = v.AgentSpec()
    spec.policy = lambda s, t, r: calls.append(t) or v.DriveInput(0.1, 1.0)
    sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(steps)
    before = (
        sim.step_count,
        sim.time,
        repr(sim.state(0)),
        sim.trajectory_hash(),
        len(sim.input_log()),
    )
    for attempt in (sim.advance, lambda: sim.run(3), lambda: sim.run_for(dt)):
        with pytest.raises(
            OverflowError, match="^vorne_sim: the simulation time would no longer be finite"
        ):
            attempt()
    assert len(calls) == steps  # refused before any policy ran
    assert (
        sim.step_count,
        sim.time,
        repr(sim.state(0)),
        sim.trajectory_hash(),
        len(sim.input_log()),
    ) == before
    assert math.isfinite(sim.time)
    run = strict_json(sim.manifest().to_json())["run"]
    assert run["steps"] == steps and math.isfinite(run["duration"])
    with pytest.raises(OverflowError):
        sim.replay([v.DriveInput()] * (steps + 1))
    assert sim.step_count == steps
