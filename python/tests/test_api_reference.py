"""The API reference builds from the docstrings without a warning, and shows what users
otherwise read the source for: each record's attributes with their descriptions."""

import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_reference_builds_cleanly_and_describes_the_records(tmp_path):
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "api_docs.py"), "--strict", str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    race = (tmp_path / "vorne.race.html").read_text(encoding="utf-8")
    control = (tmp_path / "vorne.control.html").read_text(encoding="utf-8")
    text = {
        page: re.sub(r"<[^>]+>", "", html) for page, html in (("race", race), ("control", control))
    }
    # Attributes with their `#:` descriptions, and properties with their docstrings.
    for page, name, described in [
        ("race", "CarStanding.laps", "laps completed"),
        ("race", "CarStanding.progress", "distance along the track since the start"),
        ("race", "Track.length", ""),
        ("control", "Raceline.vx", "speed [m/s]"),
        ("control", "Raceline.lap_time", "Time around the loop"),
    ]:
        html = race if page == "race" else control
        assert f'id="vorne.{page}.{name}"' in html, name
        assert described in text[page], (name, described)
    # A re-exported name is described once, on its own module's page.
    package = (tmp_path / "vorne.html").read_text(encoding="utf-8")
    assert (
        'id="vorne.Track"' not in package and 'href="vorne.race.html#vorne.race.Track"' in package
    )
