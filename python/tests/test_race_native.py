"""The native racing kernels against the numpy code they replaced (race_reference.py),
bit for bit on random cases, and the module's refusals of bad arrays."""

import math
import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne import _vorne_race_env
from vorne import _vorne_race as vr
from vorne.race import Track, load_track
from vorne.race.collision import contacts, corners, rectangles_touch
from vorne.race.judge import place
from vorne.race.laps import LapBook
from vorne.envs.observation import Frame, Observer
from vorne.race.range_sensor import RangeSensor, sensor_seed

import race_reference as ref


def wavy(seed, n=400):
    """A random star-shaped closed track (simple by construction), widths varying."""
    rng = np.random.default_rng(seed)
    th = np.arange(n) * (2 * math.pi / n)
    r = rng.uniform(8, 30) * (
        1 + rng.uniform(0, 0.3) * np.sin(rng.integers(2, 6) * th + rng.uniform(0, 6))
    )
    w = rng.uniform(0.4, 1.0) + rng.uniform(0, 0.8) * (0.5 + 0.5 * np.sin(3 * th))
    return Track(r * np.cos(th) + 2.0, r * np.sin(th) - 1.0, w, w[::-1].copy(), name=f"wavy{seed}")


TRACKS = ["oval", "hairpins", "speedway", 1, 2]


def track_and_reference(which):
    track = load_track(which) if isinstance(which, str) else wavy(which)
    return track, ref.ReferenceTrack(
        track.points[:, 0], track.points[:, 1], track.widths[:, 0], track.widths[:, 1]
    )


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


def poses(track, rng, n, spread=2.5):
    """Cars about the centreline, out past the edges, any heading."""
    k = rng.integers(0, len(track.points), n)
    lateral = rng.uniform(-spread, spread, n)
    bis = track.geometry.bisectors
    x = track.points[k, 0] + lateral * bis[k, 0]
    y = track.points[k, 1] + lateral * bis[k, 1]
    return x, y, rng.uniform(-4, 4, n)


@pytest.mark.parametrize("which", TRACKS)
def test_frenet_projection_is_the_references_bits(which):
    track, reference = track_and_reference(which)
    rng = np.random.default_rng(1)
    lo, hi = track.points.min(axis=0) - 5.0, track.points.max(axis=0) + 5.0
    pts = np.vstack(
        [rng.uniform(lo, hi, size=(3000, 2)), track.points, track.edges()[0], [[1e4, -1e4]]]
    )
    want = reference.project(pts[:, 0], pts[:, 1])
    got = track._project(pts[:, 0], pts[:, 1])
    for a, b in zip(got, want):
        assert same(a, b.astype(a.dtype))
    for a, b in zip(got, reference.project_every_segment(pts[:500, 0], pts[:500, 1])):
        assert same(a[:500], b.astype(a.dtype))
    hint = rng.integers(-1, len(track.points), len(pts))
    for a, b in zip(track.geometry.project(pts[:, 0], pts[:, 1], hint=hint), got):
        assert same(a, b)
    assert same(track.inside(pts[:, 0], pts[:, 1]), reference.inside_at(want[1], want[2], want[3]))


@pytest.mark.parametrize("which", TRACKS)
def test_placement_is_the_references_bits_on_any_thread_count(which):
    track, reference = track_and_reference(which)
    rng = np.random.default_rng(2)
    n = 700
    x, y, yaw = poses(track, rng, n)
    front, rear, half = (
        rng.uniform(0.1, 0.4, n),
        rng.uniform(0.1, 0.4, n),
        rng.uniform(0.05, 0.2, n),
    )
    s, d, seg, cos, sin, rect, off, herr = ref.place(reference, x, y, yaw, front, rear, half)
    got = place(track, x, y, yaw, front, rear, half)
    for a, b in zip(got[:8], (s, d, seg.astype(np.int64), cos, sin, rect, off, herr)):
        assert same(a, b)
    assert 0.1 < off.mean() < 0.9  # both outcomes exercised
    threaded = place(track, x, y, yaw, front, rear, half, hint=got.segment, workers=vr.Workers(2))
    for a, b in zip(threaded, got):
        assert same(a, b)


def test_a_diverged_car_is_placed_off_track_without_stopping_the_others():
    track = load_track("oval")
    x, y, yaw = (
        np.array([0.0, np.nan, 0.0]),
        np.array([-8.0, 0.0, 8.0]),
        np.array([0.0, 0.0, np.inf]),
    )
    p = place(track, x, y, yaw, np.full(3, 0.3), np.full(3, 0.2), np.full(3, 0.15))
    assert p.off_track.tolist() == [False, True, True]
    assert p.segment[1] == -1 and math.isnan(p.s[1]) and math.isnan(p.heading_error[2])
    assert math.isfinite(p.s[0])


def test_laps_are_the_references_bits():
    rng = np.random.default_rng(3)
    n, length, dt = 64, 50.0, 0.1
    book, want = LapBook(length, n), ref.LapBook(length, n)
    start = rng.uniform(0, length, n)
    start[:8] = 0.0  # started on the line: the clock runs from the start
    book.reset(np.arange(n), start, 0.0)
    want.s[:], want.position[:] = start, start
    want.clock[:] = np.where(start == 0.0, 0.0, math.nan)
    s = start.copy()
    for step in range(400):
        # Mostly forwards, some cars backing now and then, every car crossing the line often.
        s = np.mod(s + rng.uniform(-0.5, 2.0, n), length)
        t0 = np.full(n, step * dt)
        assert same(book.update(s, t0, dt), want.update(s, t0, dt))
    for name in ("s", "position", "next_line", "clock", "laps"):
        assert same(getattr(book, name), getattr(want, name)), name
    assert book.lap_times == want.lap_times and sum(map(len, want.lap_times)) > 200


def test_contacts_are_the_references():
    rng = np.random.default_rng(4)
    for n in (0, 1, 2, 30, 200):
        x, y, yaw = rng.uniform(0, 8, n), rng.uniform(0, 3, n), rng.uniform(-3.2, 3.2, n)
        c, s = ref.headings(yaw)
        rect = ref.corners(x, y, c, s, np.full(n, 0.25), np.full(n, 0.2), np.full(n, 0.14))
        assert same(corners(x, y, c, s, np.full(n, 0.25), np.full(n, 0.2), np.full(n, 0.14)), rect)
        hit, pairs = contacts(rect)
        want_hit, want_pairs = ref.contacts(rect)
        assert same(hit, want_hit) and pairs == want_pairs
        if n >= 2:
            i, j = rng.integers(0, n, 500), rng.integers(0, n, 500)
            assert same(rectangles_touch(rect[i], rect[j]), ref.rectangles_touch(rect[i], rect[j]))
    # Groups keep races apart: the same two touching cars, in two groups, do not touch.
    two = corners(
        np.zeros(2),
        np.zeros(2),
        np.ones(2),
        np.zeros(2),
        np.full(2, 0.2),
        np.full(2, 0.2),
        np.full(2, 0.1),
    )
    assert contacts(two)[1] == [(0, 1)] and contacts(two, group=[0, 1])[1] == []


@pytest.mark.parametrize("which", TRACKS)
@pytest.mark.parametrize(
    "rays, fov",
    [(1, 1.0), (9, 1.5 * math.pi), (64, 1.5 * math.pi), (360, 2 * math.pi), (1080, 1.5 * math.pi)],
)
def test_scan_is_the_former_numpy_scans_bits(which, rays, fov):
    track, reference = track_and_reference(which)
    rng = np.random.default_rng(rays)
    x, y, yaw = poses(track, rng, 40, spread=1.5)
    c, s = ref.headings(yaw)
    want = ref.Scanner(reference, rays, 10.0, fov).scan(x, y, c, s)
    got = RangeSensor(track, beams=rays, fov=fov, max_range=10.0).scan(x, y, yaw)
    assert same(got, want)
    observer = Observer(
        track,
        vorne.VehicleParams(),
        vorne.race.footprint_of(vorne.VehicleParams()),
        vorne.race.RaceSettings(scan_rays=rays, scan_fov=fov),
    )
    assert observer.scanner is not None and same(observer.scanner.scan(x, y, yaw), want)


def test_crossing_check_finds_the_references_first_pair():
    rng = np.random.default_rng(5)
    crossing = 0
    for _ in range(200):
        n = int(rng.integers(4, 50))
        th = np.arange(n) * (2 * math.pi / n)
        r = np.where(rng.uniform(size=n) < 0.06, rng.uniform(-10, 10, n), 10.0)
        x, y = r * np.cos(th), r * np.sin(th)
        fault = vr.check_centreline(x, y, np.ones(n), np.ones(n))
        want = ref.first_crossing(x, y)
        if want is None:
            assert fault is None or fault[0] != "crosses_itself"
        else:
            crossing += 1
            assert fault == ("crosses_itself", want[1], want[0])
    assert crossing > 20


def test_noisy_scans_replay_from_the_seed_and_index_alone():
    track = load_track("speedway")
    rng = np.random.default_rng(6)
    x, y, yaw = poses(track, rng, 8, spread=1.0)
    sensor = RangeSensor(track, beams=64, noise_std=0.05, dropout=0.1, mount=(0.2, 0.0, 0.0))
    seeds = np.array([sensor_seed(123, car) for car in range(8)], dtype=np.uint64)
    assert len(set(seeds.tolist())) == 8
    index = np.arange(8, dtype=np.uint64) + 40
    first = sensor.scan(x, y, yaw, seed=seeds, scan_index=index)
    assert same(sensor.scan(x, y, yaw, seed=seeds, scan_index=index), first)
    # One car alone, at its own index, reads what it read among the others.
    alone = sensor.scan(x[3:4], y[3:4], yaw[3:4], seed=seeds[3:4], scan_index=index[3:4])
    assert same(alone[0], first[3])
    assert not same(sensor.scan(x, y, yaw, seed=seeds, scan_index=index + 1), first)
    with pytest.raises(ValueError, match="seed and scan_index are required"):
        sensor.scan(x, y, yaw)


def read_only(a):
    a.setflags(write=False)
    return a


def test_scan_into_a_block_of_rows_is_the_new_arrays_bits():
    """The readings written into a block of columns of wider rows, raw and as observed,
    noisy and not, a car of non-finite pose among them; the columns around stay as they were."""
    track = load_track("hairpins")
    rng = np.random.default_rng(11)
    x, y, yaw = poses(track, rng, 12, spread=1.5)
    x[4] = np.nan
    # A sensor on an edge's vertex reads -0 along the beams that leave the edge outwards.
    x[7], y[7] = np.asarray(track.geometry.left_edge)[10]
    seeds = np.arange(12, dtype=np.uint64) + 7
    index = np.full(12, 3, dtype=np.uint64)
    for sensor, noise in (
        (RangeSensor(track, beams=37, max_range=6.0), {}),
        (
            RangeSensor(track, beams=37, max_range=6.0, noise_std=0.1, dropout=0.2),
            {"seed": seeds, "scan_index": index},
        ),
    ):
        want = sensor.scan(x, y, yaw, **noise)
        assert np.isnan(want[4]).all() and not np.isnan(np.delete(want, 4, 0)).any()
        assert noise or np.signbit(want[7][want[7] == 0.0]).any()
        for observed, workers in ((False, None), (True, None), (True, vr.Workers(3))):
            rows = np.full((12, 50), -1.0)
            got = sensor.scan(
                x, y, yaw, out=rows[:, 5:42], observed=observed, workers=workers, **noise
            )
            assert np.shares_memory(got, rows) and same(got, rows[:, 5:42])
            expected = np.where(np.isnan(want), 0.0, want) + 0.0 if observed else want
            assert same(rows[:, 5:42], expected)
            assert (rows[:, :5] == -1.0).all() and (rows[:, 42:] == -1.0).all()


@pytest.mark.parametrize(
    "out, error, words",
    [
        (lambda xs: np.zeros((3, 8)), ValueError, "out must have shape (4, 9), got (3, 8)"),
        (
            lambda xs: np.zeros((4, 9), np.float32),
            TypeError,
            "out must be a numpy array of float64",
        ),
        (lambda xs: [[0.0] * 9] * 4, TypeError, "out must be a numpy array of float64"),
        (lambda xs: read_only(np.zeros((4, 9))), ValueError, "out must be writable"),
        (lambda xs: np.zeros((4, 18))[:, ::2], ValueError, "each row's readings next to each"),
        (lambda xs: np.zeros((4, 9), order="F"), ValueError, "each row's readings next to each"),
        (lambda xs: np.zeros((8, 9))[::-2], ValueError, "at least a row apart"),
        # Rows that run over the poses the scan reads.
        (lambda xs: xs[:36].reshape(4, 9), ValueError, "out must not overlap x"),
        (lambda xs: xs[40:].reshape(4, 9), ValueError, "out must not overlap yaw"),
    ],
)
def test_scan_refuses_a_bad_out_and_leaves_it(out, error, words):
    track = load_track("oval")
    sensor = RangeSensor(track, beams=9)
    # The poses live in one array, as the columns of the cars' states do.
    block = np.zeros(76)
    x, y, yaw = block[:4], block[20:24], block[40:44]
    x[:] = track.points[:4, 0]
    y[:] = track.points[:4, 1]
    target = out(block)
    before = np.array(target, dtype=np.float64)
    with pytest.raises(error, match=re.escape(words)):
        sensor.scan(x, y, yaw, out=target)
    assert same(np.array(target, dtype=np.float64), before)


def test_observer_rows_into_a_buffer_are_the_new_rows_bits():
    """Written into a buffer or a new array, observation rows are the same bits: with
    observation noise on other entries only (the scan clips its own) and on scan entries."""
    track = load_track("speedway")
    params = vorne.VehicleParams()
    footprint = vorne.race.footprint_of(params)
    rng = np.random.default_rng(12)
    n = 9
    x, y, yaw = poses(track, rng, n, spread=3.0)
    x[2] = np.inf
    x[5], y[5] = np.asarray(track.geometry.right_edge)[30]  # reads -0 along some beams
    placed = place(track, x, y, yaw, np.full(n, 0.3), np.full(n, 0.2), np.full(n, 0.1))
    frame_fields = dict(
        s=placed.s,
        d=placed.d,
        heading_error=placed.heading_error,
        x=x,
        y=y,
        yaw=yaw,
        cos=placed.cos,
        sin=placed.sin,
        vx=np.where(np.arange(n) == 2, np.nan, rng.uniform(-50, 50, n)),
        vy=rng.uniform(-5, 5, n),
        yaw_rate=rng.uniform(-40, 40, n),
        steer=rng.uniform(-1, 1, n),
        corners=placed.corners,
    )
    frame = Frame(**frame_fields)
    for noise in (0.05, {"vx": 0.1, "scan_3": 0.4}):
        settings = vorne.race.RaceSettings(
            scan_rays=24, scan_range=5.0, scan_noise=0.2, observation_noise=noise
        )
        observer = Observer(track, params, footprint, settings)
        keys = dict(
            streams=np.arange(n, dtype=np.uint64),
            sensor_seeds=np.arange(n, dtype=np.uint64) + 100,
            steps=np.full(n, 5, dtype=np.uint64),
        )
        want = observer.observe(frame, **keys)
        lo, hi = observer.parts["scan"]
        assert (want[2, lo:hi] == 0.0).all() and want[2, 3] == 0.0
        buffer = np.full((n, observer.size), np.nan)
        assert observer.observe(frame, out=buffer, **keys) is buffer
        assert same(buffer, want)
    with pytest.raises(
        ValueError,
        match=re.escape(
            f"out must be a C-contiguous float64 array of shape ({n}, {observer.size})"
        ),
    ):
        observer.observe(frame, out=np.zeros((n, observer.size), np.float32), **keys)


@pytest.mark.parametrize(
    "call, error, words",
    [
        (
            lambda g: g.project(np.zeros(3), np.zeros(2)),
            ValueError,
            "y must have shape (3,), got (2,)",
        ),
        (
            lambda g: g.project(np.zeros((2, 2)), np.zeros(2)),
            ValueError,
            "x must have shape (n,), got (2, 2)",
        ),
        (lambda g: g.project(["a"], [0.0]), TypeError, "x must be an array of numbers"),
        (lambda g: g.project([0.0, np.nan], [0.0, 0.0]), ValueError, "point 1 is not finite"),
        (
            lambda g: g.place([0.0], [0.0], [0.0], [0.3], [0.2], [0.1, 0.1]),
            ValueError,
            "half_width must have shape",
        ),
        (
            lambda g: g.project([0.0], [0.0], workers=2),
            TypeError,
            "incompatible function arguments",
        ),
        (lambda g: vr.Workers(0), ValueError, "threads must be between 1 and 256"),
        (
            lambda g: vr.contacts(np.zeros((3, 4, 3))),
            ValueError,
            "corners must have shape (n, 4, 2)",
        ),
        (
            lambda g: vr.update_laps(
                10.0,
                [1.0],
                [0.0],
                0.1,
                np.zeros(1),
                np.zeros(1),
                np.ones(1),
                np.zeros(1),
                np.zeros(1, dtype=np.int64),
            ),
            TypeError,
            "next_line must be a numpy array of int64",
        ),
        # The counters are updated in place: the caller's own arrays, of the cars' count, writable.
        (
            lambda g: vr.update_laps(
                10.0,
                [1.0],
                [0.0],
                0.1,
                np.zeros(2),
                np.zeros(1),
                np.ones(1, dtype=np.int64),
                np.zeros(1),
                np.zeros(1, dtype=np.int64),
            ),
            ValueError,
            "s must have shape (1,), got (2,)",
        ),
        (
            lambda g: vr.update_laps(
                10.0,
                [1.0],
                [0.0],
                0.1,
                np.zeros(1),
                np.zeros(1),
                np.ones(1, dtype=np.int64),
                read_only(np.zeros(1)),
                np.zeros(1, dtype=np.int64),
            ),
            ValueError,
            "clock must be C-contiguous and writable",
        ),
        # The race environments' helpers check their arrays with the same shape words.
        (
            lambda g: _vorne_race_env.normals(np.zeros((2, 2)), np.zeros(2), 3, 0),
            ValueError,
            "streams and steps must be 1-d arrays of one length",
        ),
        (
            lambda g: _vorne_race_env.uniforms(np.zeros(2), np.zeros(3), 3, 0),
            ValueError,
            "streams and steps must be 1-d arrays of one length",
        ),
        (
            lambda g: _vorne_race_env.LoggedRun(vorne.SimulationConfig(), []).append(
                np.zeros((4, 1, 2))
            ),
            ValueError,
            "inputs need shape (steps, 0, 2)",
        ),
        (lambda g: vr.RangeSensor(g, 0, 1.0, 10.0), ValueError, "beams must be at least 1"),
        (lambda g: vr.RangeSensor(g, 8, 7.0, 10.0), ValueError, "fov must be in (0, 2 pi]"),
        (
            lambda g: vr.RangeSensor(g, 8, 1.0, 10.0, dropout=2.0),
            ValueError,
            "dropout must be in [0, 1]",
        ),
    ],
)
def test_bad_arrays_and_settings_are_refused_naming_the_argument(call, error, words):
    with pytest.raises(error) as caught:
        call(load_track("oval").geometry)
    assert words in str(caught.value)


def test_a_track_pickles_and_copies_as_its_points():
    track = load_track("hairpins")
    again = pickle.loads(pickle.dumps(track))
    assert (
        again.name == "hairpins"
        and same(again.points, track.points)
        and again.length == track.length
    )
    assert same(again.frenet(3.0, 1.0), track.frenet(3.0, 1.0))


def test_benchmark_script_runs_a_smoke():
    root = Path(__file__).resolve().parents[2]
    result = subprocess.run(
        [
            sys.executable,
            str(root / "benchmarks/bench_race_native.py"),
            "--quick",
            "--cars",
            "16",
            "--repeats",
            "1",
        ],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    for heading in ("1. Range scan", "2. A 64-beam scan", "3. Judging", "4. Track construction"):
        assert heading in result.stdout
    assert result.stdout.count("x\n") >= 7  # every ratio printed
