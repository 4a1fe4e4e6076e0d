"""How fast a run record becomes MCAP: seconds of race written per second.

Holds a race on the oval (``--cars`` pure-pursuit cars, 100 Hz, ``--seconds``
of racing: more laps than fit, so it runs to the time limit) and times
``vorne.ros.export_mcap`` of its record, median of ``--repeat`` runs: once
with the race judged already (the replay, the scan and the writing alone, as
``replay --html --mcap`` does it) and once judging it again too (``replay
--mcap`` alone).

    python benchmarks/bench_mcap.py [--seconds 30] [--cars 2] [--repeat 3]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List

import vorne
from vorne.event import hold_race, load_race_file
from vorne.ros import export_mcap

RACE = """
[race]
name = "Throughput"
track = "oval"
laps = 100
time_limit = {seconds}
seed = 3
"""
ENTRANT = """
[[entrant]]
name = "car {k}"
controller = "vorne:PurePursuit"
options = {{ speed = {speed}, offset = {offset} }}
"""


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=30.0, help="length of the race [s]")
    parser.add_argument("--cars", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        text = RACE.format(seconds=args.seconds) + "".join(
            ENTRANT.format(k=k, speed=5.0 - 0.2 * k, offset=0.3 * (k % 3 - 1))
            for k in range(args.cars)
        )
        (folder / "race.toml").write_text(text, encoding="utf-8")
        race_file = load_race_file(folder / "race.toml")
        held = hold_race(race_file.rules, race_file.entrants)
        held.record.save(folder / "record.zip")
        raced = held.record.steps * race_file.rules.dt
        ways: Dict[str, Dict[str, Any]] = {"judged already": {"run": held.run}, "judged again": {}}
        print(
            f"vorne {vorne.__version__}: {args.cars} cars, {held.record.steps} steps ({raced:g} s "
            f"of race); median of {args.repeat}"
        )
        for way, options in ways.items():
            times: List[float] = []
            for _ in range(args.repeat):
                started = time.perf_counter()
                written = export_mcap(held.record, folder / "race.mcap", **options)
                times.append(time.perf_counter() - started)
            median = statistics.median(times)
            messages = sum(written.messages.values())
            print(
                f"{way:<15} {median:6.2f} s: {raced / median:6.1f} s of race/s, "
                f"{messages / median:8,.0f} messages/s, {written.size / 1e6:.2f} MB "
                f"({written.size / raced / 1e3:.0f} kB per s of race)"
            )


if __name__ == "__main__":
    main()
