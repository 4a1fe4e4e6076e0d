"""``run_sweep``: runs a sweep on a backend, writing results as runs finish."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Union

from vorne._optional import require
from vorne.sweep.backends import BACKEND_MODULES, BACKENDS, refuse_inside_worker_start
from vorne.sweep.plan import Run, Sweep
from vorne.sweep.results import make_row, merged_digest, replace_text, write_csv, write_parquet
from vorne.sweep.store import Store


@dataclass
class SweepResult:
    """The rows in run-id order, their merged digest, and how many runs this call
    computed and how many it took from an earlier, stopped call."""

    rows: List[Dict[str, Any]]
    digest: str
    computed: int
    reused: int
    out: Optional[Path] = None

    @property
    def failed(self) -> List[Dict[str, Any]]:
        return [row for row in self.rows if row["error"] is not None]


def run_sweep(
    sweep: Union[Sweep, Sequence[Run]],
    backend: str = "serial",
    workers: int = 1,
    out: Union[str, Path, None] = None,
    address: Any = None,
    progress: bool = False,
) -> SweepResult:
    """Run every run of ``sweep`` on ``backend`` (``"serial"``, ``"processes"``, ``"ray"``,
    ``"dask"``) with ``workers`` runs at once; ``address`` points Ray or Dask at a
    running cluster (see ``vorne.sweep.backends``).

    With ``out``, each run is written there as soon as its worker hands it
    back (the parallel backends hand runs back a chunk at a time), and runs
    written there by an earlier call (same definition) are taken, not rerun;
    the tables and the digest are written when every run has its row. A run
    that fails becomes a row with its ``error``. Ctrl-C stops the sweep with
    every run handed back kept; the runs of chunks still in flight are
    computed again next time. ``progress`` shows a progress bar on stderr.
    One sweep writes ``out`` at a time: a second one started on it while the
    first runs raises ``vorne.sweep.store.FolderBusy`` (a ``ValueError``).
    """
    refuse_inside_worker_start()
    if backend not in BACKENDS:
        raise ValueError(f"unknown backend {backend!r}; known: {', '.join(BACKENDS)}")
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, got {workers!r}")
    runs = sweep.runs() if isinstance(sweep, Sweep) else list(sweep)
    ids = [run.run_id for run in runs]
    if len(set(ids)) != len(ids):
        raise ValueError("run ids must differ")
    # Optional parts first, so a missing one leaves nothing behind.
    if backend in BACKEND_MODULES:
        require(BACKEND_MODULES[backend], f"the {backend} backend")
    if out is not None:
        require("pyarrow", "a sweep's results.parquet")
    if out is None:
        return _run(runs, backend, workers, None, address, progress)
    store = Store(Path(out))
    with store.locked():
        return _run(runs, backend, workers, store, address, progress)


def _run(
    runs: List[Run],
    backend: str,
    workers: int,
    store: Optional[Store],
    address: Any,
    progress: bool,
) -> SweepResult:
    rows: Dict[int, Dict[str, Any]] = {}
    todo: List[Run] = []
    for run in runs:
        row = store.finished(run) if store is not None else None
        if row is None:
            todo.append(run)
        else:
            rows[run.run_id] = row
    reused = len(rows)

    from vorne.progress_bar import progress_bar

    bar = progress_bar(
        progress, total=len(runs), initial=reused, unit="run", desc=f"sweep ({backend})"
    )
    results = BACKENDS[backend](todo, workers, address)
    try:
        for run, result in results:
            row = make_row(run, result)
            if store is not None:
                store.save(run, row, result["manifest_json"])
            rows[run.run_id] = row
            bar.update(1)
    finally:
        results.close()  # stops the workers and any cluster this call started
        bar.close()

    ordered = [rows[i] for i in sorted(rows)]
    digest = merged_digest(ordered)
    if store is not None:
        write_csv(ordered, store.folder / "results.csv")
        write_parquet(ordered, store.folder / "results.parquet")
        replace_text(store.folder / "digest.txt", digest + "\n")
    return SweepResult(ordered, digest, len(todo), reused, store.folder if store else None)
