"""Fixtures of the vorne package tests."""

import pathlib
import random
import sys

# The tiers and their contract rows, shared with the module's tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "support"))

import pytest
from interruptible import restore_interrupts

restore_interrupts()


@pytest.fixture
def rng():
    return random.Random(20260801)


# --- race events -------------------------------------------------------------------------------
# Held once a session and shared by the test_event_* files, which only read them, so that the
# races are held once however many files use them. The package is imported inside each fixture
# so that the tests which never ask for one do not load it here.


@pytest.fixture(scope="session")
def entrant_module(tmp_path_factory):
    """A folder on sys.path holding bad_entrants.py, the module of entrants that fail."""
    from event_samples import ENTRANTS_MODULE

    folder = tmp_path_factory.mktemp("entrants")
    (folder / "bad_entrants.py").write_text(ENTRANTS_MODULE, encoding="utf-8")
    sys.path.insert(0, str(folder))
    yield folder
    sys.path.remove(str(folder))


@pytest.fixture(scope="session")
def held(tmp_path_factory, entrant_module):
    """A one-lap race on the oval: two pure-pursuit cars and four that fail in four ways."""
    from event_samples import RACE, write
    from vorne.event import hold_race, load_race_file, parse_entrant

    folder = tmp_path_factory.mktemp("race")
    race_file = load_race_file(write(folder, "race.toml", RACE))
    extra = [
        "raises=bad_entrants:raises_after_a_second",
        "none=bad_entrants:returns_none",
        "missing=no_such_module_here:policy",
        "sulks=bad_entrants:Sulks,speed=4",
    ]
    return hold_race(race_file.rules, race_file.entrants + [parse_entrant(e) for e in extra])


@pytest.fixture(scope="session")
def race_dir(tmp_path_factory, entrant_module):
    """The same race held through the command line."""
    from event_samples import RACE, write
    from vorne.cli import main

    folder = tmp_path_factory.mktemp("race_cli")
    race = write(folder, "race.toml", RACE)
    out = folder / "out"
    status = main(
        [
            "race",
            str(race),
            "--entrant",
            "raises=bad_entrants:raises_after_a_second",
            "--out",
            str(out),
        ]
    )
    assert status == 0
    return out


@pytest.fixture(scope="session")
def submission(tmp_path_factory):
    """A time-trial entry run by its team: its record is what they submit."""
    from event_samples import TIME_TRIAL, write
    from vorne.event import hold_race, load_race_file, parse_entrant

    rules = load_race_file(write(tmp_path_factory.mktemp("tt"), "tt.toml", TIME_TRIAL)).rules
    held = hold_race(rules, [parse_entrant("team=vorne:PurePursuit,speed=5.0")])
    path = tmp_path_factory.mktemp("submission") / "run.zip"
    held.record.save(path)
    return rules, held, path
