"""Occupancy-grid maps as tracks: the centreline and widths against the walls, the walls the sensor
and the judging see, the start and direction, and what bad maps get."""

import math
import pickle
import struct
import warnings
import zlib

import numpy as np
import pytest
from PIL import Image

import vorne
from vorne.race import Track
from vorne.race.range_sensor import RangeSensor
from vorne.race.track_mending import EdgeFoldWarning
from vorne.race.track_map import read_map

from map_samples import INFIELD, OUTER, PILLAR, RESOLUTION, circuit_map, loop_image, write_map


def load(path, **options):
    with warnings.catch_warnings():
        warnings.simplefilter(
            "ignore", EdgeFoldWarning
        )  # the circuit's corners are tight on purpose
        return vorne.load_track(path, **options)


@pytest.fixture(scope="module")
def circuit(tmp_path_factory):
    folder = tmp_path_factory.mktemp("circuit")
    return load(circuit_map(folder)), folder


def wall_distance(track, x, y):
    """Distance from each point to the nearest wall segment, by brute force."""
    best = np.full(len(x), np.inf)
    for wall in track.walls:
        a, b = wall, np.roll(wall, -1, axis=0)
        e = b - a
        for k in range(len(a)):
            t = np.clip(((x - a[k, 0]) * e[k, 0] + (y - a[k, 1]) * e[k, 1]) / (e[k] @ e[k]), 0, 1)
            best = np.minimum(best, np.hypot(x - a[k, 0] - t * e[k, 0], y - a[k, 1] - t * e[k, 1]))
    return best


def test_the_centreline_keeps_clear_of_the_walls_and_its_widths_reach_them(circuit):
    track, _ = circuit
    x, y = track.points.T
    clearance = wall_distance(track, x, y)
    # Midway between the walls: the corridor is 1.6 m (more across a corner), the pillar leaves
    # 0.85 m on its inner side.
    assert clearance.min() > 0.35 and clearance.max() < 1.0
    assert track.inside(x, y).all()
    # Each width is the distance to that side's wall: the nearer one is the clearance, to a cell.
    nearer = track.widths.min(axis=1)
    assert np.abs(nearer - clearance).max() < RESOLUTION
    # About the lap the drawing makes: the corridor's middle round the infield, passing the pillar.
    assert 26.0 < track.length < 31.0


def test_walls_are_the_free_space_boundaries_pillar_included(circuit):
    track, _ = circuit
    assert track.has_walls and len(track.walls) == 3  # outer, infield, pillar
    (px, py), radius = PILLAR
    outside = [
        (px, py),
        (6.0, 4.0),
        (0.2, 0.2),
        (11.8, 7.8),
    ]  # pillar, infield, beyond the outer wall
    inside = [(px, py + radius + 0.1), (px, py - radius - 0.1), (1.0, 4.0), (6.2, 6.7)]
    assert not track.inside([p[0] for p in outside], [p[1] for p in outside]).any()
    assert track.inside([p[0] for p in inside], [p[1] for p in inside]).all()
    # Between the pillar and the outer wall is free space, which the widths' edges leave out.
    plain = Track(*track.points.T, *track.widths.T, folds="ignore")
    assert track.inside([px], [0.67]).all() and not plain.inside([px], [0.67]).any()
    with pytest.raises(
        ValueError, match=r"circuit: inside: the point at index \(1,\) is not finite"
    ):
        track.inside([1.0, float("nan")], [4.0, 4.0])


def test_the_sensor_and_the_judging_see_the_pillar(circuit):
    track, _ = circuit
    (px, py), radius = PILLAR
    sensor = RangeSensor(track, beams=1, fov=0.1, max_range=10.0)
    # From 2 m before the pillar along the straight, looking at it: its near face.
    reading = sensor.scan([px - 2.0], [py], [0.0])[0, 0]
    assert reading == pytest.approx(2.0 - radius, abs=2 * RESOLUTION)  # drawn to a cell or so
    # Past the pillar, through the gap by the outer wall, to the corridor's far end: the widths'
    # edges close that gap.
    assert sensor.scan([px - 2.0], [0.67], [0.0])[0, 0] == pytest.approx(
        11.5 - (px - 2.0), abs=RESOLUTION
    )
    plain = RangeSensor(
        Track(*track.points.T, *track.widths.T, folds="ignore"), beams=1, fov=0.1, max_range=10.0
    )
    assert plain.scan([px - 2.0], [0.67], [0.0])[0, 0] < 2.0
    # Looking at the outer wall from the infield's side of the corridor.
    assert sensor.scan([3.0], [1.5], [-math.pi / 2])[0, 0] == pytest.approx(1.0, abs=2 * RESOLUTION)
    # A car whose nose touches the pillar is off the track; beside it, on.
    placed = track.geometry.place(
        [px - 0.35, px], [py, py + 0.45], [0.0, 0.0], [0.2, 0.2], [0.2, 0.2], [0.1, 0.1]
    )
    assert placed[-1].tolist() == [True, False]


def test_start_pose_and_direction(tmp_path, circuit):
    default, _ = circuit
    x, y = default.points.T
    assert 0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y) > 0  # counter-clockwise by default
    # The start line nearest the map origin's nearest free cell (the bottom-left corner).
    assert math.hypot(x[0] - 0.5, y[0] - 0.5) < 1.6
    # A start on the top straight heading +x: clockwise, starting there.
    given = load(circuit_map(tmp_path), start=(4.0, 6.7, 0.0))
    gx, gy = given.points.T
    assert math.hypot(gx[0] - 4.0, gy[0] - 6.7) < 0.2
    assert gx[1] > gx[0] and 0.5 * np.sum(gx * np.roll(gy, -1) - np.roll(gx, -1) * gy) < 0
    # Its square corners are tighter than the half-width: said, naming the file and s.
    with pytest.warns(EdgeFoldWarning, match=r"circuit\.yaml: the (left|right) edge folds at s = "):
        vorne.load_track(tmp_path / "circuit.yaml", start=(4.0, 6.7, 0.0))
    # The YAML's own start_pose does the same; an argument overrides it.
    from_yaml = load(circuit_map(tmp_path, name="posed", extra="start_pose: [4.0, 6.7, 0.0]\n"))
    assert from_yaml.points.tobytes() == given.points.tobytes()


def test_origin_places_the_grid_and_pgm_reads_like_png(tmp_path):
    image = loop_image(outer=OUTER, infield=INFIELD)
    start = (1.3, 4.0, -math.pi / 2)
    png = load(write_map(tmp_path, image, name="png"), start=start)
    shifted = load(
        write_map(tmp_path, image, name="shifted", origin=(-3.0, 2.0, 0.0)),
        start=(start[0] - 3.0, start[1] + 2.0, start[2]),
    )
    pgm = load(write_map(tmp_path, image, name="pgm", image_name="pgm.pgm"), start=start)
    assert np.allclose(shifted.points, png.points + [-3.0, 2.0], atol=1e-9)
    # The grid turned a quarter about its origin: every point turned with it.
    turned = load(
        write_map(tmp_path, image, name="turned", origin=(0.0, 0.0, math.pi / 2)),
        start=(-start[1], start[0], start[2] + math.pi / 2),
    )
    assert np.allclose(turned.points, png.points @ np.array([[0.0, 1.0], [-1.0, 0.0]]), atol=1e-9)
    # Negated: light is occupied.
    negated = write_map(tmp_path, Image.eval(image, lambda v: 255 - v), name="negated")
    negated.write_text(negated.read_text().replace("negate: 0", "negate: 1"))
    assert load(negated, start=start).points.tobytes() == png.points.tobytes()
    assert pgm.points.tobytes() == png.points.tobytes()
    assert [w.tobytes() for w in pgm.walls] == [w.tobytes() for w in png.walls]


def test_a_map_track_pickles_with_its_walls(circuit):
    track, _ = circuit
    again = pickle.loads(pickle.dumps(track))
    assert again.has_walls and [w.tobytes() for w in again.walls] == [
        w.tobytes() for w in track.walls
    ]
    assert not again.inside([PILLAR[0][0]], [PILLAR[0][1]]).any()
    # Mending a map's centreline keeps its walls.
    with pytest.warns(EdgeFoldWarning):  # its corners are still tight
        finer = track.resampled(0.05)
    assert finer.has_walls and len(finer.walls) == 3 and len(finer.points) > len(track.points)


def test_a_race_file_and_an_environment_take_a_map(tmp_path, circuit):
    _, folder = circuit
    from vorne.event import load_race_file
    from vorne.envs.gym_env import RaceEnv

    race = tmp_path / "race.toml"
    race.write_text(
        f'[race]\nname = "map"\ntrack = "{folder / "circuit.yaml"}"\nlaps = 1\ntime_limit = 30.0\n',
        encoding="utf-8",
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EdgeFoldWarning)
        rules = load_race_file(race).rules
        env = RaceEnv(track=str(folder / "circuit.yaml"), scan_rays=16)
    assert rules.track.has_walls
    observation, info = env.reset(seed=1)
    assert env.track.has_walls and not info["off_track"]
    env.close()
    # Its picture draws the walls: the pillar is grass, the gap beside it asphalt.
    from vorne.envs.render import ASPHALT, GRASS, Renderer

    renderer = Renderer(env.track)
    frame = np.asarray(renderer._background)
    (px, py), _ = PILLAR
    for (x, y), colour in (((px, py), GRASS), ((px, 0.67), ASPHALT), ((6.0, 4.0), GRASS)):
        u, v = renderer.to_pixels([x, y])
        assert tuple(frame[int(round(v)), int(round(u))]) == colour, (x, y)


def png_header_only(width, height):
    """A PNG whose header claims width x height and whose pixel data is a few bytes."""

    def chunk(kind, data):
        return (
            struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
        )

    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(b"\x00" * 16))
        + chunk(b"IEND", b"")
    )


def two_loops():
    return loop_image(
        outer=OUTER,
        infield=((2.1, 2.1), (5.2, 2.1), (5.2, 5.9), (2.1, 5.9)),
        extra_infields=[((6.8, 2.1), (9.9, 2.1), (9.9, 5.9), (6.8, 5.9))],
    )


@pytest.mark.parametrize(
    "case, words",
    [
        ("missing_key", "missing key 'free_thresh'"),
        ("nan_resolution", "resolution must be finite"),
        ("negate", "negate must be 0 or 1"),
        ("thresholds", "0 <= free_thresh < occupied_thresh <= 1"),
        ("not_yaml", "not valid YAML"),
        ("no_image", "image gone.png: no such file"),
        ("jpeg", "a JPEG image; a map's image is PNG or PGM"),
        ("huge_header", "refused before decoding: Image size (2500000000 pixels) exceeds limit"),
        ("not_an_image", "not a PNG or PGM image that decodes"),
        ("no_free", "the map has no free cells"),
        ("no_loop", "forms no closed loop"),
        ("two_loops", "forms 2 loops"),
        ("start_in_wall", "the start (6.0, 4.0) is not in free space"),
        ("start_off_map", "lies outside the map"),
    ],
)
def test_bad_maps_get_one_line_naming_the_file_and_the_reason(tmp_path, case, words):
    good = loop_image(outer=OUTER, infield=INFIELD)
    options = {}
    if case == "missing_key":
        path = write_map(tmp_path, good, skip=["free_thresh"])
    elif case == "nan_resolution":
        path = write_map(tmp_path, good)
        path.write_text(path.read_text().replace("resolution: 0.05", "resolution: .nan"))
    elif case == "negate":
        path = write_map(tmp_path, good)
        path.write_text(path.read_text().replace("negate: 0", "negate: 2"))
    elif case == "thresholds":
        path = write_map(tmp_path, good)
        path.write_text(path.read_text().replace("free_thresh: 0.196", "free_thresh: 0.9"))
    elif case == "not_yaml":
        path = tmp_path / "map.yaml"
        path.write_text("image: [unclosed\n")
    elif case == "no_image":
        path = write_map(tmp_path, good)
        path.write_text(path.read_text().replace("image: map.png", "image: gone.png"))
    elif case == "jpeg":
        path = write_map(tmp_path, good.convert("RGB"), image_name="map.jpg")
    elif case in ("huge_header", "not_an_image"):
        path = write_map(tmp_path, good)
        (tmp_path / "map.png").write_bytes(
            png_header_only(50_000, 50_000) if case == "huge_header" else b"P5 nonsense" * 10
        )
    elif case == "no_free":
        path = write_map(tmp_path, Image.new("L", (50, 50), 0))
    elif case == "no_loop":
        path = write_map(tmp_path, loop_image(outer=OUTER, pillars=[PILLAR]))
    elif case == "two_loops":
        path = write_map(tmp_path, two_loops())
    elif case == "start_in_wall":
        path, options = write_map(tmp_path, good), {"start": (6.0, 4.0, 0.0)}
    else:
        path, options = write_map(tmp_path, good), {"start": (-5.0, 1.0, 0.0)}
    with pytest.raises(ValueError) as error:
        load(path, **options)
    message = str(error.value)
    assert message.startswith(str(path)) and words in message and "\n" not in message, message


def test_a_compression_bomb_is_refused_before_decoding(tmp_path):
    # 6000 x 6000 of one grey: 36 M cells in a few kB of PNG, over a small cell budget.
    Image.new("L", (6000, 6000), 254).save(tmp_path / "map.png", optimize=False)
    path = write_map(tmp_path, Image.new("L", (4, 4)), image_name="other.png")
    path.write_text(path.read_text().replace("other.png", "map.png"))
    assert (tmp_path / "map.png").stat().st_size < 200_000
    with pytest.raises(ValueError, match="6000 x 6000 cells, more than the 1000000 allowed"):
        read_map(path, max_pixels=1_000_000)


@pytest.mark.parametrize("reader", ["from_csv", "load_track"])
def test_the_csv_reader_names_what_it_was_given_instead(tmp_path, reader):
    path = write_map(tmp_path, loop_image(outer=OUTER, infield=INFIELD))
    png = tmp_path / "map.png"
    read = Track.from_csv if reader == "from_csv" else vorne.load_track
    with pytest.raises(
        ValueError, match=r"map\.png: a PNG image, not a track CSV \(a map's image: pass its YAML"
    ):
        read(png)
    if reader == "from_csv":
        with pytest.raises(
            ValueError, match="a map YAML, not a track CSV: pass it to vorne.load_track"
        ):
            Track.from_csv(path)


def test_a_map_race_keeps_its_walls_in_the_record_and_verifies(tmp_path, circuit, capsys):
    _, folder = circuit
    from vorne.cli import main
    from vorne.event import load_race_file
    from vorne.event.rules import rules_from_dict

    race = tmp_path / "race.toml"
    race.write_text(
        f'[race]\nname = "map"\ntrack = "{folder / "circuit.yaml"}"\nlaps = 1\ntime_limit = 8.0\n'
        "seed = 2\n",
        encoding="utf-8",
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EdgeFoldWarning)
        rules = load_race_file(race).rules
        again = rules_from_dict(rules.to_dict())
        assert (
            main(
                [
                    "race",
                    str(race),
                    "--out",
                    str(tmp_path / "out"),
                    "--entrant",
                    "a=vorne:PurePursuit,speed=3.0",
                    "--entrant",
                    "b=vorne:PurePursuit,speed=2.5,offset=-0.6",
                ]
            )
            == 0
        )
        assert main(["results", "verify", str(tmp_path / "out")]) == 0
    assert "AGREE" in capsys.readouterr().out
    # The rules a replay judges by carry the walls, and the track's digest covers them.
    assert again.track.has_walls and again.track_digest() == rules.track_digest()
    assert not again.track.inside([PILLAR[0][0]], [PILLAR[0][1]]).any()
    plain = rules.to_dict()
    del plain["race"]["track"]["walls"]
    assert rules_from_dict(plain).track_digest() != rules.track_digest()


def test_a_noisy_scan_gives_the_clean_maps_loop(tmp_path, circuit):
    """Unknown cells round the walls and one-cell specks in the free space, as a scan leaves
    them."""
    clean, _ = circuit
    pixels = np.asarray(loop_image(outer=OUTER, infield=INFIELD, pillars=[PILLAR])).copy()
    rng = np.random.default_rng(1)
    walls = pixels == 0
    pixels[walls] = np.where(rng.random(walls.sum()) < 0.5, 205, 0)  # unknown or occupied
    specks = (pixels == 254) & (rng.random(pixels.shape) < 0.002)
    pixels[specks] = 0
    pixels[-4:-2, 2:4] = 254  # free cells beyond the outer wall, nearer the origin than the track
    path = write_map(tmp_path, Image.fromarray(pixels), name="noisy")
    noisy = load(path)
    assert len(noisy.walls) == 3  # the specks are noise, made free
    # Specks clear of the walls (a speck touching one is part of it).
    from scipy import ndimage

    near_wall = ndimage.binary_dilation(
        (pixels != 254) & ~specks, np.ones((3, 3), dtype=bool), iterations=2
    )
    rows, cols = np.nonzero(specks & ~near_wall)
    assert len(rows) > 20
    assert noisy.inside(
        (cols + 0.5) * RESOLUTION, (pixels.shape[0] - rows - 0.5) * RESOLUTION
    ).all()
    s, d = clean.frenet(*noisy.points.T)
    assert np.abs(d).max() < 2 * RESOLUTION and noisy.widths.min() > 0.35
    # Kept when asked: each speck is then a wall the line must pass.
    assert len(load(path, min_obstacle=0).walls) > 3 + specks.sum() // 2


@pytest.mark.parametrize(
    "walls, words",
    [
        ([[(0.0, 0.0), (1.0, 0.0)]], "wall 0: too few points (a closed wall needs at least 3)"),
        (
            [[(0, 0), (1, 0), (1, 1)], [(0, 0), (1, 0), (1, 0), (0, 1)]],
            "wall 1, point 2: repeats the point before it",
        ),
        ([[(0, 0), (float("nan"), 0), (1, 1)]], "wall 0, point 1: non-finite coordinate"),
        ([[0.0, 1.0, 2.0]], "walls[0] must have shape (n, 2), got (3,)"),
        ([], "no walls (a track with walls needs at least one)"),
    ],
)
def test_bad_walls_are_refused_naming_the_wall_and_point(walls, words):
    circle = Track.circle(5.0, 1.0)
    with pytest.raises(ValueError) as error:
        Track(*circle.points.T, *circle.widths.T, name="ring", walls=walls)
    assert str(error.value) == f"ring: {words}"
