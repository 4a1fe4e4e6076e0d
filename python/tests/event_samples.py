"""What the race-event tests share: a module of entrants that fail in every way a controller
can, the race and time trial they enter, and small helpers to write files and run commands."""

import textwrap
from pathlib import Path

from vorne.cli import main
from vorne.event import load_race_file

ENTRANTS_MODULE = """
import math
import os
import signal
import vorne


def raises_after_a_second(state, time, rng):
    if time >= 1.0:
        raise RuntimeError("lost the <b>plot</b>")
    return vorne.DriveInput(0.0, 2.0)


def returns_none(state, time, rng):
    return None


def returns_nan(state, time, rng):
    return vorne.DriveInput(math.nan, 1.0)


def returns_text(state, time, rng):
    return ("left", 1.0)


def exits(state, time, rng):
    raise SystemExit(3)


class Sulks:
    def __init__(self, track, speed):
        raise ValueError(f"will not race at {speed} m/s")


def interrupts(state, time, rng):
    if time >= 0.5:
        os.kill(os.getppid(), signal.SIGINT)  # Ctrl-C at the organiser, whose child this is
    return vorne.DriveInput(0.0, 1.0)


def cruise(state, time, rng):
    return vorne.DriveInput(0.0, vorne.hold_speed(state, 3.0))
"""


RACE = """
[race]
name = "Test <race> & co"
track = "oval"
laps = 1
time_limit = 40.0
seed = 11

[stewarding.contacts]
blame = "behind"
penalty = 5.0

[[entrant]]
name = "fast"
controller = "vorne:PurePursuit"
options = { speed = 5.5 }

[[entrant]]
name = "slow"
controller = "vorne:PurePursuit"
options = { speed = 4.5, offset = 0.35 }
"""


TIME_TRIAL = """
[race]
name = "Trial"
format = "time_trial"
track = "oval"
laps = 1
time_limit = 40.0
seed = 5

[time_trial]
run_up = 0.5

[stewarding.track_limits]
off = "any_corner"
penalty = 1.5
"""


def write(folder, name, text):
    path = Path(folder) / name
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def run_cli(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def rules_of(folder, text):
    return load_race_file(write(folder, "race.toml", text)).rules


def copy_dir(source, target):
    target.mkdir()
    for item in source.iterdir():
        (target / item.name).write_bytes(item.read_bytes())
    return target
