"""A race as a Rerun recording: written whole, readable back, every car and channel on one
timeline."""

import textwrap
from collections import Counter

import pytest

rerun = pytest.importorskip("rerun", reason="the rerun extra (rerun-sdk) is not installed")
from rerun.chunk import RrdReader  # noqa: E402

from vorne.cli import main  # noqa: E402

RACE = """
[race]
name = "Rerun sprint"
track = "oval"
laps = 1
time_limit = 30.0

[[entrant]]
name = "a/b <c>"
controller = "vorne:PurePursuit"
options = { speed = 5.0 }

[[entrant]]
name = "d"
controller = "vorne:PurePursuit"
options = { speed = 4.5, offset = 0.4 }
"""


def test_race_and_replay_write_recordings_with_every_car(tmp_path):
    (tmp_path / "race.toml").write_text(textwrap.dedent(RACE), encoding="utf-8")
    out = tmp_path / "out"
    assert main(["race", str(tmp_path / "race.toml"), "--out", str(out), "--rrd"]) == 0
    assert main(["replay", str(out / "record.zip"), "--rrd", str(tmp_path / "again.rrd")]) == 0
    for path in (out / "race.rrd", tmp_path / "again.rrd"):
        rows = Counter()
        timelines = set()
        for chunk in RrdReader(path).stream():
            rows[str(chunk.entity_path)] += chunk.num_rows
            if not chunk.is_static:
                timelines.update(chunk.timeline_names)
        # Every step of the race (2202 steps: 2203 states) plus each entity's static style row.
        for k in (0, 1):
            for entity in ("world/cars", "plots/speed", "plots/lateral_acceleration"):
                assert rows[f"/{entity}/{k}"] == 2203 + 1, entity
        assert rows["/world/track"] == 1
        assert timelines == {"time"}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["again.rrd", "out", "race.toml"]
