"""A held race written as its folder: ``record.zip``, ``results.json``, ``replay.html`` (and
``race.rrd`` when asked), all or nothing; what ``python -m vorne race`` writes, from Python.

The folder is made only after the race, when every entrant's process has
been stopped, and it is checked to hold nothing but the files written here
before it is moved into place: a file anyone else put there is refused, never
published.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import List, Union

from vorne.event.organiser import HeldRace, RaceError
from vorne.event.output_dir import OutputDir
from vorne.event.replay_page import race_scene, write_page
from vorne.event.results import PAGE_FILE, RECORD_FILE, RESULTS_FILE, results_text

PathLike = Union[str, "os.PathLike[str]"]

RRD_FILE = "race.rrd"
#: every file a race's folder may hold; ``results verify`` finds any other
FOLDER_FILES = (RECORD_FILE, RESULTS_FILE, PAGE_FILE, RRD_FILE)


@dataclass
class RaceFolder:
    """A race folder as written."""

    path: Path  #: the folder (absolute)
    files: List[str]  #: the files written into it
    page_size: int  #: bytes of replay.html


def write_race_folder(
    held: HeldRace, out: Union[PathLike, OutputDir], *, rrd: bool = False
) -> RaceFolder:
    """Write ``held`` into the folder ``out`` whole or not at all (see the module's note).
    ``OutputError`` when ``out`` cannot be used (it holds other files, its parent is missing),
    ``RaceError`` when something else turned up in the folder while it was written; ``rrd``
    needs rerun-sdk. ``out`` may be an ``OutputDir`` made (and so checked) before the race:
    the folder it found is then replaced whole, whatever was put into it since."""
    staging = out if isinstance(out, OutputDir) else OutputDir(os.path.abspath(out), FOLDER_FILES)
    target = staging.target
    with staging as staged:
        held.record.save(staged.path / RECORD_FILE)
        (staged.path / RESULTS_FILE).write_text(results_text(held.results), encoding="utf-8")
        scene = race_scene(held.run, held.record, held.results, RECORD_FILE)
        size = write_page(scene, staged.path / PAGE_FILE)
        written = [RECORD_FILE, RESULTS_FILE, PAGE_FILE]
        if rrd:
            from vorne.event.rerun_export import export_rrd

            export_rrd(scene, staged.path / RRD_FILE)
            written.append(RRD_FILE)
        foreign = sorted(p.name for p in staged.path.iterdir() if p.name not in written)
        if foreign:
            raise RaceError(
                f"{target}: {', '.join(foreign[:3])} turned up in the folder while it was written; "
                "nothing was published"
            )
        staged.commit()
    return RaceFolder(target, written, size)
