"""Where runs execute: ``serial``, ``processes``, ``ray`` and ``dask``.

Each backend is a generator of ``(run, result)`` pairs in the order runs
finish; the runner sorts by run id, so that order never shows in the results.
Every backend calls the same ``worker.run_one``, so the rows are the same bit
for bit wherever they ran.

The parallel backends send runs in chunks (``chunks``): a Dask task costs some
8 ms of scheduling round trip and a Ray task about 2 ms here, as much as a
short run itself. A chunk takes every k-th run, so runs of different cost
(tiers, durations) spread evenly over the chunks and no worker is left with
the slow tail of the table.

``workers`` is how many runs go at once. With ``address`` (Ray: ``"auto"`` or
``"ray://host:10001"``; Dask: ``"tcp://host:8786"``, or a ``distributed.Client``)
the sweep uses that cluster and keeps at most ``workers`` tasks (chunks of
runs) in flight on it; the cluster itself is left running. A Ray connection already made in the
process with ``ray.init`` is used the same way. Without one, a local cluster of
``workers`` single-threaded workers is started for the sweep and shut down
after it. Workers of a remote cluster need vorne installed.
"""

from __future__ import annotations

import multiprocessing
import os
import sys
from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from typing import Any, Callable, Dict, Generator, List, Optional, Sequence, Tuple

from vorne.sweep.plan import Run
from vorne.sweep.worker import run_many, run_one

Result = Tuple[Run, Dict[str, Any]]

#: Local Ray object store: the results are a few hundred bytes each.
RAY_OBJECT_STORE_BYTES = 100 * 1024 * 1024

#: Chunks per worker when there are enough runs: enough that the last chunks
#: to finish leave little idle time, few enough that the cost per task vanishes.
CHUNKS_PER_WORKER = 8
#: Runs in one chunk at most, so progress and a stopped sweep's kept rows come
#: in small steps however long the table.
MAX_CHUNK = 16


#: Why a sweep started from a script without the guard cannot start its workers.
MAIN_GUARD = (
    "a script that calls run_sweep with the processes or dask backend must call it under "
    '`if __name__ == "__main__":`, because every worker process imports the script again'
)


class WorkersFailedToStart(RuntimeError):
    """The worker processes of a local pool or cluster stopped before they ran anything."""


def refuse_inside_worker_start() -> None:
    """Stop quietly when a spawned worker process, importing the caller's script as it
    starts, reaches a run_sweep that the script left outside the main guard: the sweep
    would start workers of its own, each doing the same. The parent says why."""
    main = sys.modules.get("__main__")
    starting = getattr(multiprocessing.current_process(), "_inheriting", False)
    if starting or getattr(main, "__name__", "") == "__mp_main__":
        sys.stderr.flush()
        os._exit(3)


def chunks(runs: Sequence[Run], workers: int) -> List[List[Run]]:
    """The runs dealt round-robin into chunks: chunk j holds runs j, j+c, j+2c, ..."""
    size = max(1, min(MAX_CHUNK, len(runs) // (workers * CHUNKS_PER_WORKER)))
    count = -(-len(runs) // size)
    return [list(runs[j::count]) for j in range(count)]


def serial(runs: Sequence[Run], workers: int, address: Any) -> Generator[Result, None, None]:
    for run in runs:
        yield run, run_one(run)


def processes(runs: Sequence[Run], workers: int, address: Any) -> Generator[Result, None, None]:
    if address is not None:
        raise ValueError("the processes backend runs on this machine; it takes no address")
    # spawn, not fork: a forked child would inherit whatever threads and locks
    # the caller holds (Ray and Dask clients among them).
    context = multiprocessing.get_context("spawn")
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=context)
    try:
        futures = {pool.submit(run_many, chunk): chunk for chunk in chunks(runs, workers)}
        pending = set(futures)
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                try:
                    rows = future.result()
                except BrokenProcessPool:
                    raise WorkersFailedToStart(
                        f"the sweep's worker processes stopped; {MAIN_GUARD}"
                    ) from None
                yield from zip(futures[future], rows)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _windowed(
    runs: Sequence[Run],
    workers: int,
    limit: Optional[int],
    submit: Callable[[List[Run]], Any],
    wait_one: Callable[[List[Any]], Tuple[Any, List[Dict[str, Any]]]],
) -> Generator[Result, None, None]:
    """Keeps at most ``limit`` chunks submitted (all, if None) and yields each
    run of a chunk as the chunk finishes."""
    queue = chunks(runs, workers)
    queue.reverse()
    in_flight: Dict[Any, List[Run]] = {}
    while queue or in_flight:
        while queue and (limit is None or len(in_flight) < limit):
            chunk = queue.pop()
            in_flight[submit(chunk)] = chunk
        handle, results = wait_one(list(in_flight))
        yield from zip(in_flight.pop(handle), results)


def ray(runs: Sequence[Run], workers: int, address: Any) -> Generator[Result, None, None]:
    import ray as ray_module

    started = False
    if not ray_module.is_initialized():
        if address is not None:
            ray_module.init(address=address, log_to_driver=False)
        else:
            ray_module.init(
                num_cpus=workers,
                include_dashboard=False,
                log_to_driver=False,
                object_store_memory=RAY_OBJECT_STORE_BYTES,
            )
        started = True
    try:
        task = ray_module.remote(num_cpus=1, max_retries=0)(run_many)

        def wait_one(handles: List[Any]) -> Tuple[Any, List[Dict[str, Any]]]:
            ready, _ = ray_module.wait(handles, num_returns=1)
            return ready[0], ray_module.get(ready[0])

        own_local = started and address is None
        yield from _windowed(runs, workers, None if own_local else workers, task.remote, wait_one)
    finally:
        if started:
            ray_module.shutdown()


def dask(runs: Sequence[Run], workers: int, address: Any) -> Generator[Result, None, None]:
    import logging

    import distributed

    cluster = None
    if address is None:
        try:
            cluster = distributed.LocalCluster(
                n_workers=workers,
                threads_per_worker=1,
                processes=True,
                dashboard_address=":0",
                silence_logs=logging.CRITICAL,
            )
        except Exception as error:  # the nanny's own error types vary between versions
            raise WorkersFailedToStart(
                f"the local Dask cluster's workers did not start ({type(error).__name__}); "
                f"{MAIN_GUARD}"
            ) from None
        client = distributed.Client(cluster)
    elif isinstance(address, distributed.Client):
        client = address
    else:
        client = distributed.Client(address)
    try:
        completions = distributed.as_completed()

        def submit(chunk: List[Run]) -> Any:
            future = client.submit(run_many, chunk, pure=False)
            completions.add(future)
            return future

        def wait_one(handles: List[Any]) -> Tuple[Any, List[Dict[str, Any]]]:
            future = next(completions)
            return future, future.result()

        yield from _windowed(
            runs, workers, None if cluster is not None else workers, submit, wait_one
        )
    finally:
        if client is not address:
            client.close()
        if cluster is not None:
            cluster.close()


# The optional module each backend imports, checked before a sweep writes anything.
BACKEND_MODULES: Dict[str, str] = {"ray": "ray", "dask": "distributed"}

BACKENDS: Dict[str, Callable[[Sequence[Run], int, Any], Generator[Result, None, None]]] = {
    "serial": serial,
    "processes": processes,
    "ray": ray,
    "dask": dask,
}
