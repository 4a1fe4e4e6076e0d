"""A sweep's output folder, written as runs finish so a stopped sweep resumes.

    OUT/runs/run-000042.json       the run's key, row and the row's digest, one file per finished run
    OUT/manifests/run-000042.json  the run's manifest (absent for a failed run)
    OUT/results.csv, OUT/results.parquet, OUT/digest.txt   once every run has a row
    OUT/.lock                      held (flock) while a sweep writes the folder

Each file is written whole under a temporary name of its own and then renamed,
so a sweep killed at any moment leaves only complete files. A stored row is
taken for a run only when it is that run's and whole: the file records the
same run key, the row has the run's id and definition and every column with
a value of its column's type, the row's digest (SHA-256 of its canonical line)
matches, and a finished row's manifest is there with the row's trajectory
hash. Anything else (an older layout, an edit, another run's row) is
computed again.

One sweep writes a folder at a time: a second one started on it is refused
while the first holds the lock, which the system lets go when the first
process ends, however it ends. A writer killed outright (SIGKILL, power
loss) can leave a temporary ``.*.partial`` file behind; the next sweep to take
the lock removes them, since no other writer can own one then.
"""  # noqa: E501  (the folder's layout, one file a line)

from __future__ import annotations

import hashlib
import json
import os
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional

from vorne.sweep.plan import Run
from vorne.sweep.results import COLUMN_DOCS, COLUMNS, canonical_line, make_row, replace_text

#: Columns that define the run (the rest is its result).
_DEFINITION = COLUMNS[: COLUMNS.index("seed") + 1]


class FolderBusy(ValueError):
    """Another sweep is writing the output folder."""


def row_digest(row: Dict[str, Any]) -> str:
    return hashlib.sha256(canonical_line(row).encode("utf-8")).hexdigest()


def _fits(kind: str, value: Any) -> bool:
    if kind in ("int64", "uint64"):
        return isinstance(value, int) and not isinstance(value, bool)
    if kind == "float64":
        return isinstance(value, float)
    if kind == "string":
        return isinstance(value, str)
    return isinstance(value, bool)


class Store:
    def __init__(self, folder: Path) -> None:
        self.folder = Path(folder)
        self.runs = self.folder / "runs"
        self.manifests = self.folder / "manifests"
        self.runs.mkdir(parents=True, exist_ok=True)
        self.manifests.mkdir(parents=True, exist_ok=True)

    @staticmethod
    def _name(run: Run) -> str:
        return f"run-{run.run_id:06d}.json"

    @contextmanager
    def locked(self) -> Iterator[None]:
        """Hold the folder for one sweep; ``FolderBusy`` if another holds it."""
        try:
            import fcntl
        except ImportError:  # pragma: no cover - no flock on this system: unguarded
            yield
            return
        path = self.folder / ".lock"
        with open(path, "a+", encoding="utf-8") as handle:
            try:
                fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                handle.seek(0)
                holder = handle.read().strip() or "another process"
                raise FolderBusy(
                    f"{self.folder} is being written by another sweep ({holder}); "
                    "wait for it to finish or choose another output folder"
                ) from None
            try:
                handle.seek(0)
                handle.truncate()
                handle.write(f"process {os.getpid()}\n")
                handle.flush()
                self._remove_orphaned_temporaries()
                yield
            finally:
                fcntl.flock(handle.fileno(), fcntl.LOCK_UN)

    def _remove_orphaned_temporaries(self) -> None:
        for folder in (self.folder, self.runs, self.manifests):
            for leftover in folder.glob(".*.partial"):
                leftover.unlink(missing_ok=True)

    def finished(self, run: Run) -> Optional[Dict[str, Any]]:
        """The stored row of this very run, or None (see the module's notes)."""
        path = self.runs / self._name(run)
        try:
            stored = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError, RecursionError):
            return None
        if not isinstance(stored, dict) or stored.get("key") != run.key():
            return None
        row = stored.get("row")
        if not isinstance(row, dict) or list(row) != list(COLUMNS):
            return None
        expected = make_row(run, {name: None for name in COLUMNS})
        # Compared as JSON text, so a NaN setting equals itself and 1 is not 1.0.
        if json.dumps([row[name] for name in _DEFINITION]) != json.dumps(
            [expected[name] for name in _DEFINITION]
        ):
            return None
        if not all(
            row[name] is None or _fits(COLUMN_DOCS[name][0], row[name])
            for name in COLUMNS[len(_DEFINITION) :]
        ):
            return None
        if stored.get("digest") != row_digest(row):
            return None
        if row["error"] is None and not self._manifest_agrees(run, row):
            return None
        return row

    def _manifest_agrees(self, run: Run, row: Dict[str, Any]) -> bool:
        try:
            manifest = json.loads((self.manifests / self._name(run)).read_text(encoding="utf-8"))
        except (OSError, ValueError, RecursionError):
            return False
        return (
            isinstance(manifest, dict) and manifest.get("trajectory_hash") == row["trajectory_hash"]
        )

    def save(self, run: Run, row: Dict[str, Any], manifest_json: Optional[str]) -> None:
        if manifest_json is not None:
            replace_text(self.manifests / self._name(run), manifest_json)
        record = {"key": run.key(), "row": row, "digest": row_digest(row)}
        replace_text(self.runs / self._name(run), json.dumps(record) + "\n")

    def rows_present(self) -> List[str]:
        return sorted(p.name for p in self.runs.glob("run-*.json"))
