"""Race files (vorne.event.race_file): errors that name the file and the key, track and car
files read beside the race file, and the example race files."""

from pathlib import Path

import pytest

import vorne
from event_samples import write
from vorne.event import load_race_file


@pytest.mark.parametrize(
    "text, key, problem",
    [
        ("[race]\nlaps = 1\ntime_limit = 9.0", "race.track", "missing"),
        ("[race]\ntrack = 'oval'\nlaps = 0\ntime_limit = 9.0", "race.laps", "at least 1"),
        (
            "[race]\ntrack = 'oval'\nlaps = 1.5\ntime_limit = 9.0",
            "race.laps",
            "expected a whole number",
        ),
        ("[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\nlap = 3", "race.lap", "unknown key"),
        (
            "[race]\ntrack = 'nowhere'\nlaps = 1\ntime_limit = 9.0",
            "race.track",
            "neither a bundled track",
        ),
        ("[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = -1.0", "race.time_limit", "positive"),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\ntier = 'L7'",
            "race.tier",
            "expected one of",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n"
            "[stewarding.contacts]\nblame = 'front'",
            "stewarding.contacts.blame",
            "expected one of 'behind', 'both', 'none'",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\nformat = 'time_trial'\n"
            "[grid]\nspacing = 2.0",
            "grid",
            "only for format = 'race'",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n"
            "[[entrant]]\nname = 'a'\ncontroller = 'm:f'\nrecord = 'r.zip'",
            "entrant[0]",
            "give one of controller",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n"
            "[[entrant]]\nname = 'a'\ncontroller = 'm:f'\n"
            "[[entrant]]\nname = 'a'\ncontroller = 'm:g'",
            "entrant[1].name",
            "already entrant[0]",
        ),
        (
            "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 9.0\n"
            "[[entrant]]\nname = 'a'\ncontroller = 'not a target'",
            "entrant[0].controller",
            "module:attribute",
        ),
        ("[race\ntrack = 'oval'", "", "not valid TOML"),
    ],
)
def test_race_file_errors_name_the_file_and_the_key(tmp_path, text, key, problem):
    path = write(tmp_path, "bad.toml", text)
    with pytest.raises(vorne.event.RaceFileError) as caught:
        load_race_file(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: {key}")
    assert problem in message


def test_a_track_file_and_a_car_directory_are_read_beside_the_race_file(tmp_path):
    vorne.Track.circle(8.0, 1.6, 64, name="ring").to_csv(tmp_path / "ring.csv")
    vorne.save_car(vorne.load_car("default"), tmp_path / "mycar")
    path = write(
        tmp_path,
        "race.toml",
        "[race]\ntrack = 'ring.csv'\ncar = 'mycar'\nlaps = 2\ntime_limit = 30.0\n",
    )
    rules = load_race_file(path).rules
    assert rules.track.name == "ring" and rules.track_source == "ring.csv"
    assert vorne.to_dict(rules.car) == vorne.to_dict(vorne.load_car("default"))


def test_the_example_race_files_load():
    examples = Path(__file__).resolve().parents[2] / "examples" / "races"
    for path in sorted(examples.glob("*.toml")):
        race_file = load_race_file(path)
        assert race_file.rules.name
