"""Helpers for the tests of signed race events: a short time trial, key pairs and races held
through the command line, and edits of the files they write."""

from __future__ import annotations

import json
import zipfile
from pathlib import Path
from typing import Any, Callable, Dict, Optional

from vorne.cli import main

TRIAL = """
[race]
name = "{name}"
format = "time_trial"
track = "oval"
laps = 1
time_limit = 40.0
seed = 5

[time_trial]
run_up = 0.5
"""


def race_file(folder: Path, name: str = "Trial") -> Path:
    """A one-lap time trial on the oval, named ``name`` (the name is part of the race's
    identity)."""
    path = folder / f"{name.replace(' ', '_')}.toml"
    path.write_text(TRIAL.format(name=name), encoding="utf-8")
    return path


def new_key(folder: Path, name: str) -> Path:
    path = folder / name
    assert main(["keys", "new", str(path)]) == 0
    return path


def hold(race: Path, out: Path, *entrants: str, key: Optional[Path] = None) -> Path:
    """Hold the race through the command line; the output folder."""
    args = ["race", str(race), "--out", str(out)]
    for entrant in entrants:
        args += ["--entrant", entrant]
    if key is not None:
        args += ["--sign", str(key)]
    assert main(args) == 0
    return out


def copy_dir(source: Path, target: Path) -> Path:
    target.mkdir(parents=True)
    for item in source.iterdir():
        (target / item.name).write_bytes(item.read_bytes())
    return target


def edit_results(folder: Path, edit: Callable[[Dict[str, Any]], None]) -> None:
    path = folder / "results.json"
    document = json.loads(path.read_text(encoding="utf-8"))
    edit(document)
    path.write_text(json.dumps(document, indent=1), encoding="utf-8")


def edit_record_json(path: Path, edit: Callable[[Dict[str, Any]], None]) -> None:
    """Rewrite a record's record.json in place (every other member kept as it is)."""
    with zipfile.ZipFile(path) as z:
        members = {name: z.read(name) for name in z.namelist()}
    document = json.loads(members["record.json"])
    edit(document)
    members["record.json"] = json.dumps(document, indent=1).encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
