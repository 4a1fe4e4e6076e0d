"""One sweep on every backend and worker count: the same rows and merged digest bit for bit.

Ray and Dask run on real local clusters, each started once for the module.
"""

import dataclasses
import logging

import pytest

from vorne.sweep import Car, Manoeuvre, Sweep, run_sweep
from vorne.sweep.backends import MAX_CHUNK, chunks

SWEEP = Sweep(
    cars=["default", "awd"],
    tiers=["L1_Bicycle", "L2_DoubleTrack"],
    integrators=["rk4", "semi_implicit_euler"],
    manoeuvres=[
        Manoeuvre("step_steer", {"t_start": 0.05}),
        Manoeuvre("constant_radius", {"radius": 1.5}),
        Manoeuvre("sine_steer", {"t_start": 0.0, "frequency": 5.0}),
        Manoeuvre("brake_in_turn", {"t_start": 0.05, "t_brake": 0.1}),
    ],
    durations=[0.15, 0.25],
    root_seed=20260801,
)


def sixty_four_runs():
    runs = SWEEP.runs()
    assert len(runs) == 64
    # One run the model refuses, so an error row travels through every backend too.
    refused = Car("default", {"mass": -1.0}, "default").params()
    runs[9] = dataclasses.replace(runs[9], params=refused)
    return runs


@pytest.fixture(scope="module")
def reference():
    return run_sweep(sixty_four_runs(), backend="serial")


@pytest.fixture(scope="module")
def ray_cluster():
    ray = pytest.importorskip("ray")
    ray.init(
        num_cpus=2,
        include_dashboard=False,
        log_to_driver=False,
        object_store_memory=100 * 1024 * 1024,
    )
    yield None  # the sweep takes the connection this process already has
    ray.shutdown()


@pytest.fixture(scope="module")
def dask_address():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, dashboard_address=None, silence_logs=logging.ERROR
    ) as cluster:
        yield cluster.scheduler_address


def test_reference_rows_are_complete(reference):
    assert [row["run_id"] for row in reference.rows] == list(range(64))
    assert [row["run_id"] for row in reference.failed] == [9]
    assert len({row["trajectory_hash"] for row in reference.rows}) == 64


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize(
    "backend",
    [
        "serial",
        "processes",
        pytest.param("ray", marks=pytest.mark.slow),
        pytest.param("dask", marks=pytest.mark.slow),
    ],
)
def test_every_backend_and_worker_count_gives_the_same_rows(
    request, reference, backend, workers, tmp_path
):
    address = None
    if backend == "ray":
        request.getfixturevalue("ray_cluster")
    if backend == "dask":
        address = request.getfixturevalue("dask_address")
    result = run_sweep(
        sixty_four_runs(), backend=backend, workers=workers, address=address, out=tmp_path
    )
    assert result.rows == reference.rows
    assert result.digest == reference.digest
    assert (tmp_path / "digest.txt").read_text() == reference.digest + "\n"


@pytest.mark.slow
def test_dask_starts_and_stops_a_local_cluster_of_its_own(reference):
    import distributed

    result = run_sweep(sixty_four_runs()[:8], backend="dask", workers=2)
    assert result.rows == reference.rows[:8]
    with pytest.raises(ValueError):
        distributed.default_client()


def test_unknown_backend_and_bad_worker_counts_are_refused():
    for kwargs, message in [
        ({"backend": "spark"}, "unknown backend 'spark'"),
        ({"workers": 0}, "workers"),
        ({"workers": 1.5}, "workers"),
        ({"backend": "processes", "address": "tcp://x:1"}, "no address"),
    ]:
        with pytest.raises(ValueError, match=message):
            run_sweep(SWEEP.runs()[:1], **kwargs)


@pytest.mark.parametrize("count, workers", [(0, 1), (1, 2), (7, 2), (64, 1), (64, 2), (1000, 2)])
def test_chunks_deal_every_run_once_and_mix_the_table(count, workers):
    runs = [dataclasses.replace(SWEEP.runs()[0], run_id=i) for i in range(count)]
    dealt = chunks(runs, workers)
    ids = [run.run_id for chunk in dealt for run in chunk]
    assert sorted(ids) == list(range(count))
    assert all(1 <= len(chunk) <= MAX_CHUNK for chunk in dealt)
    if count >= 2 * workers:
        assert len(dealt) >= 2 * workers  # every worker has a next chunk waiting
    # Round robin: a chunk spans the table, so the slow runs of a sweep ordered
    # by tier spread over all chunks.
    for chunk in dealt:
        assert [run.run_id for run in chunk] == sorted(run.run_id for run in chunk)
        if len(chunk) > 1:
            assert chunk[-1].run_id - chunk[0].run_id >= (len(chunk) - 1) * len(dealt)
