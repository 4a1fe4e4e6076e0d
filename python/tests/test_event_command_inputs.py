"""The race command against careless and hostile input: files that are not files, output places
where nothing can be written, race files whose race could not be recorded, and the rule that
whenever the command exits 0 its folder verifies."""

import json
import os
import signal
import textwrap
from pathlib import Path

import numpy as np
import pytest

from vorne.cli import main
from vorne.input_files import InputFileError, open_input, read_input

TRIAL = """
[race]
track = "oval"
laps = 1
time_limit = 2.0
format = "time_trial"
{race_extra}
[[entrant]]
name = "solo"
controller = "vorne:PurePursuit"
options = {{ speed = 3.0 }}
"""

RACE = """
[race]
track = "oval"
laps = 1
time_limit = 2.0
{race_extra}
{tables}
[[entrant]]
name = "a"
controller = "vorne:PurePursuit"
[[entrant]]
name = "b"
controller = "vorne:PurePursuit"
"""

# Imported only when the race begins: its marker says whether a race ran.
MARKER_MODULE = """
import os
import signal
import vorne

# An empty file: an entrant in a process of its own may make one, but not write to it.
open({marker!r}, "w").close()


def policy(state, time, rng):
    return vorne.DriveInput(0.0, 1.0)


def interrupts(state, time, rng):
    if time >= 0.1:
        os.kill(os.getppid(), signal.SIGINT)  # Ctrl-C at the organiser, whose child this is
    return vorne.DriveInput(0.0, 1.0)
"""


@pytest.fixture(autouse=True)
def no_hang():
    """A FIFO read the old way blocks for ever: fail instead of hanging the suite."""

    def expire(*_):
        raise TimeoutError("an input was read without bound")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(60)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


def run(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


@pytest.fixture
def marker(tmp_path, monkeypatch):
    """An entrant module that leaves a marker file when imported (at the start of the race)."""
    path = tmp_path / "ran"
    (tmp_path / "marking.py").write_text(MARKER_MODULE.format(marker=str(path)), encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    yield path
    import sys

    sys.modules.pop("marking", None)


@pytest.fixture
def specials(tmp_path):
    """Paths that are not regular files: a character device, a FIFO and a folder."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    folder = tmp_path / "folder"
    folder.mkdir()
    return {
        "device": (Path("/dev/zero"), "a character device"),
        "fifo": (fifo, "a FIFO"),
        "folder": (folder, "is a folder"),
    }


def one_line(err):
    return err.count("\n") == 1 and "Traceback" not in err


# --- input files ----------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["device", "fifo", "folder"])
def test_every_input_that_is_not_a_regular_file_is_refused_in_one_line(
    capsys, tmp_path, specials, kind
):
    path, what = specials[kind]
    trial = write(tmp_path, "trial.toml", TRIAL.format(race_extra=""))
    for args in (
        ["race", path, "--out", tmp_path / "o"],
        ["verify", path],
        ["replay", path, "--html", tmp_path / "p.html"],
    ):
        status, _, err = run(capsys, *args)
        assert status == 2 and one_line(err) and what in err and str(path) in err, (args, err)
    # As a submission: refused, listed apart, and the race goes on.
    status, out, _ = run(
        capsys, "race", trial, "--entrant", f"sub={path}", "--out", tmp_path / "held"
    )
    assert status == 0 and f"refused: sub: not a readable run record: {path}" in out and what in out
    assert not (tmp_path / "o").exists() and not (tmp_path / "p.html").exists()


def test_the_bounded_reader_takes_regular_files_up_to_their_limit(tmp_path, specials):
    small = tmp_path / "small.txt"
    small.write_bytes(b"x" * 100)
    assert read_input(small, "note", 100) == b"x" * 100
    with pytest.raises(
        InputFileError, match=r"small.txt: 100 bytes, more than the 99 a note may hold"
    ):
        read_input(small, "note", 99)
    for path, what in specials.values():
        with pytest.raises(InputFileError, match=what):
            open_input(path, "note").close()
    with pytest.raises(FileNotFoundError):  # worded by each caller, as before
        open_input(tmp_path / "absent", "note")


# --- the output folder ----------------------------------------------------------------------


def test_an_output_place_where_nothing_can_be_written_is_refused_before_the_race(
    capsys, tmp_path, marker
):
    race = write(
        tmp_path,
        "race.toml",
        TRIAL.format(race_extra="").replace("vorne:PurePursuit", "marking:policy"),
    )
    a_file = tmp_path / "file.txt"
    a_file.write_text("mine")
    places = [(a_file / "out", "is not a folder")]
    places += [
        (Path(p) / "out", "nothing can be written") for p in ("/proc", "/sys") if os.path.isdir(p)
    ]
    if os.geteuid() != 0:  # root writes anywhere the file system lets it
        locked = tmp_path / "locked"
        locked.mkdir(mode=0o500)
        places.append((locked / "out", "nothing can be written"))
    for target, problem in places:
        status, _, err = run(capsys, "race", race, "--out", target)
        assert status == 2 and one_line(err) and problem in err, (target, err)
    assert not marker.exists()  # refused before any entrant was imported
    assert a_file.read_text() == "mine"


def test_missing_folders_on_the_way_to_the_output_are_made_and_removed_when_nothing_is_written(
    capsys, tmp_path, marker
):
    race = write(tmp_path, "race.toml", TRIAL.format(race_extra=""))
    target = tmp_path / "out" / "deeper" / "cup"
    status, _, _ = run(capsys, "race", race, "--out", target)
    assert status == 0 and sorted(p.name for p in target.iterdir()) == [
        "record.zip",
        "replay.html",
        "results.json",
    ]
    stopped = write(
        tmp_path,
        "stop.toml",
        TRIAL.format(race_extra="").replace(
            'controller = "vorne:PurePursuit"\noptions = { speed = 3.0 }',
            'controller = "marking:interrupts"',
        ),
    )
    status, _, err = run(capsys, "race", stopped, "--out", tmp_path / "new" / "deep" / "cup")
    assert status == 130 and "nothing written" in err
    assert not (tmp_path / "new").exists()
    assert marker.exists()  # the entrant did run: the marker is seen where it is made


# --- what the race file may ask ------------------------------------------------------------


@pytest.mark.parametrize(
    "race_extra, tables, key, problem",
    [
        ("start_speed = 100.0", "", "race.start_speed", "at most the car's v_max"),
        ("dt = 1.6e308", "", "race.dt", "expected at most 1e+09 s"),
        (
            "",
            "[stewarding.contacts]\npenalty = 1e308",
            "stewarding.contacts.penalty",
            "expected a time in [0, 1e+09] s",
        ),
        (
            "",
            "[stewarding.track_limits]\npenalty = 1e308",
            "stewarding.track_limits.penalty",
            "[0, 1e+09]",
        ),
        ("", "[stewarding]\nstall_time = 1e300", "stewarding.stall_time", "[0, 1e+09]"),
        (
            "",
            "[stewarding.contacts]\nseparation = 1e300",
            "stewarding.contacts.separation",
            "[0, 1e+09]",
        ),
        ("", "[grid]\nlateral = 0.0", "grid.lateral", "places 1 and 2 of the grid overlap"),
        ("", "[grid]\nspacing = 0.2", "grid.spacing", "places 1 and 3 of the grid overlap"),
        ("", "[grid]\nspacing = 500.0", "grid.spacing", "reaches round onto its front row"),
    ],
)
def test_a_race_that_cannot_run_or_be_recorded_is_refused_in_one_line_before_it_runs(
    capsys, tmp_path, race_extra, tables, key, problem
):
    race = write(tmp_path, "race.toml", RACE.format(race_extra=race_extra, tables=tables))
    # Four cars, so a second row exists for the spacing cases.
    extra = ["--entrant", "c=vorne:PurePursuit", "--entrant", "d=vorne:PurePursuit"]
    status, _, err = run(capsys, "race", race, *extra, "--out", tmp_path / "out")
    assert status == 2 and one_line(err) and key in err and problem in err, err
    assert not (tmp_path / "out").exists()


def test_the_grid_checks_leave_sound_grids_alone(capsys, tmp_path):
    race = write(
        tmp_path,
        "race.toml",
        RACE.format(race_extra="", tables="[grid]\nlateral = 0.2\nspacing = 0.5"),
    )
    status, _, err = run(capsys, "race", race, "--out", tmp_path / "out")
    assert status == 0, err


def write_circle_track(path, points):
    angle = np.linspace(0.0, 2.0 * np.pi, points, endpoint=False)
    rows = np.column_stack(
        [30.0 * np.cos(angle), 30.0 * np.sin(angle), np.full(points, 1.5), np.full(points, 1.5)]
    )
    np.savetxt(path, rows, delimiter=",", header="x_m, y_m, w_tr_right_m, w_tr_left_m", fmt="%.17g")


def test_whenever_the_race_command_exits_0_its_folder_verifies(capsys, tmp_path):
    trial = write(tmp_path, "trial.toml", TRIAL.format(race_extra=""))
    write_circle_track(tmp_path / "dense.csv", 150_000)
    dense = write(
        tmp_path, "dense.toml", TRIAL.format(race_extra="").replace('"oval"', '"dense.csv"')
    )
    refused = [
        (["race", dense], "race.track: the race's definition takes"),
        (
            ["race", trial, "--checkpoint-every", 10**21],
            "--checkpoint-every must be at most 20000000",
        ),
        (
            ["race", trial, "--entrant", "big=vorne:PurePursuit,speed=" + "9" * 30],
            "entrants[1].options.speed: a whole number of 30 digits",
        ),
    ]
    for args, problem in refused:
        status, _, err = run(capsys, *args, "--out", tmp_path / "refused")
        assert status == 2 and one_line(err) and problem in err, err
    assert not (tmp_path / "refused").exists()
    # The largest stride that is taken still verifies; so does a dense track within the bound.
    write_circle_track(tmp_path / "fine.csv", 20_000)
    fine = write(tmp_path, "fine.toml", TRIAL.format(race_extra="").replace('"oval"', '"fine.csv"'))
    for args in (["race", trial, "--checkpoint-every", 20_000_000], ["race", fine]):
        out = tmp_path / f"held{len(list(tmp_path.glob('held*')))}"
        status, _, err = run(capsys, *args, "--out", out)
        assert status == 0, err
        status, said, err = run(capsys, "results", "verify", out)
        assert status == 0 and "AGREE" in said, said + err
        assert json.loads((out / "results.json").read_text())["record"]["steps"] == 200


def test_save_record_takes_only_strides_its_reader_takes_back(tmp_path):
    import vorne

    race = vorne.Race("oval")
    race.add_agent("a")
    race.reset(seed=0)
    race.step(steps=10)
    vorne.save_record(race.simulation, tmp_path / "widest.zip", checkpoint_every=2**63 - 1)
    assert vorne.verify(tmp_path / "widest.zip").ok
    with pytest.raises(
        ValueError, match=r"checkpoint_every must be at most 2\*\*63 - 1, got 10{21}"
    ):
        vorne.save_record(race.simulation, tmp_path / "wider.zip", checkpoint_every=10**21)
    assert not (tmp_path / "wider.zip").exists()


def test_a_write_that_fails_after_the_race_is_a_failure_and_leaves_nothing(
    capsys, tmp_path, monkeypatch
):
    import errno

    import vorne.event.race_folder as race_folder

    def full(*_):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(race_folder, "write_page", full)
    race = write(tmp_path, "trial.toml", TRIAL.format(race_extra=""))
    status, out, err = run(capsys, "race", race, "--out", tmp_path / "out" / "cup")
    assert (
        status == 1
        and one_line(err)
        and "could not be written (No space left on device); nothing written" in err
    )
    assert "wrote" not in out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["trial.toml"]


def test_hold_race_from_python_refuses_what_the_command_refuses(tmp_path):
    from vorne.event import hold_race, load_race_file
    from vorne.event.organiser import RaceError

    race = load_race_file(
        write(tmp_path, "race.toml", RACE.format(race_extra="", tables="[grid]\nlateral = 0.0"))
    )
    with pytest.raises(RaceError, match=r"^grid.lateral: places 1 and 2 of the grid overlap"):
        hold_race(race.rules, race.entrants)
    fine = load_race_file(write(tmp_path, "fine.toml", RACE.format(race_extra="", tables="")))
    with pytest.raises(
        RaceError, match=r"checkpoint_every must be a whole number in \[1, 20000000\]"
    ):
        hold_race(fine.rules, fine.entrants, checkpoint_every=10**21)
