"""A sweep's output folder, written as runs finish so a stopped sweep resumes.

    OUT/runs/run-000042.json       the run's key and row, one file per finished run
    OUT/manifests/run-000042.json  the run's manifest (absent for a failed run)
    OUT/results.csv, OUT/results.parquet, OUT/digest.txt   once every run has a row

Each file is written whole under a temporary name and then renamed, so a sweep
killed at any moment leaves only complete files. A run is finished when its row
file exists and records the same run key; the manifest is written before it.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, List, Optional

from vorne.sweep.plan import Run
from vorne.sweep.results import replace_text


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

    def finished(self, run: Run) -> Optional[Dict[str, Any]]:
        """The stored row of this very run, or None (missing, unreadable, or another run's)."""
        path = self.runs / self._name(run)
        try:
            stored = json.loads(path.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return None
        if not isinstance(stored, dict) or stored.get("key") != run.key():
            return None
        row = stored.get("row")
        return row if isinstance(row, dict) else None

    def save(self, run: Run, row: Dict[str, Any], manifest_json: Optional[str]) -> None:
        if manifest_json is not None:
            replace_text(self.manifests / self._name(run), manifest_json)
        replace_text(self.runs / self._name(run), json.dumps({"key": run.key(), "row": row}) + "\n")

    def rows_present(self) -> List[str]:
        return sorted(p.name for p in self.runs.glob("run-*.json"))
