"""What holding, checking and showing a race costs, against stepping the same race bare.

The example race (examples/races/speedway_cup.toml, one lap by default) is run
four ways, interleaved over ``--repeats`` rounds, and the median of each is
compared with the first:

- bare: a ``vorne.Race`` with the same controllers, stepped as many steps;
- held: ``hold_race`` (guarded drivers, the steward every step, the page's
  frames, the run record with its per-step hashes);
- checked: ``verify_results`` on the written folder (verify the record,
  replay it through the race and the steward, compare the results);
- page: the replay page of the held race, written.

    taskset -c 0,1 python3 benchmarks/bench_race_events.py [--laps 1] [--repeats 3]
"""

from __future__ import annotations

import argparse
import dataclasses
import statistics
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List

import vorne
from vorne.event import hold_race, load_race_file, verify_results
from vorne.event.entrants import load_policy
from vorne.event.replay_page import race_scene, write_page
from vorne.event.results import results_text
from vorne.event.runner import build_race

ROOT = Path(__file__).resolve().parents[1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--race", default=str(ROOT / "examples" / "races" / "speedway_cup.toml"))
    parser.add_argument("--laps", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    race_file = load_race_file(args.race)
    rules = dataclasses.replace(race_file.rules, laps=args.laps)
    entrants = race_file.entrants
    held = hold_race(rules, entrants)
    steps = held.record.steps
    folder = Path(tempfile.mkdtemp())
    held.record.save(folder / "record.zip")
    (folder / "results.json").write_text(results_text(held.results), encoding="utf-8")

    def bare() -> None:
        policies = [load_policy(e, rules.track, rules.car, rules.dt) for e in entrants]
        race = build_race(rules, [e.name for e in entrants], policies)  # type: ignore[arg-type]
        race.step(steps=steps)

    def hold() -> None:
        hold_race(rules, entrants)

    def check() -> None:
        assert verify_results(folder).status == 0

    def page() -> None:
        write_page(
            race_scene(held.run, held.record, held.results, "record.zip"), folder / "replay.html"
        )

    ways: Dict[str, Callable[[], None]] = {
        "bare": bare,
        "held": hold,
        "checked": check,
        "page": page,
    }
    times: Dict[str, List[float]] = {name: [] for name in ways}
    for _ in range(args.repeats):
        for name, fn in ways.items():
            begin = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - begin)
    base = statistics.median(times["bare"])
    print(
        f"vorne {vorne.__version__}: {rules.name}, {rules.laps} lap(s) of {rules.track.name}, "
        f"{len(entrants)} cars, {steps} steps; median of {args.repeats}"
    )
    print(f"{'':<8} {'seconds':>8} {'steps/s':>9} {'vs bare':>8}")
    for name in ways:
        t = statistics.median(times[name])
        print(f"{name:<8} {t:8.3f} {steps / t:9.0f} {t / base:8.2f}")
    print(f"page size {(folder / 'replay.html').stat().st_size / 1e6:.2f} MB")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
