"""How ``module:attribute`` entrants are kept apart from the organiser: the settings and where
their modules are found.

By default every such entrant runs in a process of its own
(``vorne.event.entrant_process``): started afresh from the interpreter, in an
empty working folder of its own, with its own limits, and asked for one
command per step over a pipe. Nothing the entrant does there (exiting,
crashing, sleeping, raising anything at all, changing folder) can reach the
organiser's process, which never imports the entrant's module. ``trusted``
runs them in the organiser's process instead, as plain calls: quicker, and
only for code the organiser wrote or read.
"""

from __future__ import annotations

import functools
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]


@dataclass(frozen=True)
class Isolation:
    """The ``[isolation]`` table of a race file (the defaults shown)."""

    trusted: bool = False  #: run entrants in the organiser's process (no limits, no deadline)
    step_deadline: float = 1.0  #: [s] wall time an entrant has to answer one step
    start_deadline: float = 60.0  #: [s] wall time an entrant has to import and set itself up
    memory: int = 4096  #: [MiB] address space of an entrant's process
    cpu_time: float = 600.0  #: [s] CPU time of an entrant's process over the whole race
    open_files: int = 256  #: open file descriptors of an entrant's process
    #: run entrants' processes as this user (and its group), not the organiser's; needs root
    user: str = ""

    def problem(self) -> Optional[str]:
        """Why these settings cannot be used (``key: what``), or None."""
        if self.user:
            try:
                import pwd

                pwd.getpwnam(self.user)
            except (ImportError, KeyError):
                return f"user: no user {self.user!r} on this machine"
            if os.geteuid() != 0:
                return f"user: running entrants as {self.user!r} needs the organiser to run as root"
            unreachable = _unreachable_for(self.user)
            if unreachable is not None:
                return f"user: {self.user!r} {unreachable}"
        for key, value, low in (
            ("step_deadline", self.step_deadline, 0.0),
            ("start_deadline", self.start_deadline, 0.0),
            ("cpu_time", self.cpu_time, 0.0),
        ):
            if not (low < value < 1e9):
                return f"{key}: expected a time in seconds above 0 and below 1e9, got {value!r}"
        # Below these the interpreter and numpy, already loaded, would not fit.
        if not 256 <= self.memory <= 1 << 30:
            return f"memory: expected MiB in [256, {1 << 30}], got {self.memory!r}"
        if not 16 <= self.open_files <= 1 << 20:
            return f"open_files: expected a count in [16, {1 << 20}], got {self.open_files!r}"
        return None


@functools.lru_cache(maxsize=None)
def _unreachable_for(user: str) -> Optional[str]:
    """Why ``user`` cannot start an entrant's process (this interpreter, or vorne where it is
    installed, unreadable to it: an interpreter under root's home, say), or None. Asked once
    a process: the race file's check and the race's own would otherwise start it twice."""
    try:
        done = subprocess.run(
            [sys.executable, "-c", "import vorne"],
            user=user,
            cwd="/",
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            capture_output=True,
            timeout=120,
        )
    except (OSError, subprocess.SubprocessError) as error:
        return f"cannot start {sys.executable} ({error})"
    if done.returncode != 0:
        return (
            f"cannot run {sys.executable} and import vorne from it (exit {done.returncode}): "
            "give that user read access to the interpreter and the package, or leave user unset"
        )
    return None


def entrant_search_path(race_folder: Optional[PathLike] = None) -> List[str]:
    """Where an entrant's module is looked for, in order: the current folder, the interpreter's
    own path (the installed packages) and the race file's folder. The command line and
    ``hold_race`` use the same list, so an entrant imports alike from both."""
    here = os.getcwd()
    found: List[str] = [here]
    for entry in sys.path:
        if not isinstance(entry, str):
            continue
        full = os.path.abspath(entry) if entry else here
        if full not in found:
            found.append(full)
    if race_folder is not None:
        folder = str(Path(race_folder).resolve())
        if folder not in found:
            found.append(folder)
    return found
