"""The replay page in a real browser: headless Chromium (Debian's package) driven by Playwright.

Screenshots at chosen times are checked pixel by pixel for every car where an
independent replay of the record puts it, the right way round; any
JavaScript error, console error or network request fails the test.
"""

import io
import os
import shutil
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne.arrays import STATE_FIELDS
from vorne.cli import main
from vorne.event import hold_race, load_race_file
from vorne.event.replay_page import race_scene, write_page
from vorne.race import footprint_of
from vorne.replay_plot import replay_states

ROOT = Path(__file__).resolve().parents[2]
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
X, Y, YAW = (STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "yaw"))
MARKUP = '<img src=x onerror="window.__pwned=1">'


def need(thing, why):
    # CI installs both (scripts/setup.sh); elsewhere a missing browser skips these tests.
    if os.environ.get("CI"):
        pytest.fail(f"{thing} is missing: {why}")
    pytest.skip(f"{thing} is missing: {why}")


@pytest.fixture(scope="module")
def browser():
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        need("playwright", "pip install playwright (requirements/test.in)")
    if CHROMIUM is None:
        need("chromium", "apt-get install chromium (scripts/setup.sh)")
    with sync_playwright() as p:
        chromium = p.chromium.launch(executable_path=CHROMIUM)
        yield chromium
        chromium.close()


class Visit:
    """One page opened in a fresh context: what it raised, logged and requested."""

    def __init__(self, browser, path, fragment=""):
        self.context = browser.new_context(
            viewport={"width": 1280, "height": 1000}, device_scale_factor=1
        )
        self.page = self.context.new_page()
        self.problems = []
        self.requests = []
        self.dialogs = []
        self.page.on("pageerror", lambda e: self.problems.append(f"page error: {e}"))
        self.page.on(
            "console",
            lambda m: (
                self.problems.append(f"console {m.type}: {m.text}")
                if m.type in ("error", "warning")
                else None
            ),
        )
        self.page.on("request", lambda r: self.requests.append(r.url))
        self.page.on("dialog", lambda d: (self.dialogs.append(d.message), d.dismiss()))
        url = Path(path).resolve().as_uri() + (f"#{fragment}" if fragment else "")
        self.page.goto(url)
        self.page.wait_for_selector("html[data-ready]", state="attached")
        assert self.page.evaluate("window.vorneReplay.error") is None, self.page.evaluate(
            "window.vorneReplay.error"
        )
        self.url = url

    def shot(self, selector):
        from PIL import Image

        png = self.page.locator(selector).screenshot()
        return np.asarray(Image.open(io.BytesIO(png)).convert("RGB")).astype(int)

    def close(self):
        self.context.close()
        assert self.problems == [], self.problems
        assert self.requests == [self.url.split("#")[0]], self.requests
        assert self.dialogs == []


@pytest.fixture
def visit(browser):
    opened = []

    def open_page(path, fragment=""):
        opened.append(Visit(browser, path, fragment))
        return opened[-1]

    yield open_page
    for v in opened:
        v.close()


def rgb(colour):
    return np.array([int(colour[i : i + 2], 16) for i in (1, 3, 5)])


def near(pixel, colour, tolerance=40):
    return int(np.abs(np.asarray(pixel) - rgb(colour)).max()) <= tolerance


# What else the track view paints: asphalt, grass, kerbs, the nose bar, outlines.
SCENERY = ["#3b3f47", "#16241a", "#cfd3da", "#ffffff", "#000000"]


def nearest(pixel, colours):
    """The colour, of ``colours`` and the scenery, that ``pixel`` is closest to."""
    options = list(colours) + SCENERY
    return options[int(np.argmin([np.hypot.reduce(np.asarray(pixel) - rgb(c)) for c in options]))]


def expected_states(record):
    """Every agent's state at every step, from the record replayed natively (not the page's
    data)."""
    _, states, replayed = replay_states(record, samples=record.steps)
    assert replayed == record.trajectory_hash
    return states


def to_pixel(view, x, y):
    return (
        view["width"] / 2 + (x - view["cx"]) * view["scale"],
        view["height"] / 2 - (y - view["cy"]) * view["scale"],
    )


@pytest.fixture(scope="module")
def speedway(tmp_path_factory):
    """The example race: four cars, three laps of the largest bundled track."""
    race_file = load_race_file(ROOT / "examples" / "races" / "speedway_cup.toml")
    held = hold_race(race_file.rules, race_file.entrants)
    folder = tmp_path_factory.mktemp("speedway")
    size = write_page(
        race_scene(held.run, held.record, held.results, "record.zip"), folder / "replay.html"
    )
    return held, folder / "replay.html", size


OVAL = """
[race]
name = "Oval <em>sprint</em>"
track = "oval"
laps = 1
time_limit = 40.0
seed = 3
"""


@pytest.fixture(scope="module")
def oval(tmp_path_factory):
    folder = tmp_path_factory.mktemp("oval")
    (folder / "race.toml").write_text(textwrap.dedent(OVAL), encoding="utf-8")
    out = folder / "out"
    status = main(
        [
            "race",
            str(folder / "race.toml"),
            "--out",
            str(out),
            "--entrant",
            f"{MARKUP}=vorne:PurePursuit,speed=5.0",
            "--entrant",
            "steady=vorne:PurePursuit,speed=4.0,offset=0.4",
        ]
    )
    assert status == 0
    return out


def test_the_speedway_race_page_is_small_and_self_contained(speedway, visit):
    held, path, size = speedway
    assert len(held.record.agents) == 4 and held.results["race"]["laps"] == 3
    assert size == path.stat().st_size < 5_000_000
    page = visit(path)
    # Everything it needs is inside: the one request is the file itself (Visit.close checks).
    assert page.page.evaluate("window.vorneReplay.duration") == pytest.approx(
        held.record.steps * 0.01
    )
    assert page.page.evaluate("window.vorneReplay.loadMs") > 0


def test_cars_are_drawn_where_the_record_puts_them(speedway, visit):
    held, path, _ = speedway
    states = expected_states(held.record)
    fp = footprint_of(held.run.rules.car)
    page = visit(path)
    cars = page.page.evaluate("window.vorneReplay.cars")
    palette = [c["colour"] for c in cars]
    checked = 0
    for step in (2000, 7311, 15000):
        page.page.evaluate(f"window.vorneReplay.seek({step} * 0.01)")
        image = page.shot("#track")
        view = page.page.evaluate("window.vorneReplay.view()")
        here = states[step]
        for k, car in enumerate(cars):
            others = np.delete(here[:, [X, Y]], k, axis=0)
            if np.hypot(*(others - here[k, [X, Y]]).T).min() < 3.0:
                continue  # another car (or its name) could cover this one at this scale
            # A few pixels long at this scale: the middle one is mostly the car's colour.
            px, py = to_pixel(view, here[k, X], here[k, Y])
            pixel = image[round(py), round(px)]
            assert nearest(pixel, palette) == car["colour"] and near(pixel, car["colour"], 80), (
                step,
                car,
                pixel,
            )
            # Where it was three seconds before (beyond its trail) is scenery again.
            bx, by = to_pixel(view, states[step - 300][k, X], states[step - 300][k, Y])
            assert nearest(image[round(by), round(bx)], palette) in SCENERY
            checked += 1
    assert checked >= 8
    # Followed and zoomed in: the car sits in the middle, to scale, nose first.
    for k, step in ((0, 5000), (2, 12345)):
        page.page.evaluate(
            f"window.vorneReplay.setZoom(60); window.vorneReplay.follow({k}); "
            f"window.vorneReplay.seek({step} * 0.01)"
        )
        image = page.shot("#track")
        view = page.page.evaluate("window.vorneReplay.view()")
        x, y, yaw = states[step][k, [X, Y, YAW]]
        assert view["scale"] == 60
        assert to_pixel(view, x, y) == pytest.approx(
            (view["width"] / 2, view["height"] / 2), abs=0.05
        )
        ahead, left = np.array([np.cos(yaw), np.sin(yaw)]), np.array([-np.sin(yaw), np.cos(yaw)])

        def colour_at(offset):
            px, py = to_pixel(view, *(np.array([x, y]) + offset))
            return image[round(py), round(px)]

        nose, tail = fp.front - 0.06 * fp.length, fp.rear - 0.06 * fp.length
        assert near(colour_at(0 * ahead), cars[k]["colour"])
        assert near(colour_at(nose * ahead), "#ffffff")
        assert near(colour_at(-tail * ahead), cars[k]["colour"])
        for side in (1, -1):
            assert not near(colour_at(side * (fp.half_width + 0.06) * left), cars[k]["colour"], 60)


def test_names_with_markup_stay_text(oval, visit):
    page = visit(oval / "replay.html").page
    assert page.evaluate("window.__pwned") is None
    assert page.locator("img").count() == 0
    assert page.locator("#legend .name").first.text_content() == MARKUP
    assert page.title() == "Oval <em>sprint</em>"
    assert page.locator("#title").text_content() == "Oval <em>sprint</em>"
    assert page.locator("h1 em").count() == 0


def test_a_verify_report_marks_where_the_runs_part(oval, tmp_path, visit, capsys):
    with (
        zipfile.ZipFile(oval / "record.zip") as old,
        zipfile.ZipFile(tmp_path / "edited.zip", "w") as new,
    ):
        for name in old.namelist():
            data = old.read(name)
            if name == "inputs.npy":
                inputs = np.load(io.BytesIO(data))
                inputs[150, 1, 0] = -0.3
                out = io.BytesIO()
                np.save(out, inputs)
                data = out.getvalue()
            new.writestr(name, data)
    status = main(
        ["replay", str(tmp_path / "edited.zip"), "--html", str(tmp_path / "page.html"), "--verify"]
    )
    assert status == 1
    assert "DIFFERENT" in capsys.readouterr().out
    page = visit(tmp_path / "page.html")
    banner = page.page.locator("#banner")
    assert banner.get_attribute("class") == "bad"
    assert "parts from the record at step 150 (t = 1.510 s) for steady" in banner.text_content()
    image = page.shot("#timeline")
    width = image.shape[1]
    duration = page.page.evaluate("window.vorneReplay.duration")
    column = round(6 + (width - 12) * 1.51 / duration)
    magenta = [near(image[y, column], "#ff2dd4") for y in range(image.shape[0])]
    assert sum(magenta) > 0.8 * image.shape[0]
    # Nowhere else on the timeline.
    assert not any(near(image[y, column + 12], "#ff2dd4") for y in range(image.shape[0]))


def test_any_run_record_gets_a_page(tmp_path, visit):
    config = vorne.SimulationConfig()
    sim = vorne.Simulation(config)
    for k, tier in enumerate((vorne.Tier.L0_Kinematic, vorne.Tier.L1_Bicycle)):
        spec = vorne.AgentSpec()
        spec.name = f"car {k}"
        spec.tier = tier
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(0.0, 10.0 * k, 0.0)
        spec.initial_state = state
        spec.policy = lambda s, t, rng, k=k: vorne.DriveInput(
            0.15 * (1 - 2 * k), vorne.hold_speed(s, 3.0)
        )
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(900)
    vorne.save_record(sim, tmp_path / "run.zip")
    assert main(["replay", str(tmp_path / "run.zip"), "--html", str(tmp_path / "run.html")]) == 0
    page = visit(tmp_path / "run.html")
    record = vorne.load_record(tmp_path / "run.zip")
    states = expected_states(record)
    cars = page.page.evaluate("window.vorneReplay.cars")
    dt = record.config.dt
    for step in (300, 899):
        page.page.evaluate(f"window.vorneReplay.seek({step} * {dt!r})")
        image = page.shot("#track")
        view = page.page.evaluate("window.vorneReplay.view()")
        for k, car in enumerate(cars):
            px, py = to_pixel(view, states[step][k, X], states[step][k, Y])
            pixel = image[round(py), round(px)]
            assert nearest(pixel, [c["colour"] for c in cars]) == car["colour"], (step, car, pixel)
            assert near(pixel, car["colour"], 80), (
                step,
                car,
                pixel,
            )  # the car, not its fainter trail


def test_playback_and_scrubbing(oval, visit):
    page = visit(oval / "replay.html", "t=2&follow=1&zoom=50").page
    replay = "window.vorneReplay"
    assert page.evaluate(f"{replay}.time()") == 2
    assert page.evaluate(f"{replay}.view().scale") == 50
    assert page.locator("#follow").input_value() == "1"
    page.select_option("#speed", "4")
    page.click("#play")
    page.wait_for_timeout(600)
    page.click("#play")
    assert page.locator("#play").text_content() == "Play"
    assert page.evaluate(f"{replay}.time()") > 3.0  # at least a simulated second in 0.6 s at 4x
    box = page.locator("#timeline").bounding_box()
    page.mouse.click(box["x"] + 6 + (box["width"] - 12) * 0.5, box["y"] + box["height"] / 2)
    duration = page.evaluate(f"{replay}.duration")
    assert page.evaluate(f"{replay}.time()") == pytest.approx(duration / 2, rel=0.01)
    page.select_option("#follow", "-1")
    assert page.evaluate(f"{replay}.view().scale") < 40


def test_a_maps_walls_are_drawn_pillar_included(tmp_path, visit):
    import warnings

    from map_samples import PILLAR, circuit_map
    from vorne.race.track_mending import EdgeFoldWarning

    map_path = circuit_map(tmp_path)
    (tmp_path / "race.toml").write_text(
        f'[race]\nname = "map"\ntrack = "{map_path.name}"\nlaps = 1\ntime_limit = 3.0\nseed = 1\n',
        encoding="utf-8",
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EdgeFoldWarning)
        status = main(
            [
                "race",
                str(tmp_path / "race.toml"),
                "--out",
                str(tmp_path / "out"),
                "--entrant",
                "one=vorne:PurePursuit,speed=2.0",
            ]
        )
    assert status == 0
    page = visit(tmp_path / "out" / "replay.html")
    image = page.shot("#track")
    view = page.page.evaluate("window.vorneReplay.view()")
    (tmp_path / "map_page.png").write_bytes(page.page.locator("#track").screenshot())

    def colour(x, y):
        px, py = to_pixel(view, x, y)
        return nearest(image[round(py), round(px)], [])

    (px, py), radius = PILLAR
    # The pillar and the infield are walls (grass), the gaps either side of the pillar and the
    # corridor asphalt; the widths' edges would have paved the pillar and left its outer gap out.
    assert colour(px, py) == "#16241a" and colour(6.0, 4.0) == "#16241a"
    assert colour(px, py + radius + 0.25) == "#3b3f47" and colour(px, 0.67) == "#3b3f47"
    assert colour(1.0, 4.0) == "#3b3f47"
