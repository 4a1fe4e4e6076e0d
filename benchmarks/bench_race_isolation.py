"""What running race entrants in processes of their own costs: per step, against the physics,
and at the start.

Per step, for 1 and 4 cars (``--cars``) of the example race's car and track,
``--steps`` steps each way, interleaved over ``--repeats`` rounds (medians):

- physics: the race stepped with fixed commands, no controller at all;
- in process: each car driven by a trusted entrant (the steady policy below,
  imported here) through the race's driver, as ``--trusted-entrants`` does;
- isolated: the same policy in a process per car, asked ahead each step as
  ``hold_race`` does.

"exchange" is isolated minus in process: what the pipes, the processes and
the deadline bookkeeping add per step, and "exchange / physics" that over the
physics' own time. "ping" is the floor under it: one process echoing a
step-sized message over a pipe pair, per round trip. Start: the wall time from nothing to N
entrants set up
(processes started side by side), beside one bare interpreter start and one
``import vorne``. Whole race: ``hold_race`` of the example race (``--laps``)
trusted and isolated.

    taskset -c 0,1 python3 benchmarks/bench_race_isolation.py [--steps 2000] [--repeats 5]
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import select
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Dict, List

import vorne
from vorne.event import Isolation, hold_race, load_race_file, parse_entrant
from vorne.event.drivers import Driver, PolicyDriver, StepClock
from vorne.event.entrant_process import start_entrants
from vorne.event.entrants import load_policy
from vorne.event.isolation import entrant_search_path
from vorne.event.rules import RaceRules
from vorne.event.runner import build_race

ROOT = Path(__file__).resolve().parents[1]

ENTRANT = "def steady(state, time, rng):\n    return (0.02, 0.5)\n"


def stepped(rules: RaceRules, drivers: List[Driver], clock: StepClock, steps: int) -> float:
    """Seconds for ``steps`` steps of a race with these drivers, asked ahead as the runner asks."""
    race = build_race(rules, [f"car{k}" for k in range(len(drivers))], drivers)
    ahead = [k for k, d in enumerate(drivers) if d.asks_ahead]
    begin = time.perf_counter()
    for step in range(steps):
        clock.step = step
        for k in ahead:
            drivers[k].prepare(race.state(k), race.time, race.stream_seed(k))
        race.step()
    elapsed = time.perf_counter() - begin
    parked = [k for k, d in enumerate(drivers) if d.stopped is not None]
    assert not parked, f"cars {parked} stopped: {[drivers[k].stopped for k in parked]}"
    return elapsed


def physics(rules: RaceRules, cars: int, steps: int) -> float:
    race = vorne.race.Race(
        rules.track,
        dt=rules.dt,
        integrator=rules.integrator,
        seed=rules.seed,
        contacts=True,
        start="grid",
        start_speed=rules.start_speed,
        grid_spacing=rules.grid_spacing,
        grid_lateral=rules.grid_lateral,
    )
    for k in range(cars):
        race.add_agent(f"car{k}", tier=rules.tier, car=rules.car)
    race.reset(seed=rules.seed)
    race.commands[:] = (0.02, 0.5)
    begin = time.perf_counter()
    for _ in range(steps):
        race.step()
    return time.perf_counter() - begin


ECHO = """
import os, sys
r, w = int(sys.argv[1]), int(sys.argv[2])
while True:
    data = os.read(r, 65536)
    if not data:
        break
    os.write(w, data[:21])
"""


def ping(rounds: int) -> float:
    """Seconds per round trip of a step-sized question and a command-sized answer."""
    to_child, ours_w = os.pipe()
    ours_r, from_child = os.pipe()
    child = subprocess.Popen(
        [sys.executable, "-c", ECHO, str(to_child), str(from_child)],
        pass_fds=(to_child, from_child),
    )
    os.close(to_child)
    os.close(from_child)
    question = bytes(4 + 1 + 24 + 28 * 8)
    begin = time.perf_counter()
    for _ in range(rounds):
        os.write(ours_w, question)
        select.select([ours_r], [], [], 5.0)
        os.read(ours_r, 65536)
    elapsed = time.perf_counter() - begin
    os.close(ours_w)
    os.close(ours_r)
    child.wait()
    return elapsed / rounds


def wall(command: List[str]) -> float:
    begin = time.perf_counter()
    subprocess.run(command, check=True, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    return time.perf_counter() - begin


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--race", default=str(ROOT / "examples" / "races" / "speedway_cup.toml"))
    parser.add_argument("--cars", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--laps", type=int, default=1)
    args = parser.parse_args()

    race_file = load_race_file(args.race)
    rules = dataclasses.replace(
        race_file.rules, format="time_trial"
    )  # cars pass through each other
    folder = tempfile.mkdtemp()
    Path(folder, "bench_entrant.py").write_text(ENTRANT, encoding="utf-8")
    search = entrant_search_path(folder)
    sys.path.insert(0, folder)
    isolation = Isolation()
    plain = rules.to_dict()

    print(
        f"vorne {vorne.__version__}: {rules.track.name}, tier {rules.tier.name}, {args.steps} "
        f"steps, median of {args.repeats}"
    )
    print(
        f"{'cars':>4} {'physics':>9} {'in proc':>9} {'isolated':>9} {'exchange':>9} "
        f"{'exch/phys':>9}   [us per step]"
    )
    for cars in args.cars:
        specs = [parse_entrant(f"car{k}=bench_entrant:steady") for k in range(cars)]
        times: Dict[str, List[float]] = {"physics": [], "in process": [], "isolated": []}
        for _ in range(args.repeats):
            times["physics"].append(physics(rules, cars, args.steps))
            clock = StepClock()
            local: List[Driver] = [
                PolicyDriver(rules.car, clock, load_policy(s, rules.track, rules.car, rules.dt))
                for s in specs
            ]
            times["in process"].append(stepped(rules, local, clock, args.steps))
            clock = StepClock()
            remote = start_entrants(specs, plain, search, isolation, clock, rules.car)
            try:
                times["isolated"].append(stepped(rules, list(remote), clock, args.steps))
            finally:
                for driver in remote:
                    driver.process.close()
        per = {name: statistics.median(t) / args.steps * 1e6 for name, t in times.items()}
        exchange = per["isolated"] - per["in process"]
        print(
            f"{cars:>4} {per['physics']:9.1f} {per['in process']:9.1f} {per['isolated']:9.1f} "
            f"{exchange:9.1f} {exchange / per['physics']:9.2f}"
        )

    floor = statistics.median(ping(args.steps) for _ in range(args.repeats))
    print(f"ping (pipe round trip to an echoing process): {floor * 1e6:.1f} us")

    print(f"\nstart (wall, median of {args.repeats})")
    bare = statistics.median(
        wall([sys.executable, "-s", "-c", "pass"]) for _ in range(args.repeats)
    )
    imported = statistics.median(
        wall([sys.executable, "-s", "-c", "import vorne"]) for _ in range(args.repeats)
    )
    print(f"  python -c pass        {bare * 1e3:7.0f} ms")
    print(f"  python -c import vorne {imported * 1e3:6.0f} ms")
    for cars in args.cars:
        specs = [parse_entrant(f"car{k}=bench_entrant:steady") for k in range(cars)]
        spent = []
        for _ in range(args.repeats):
            begin = time.perf_counter()
            drivers = start_entrants(specs, plain, search, isolation, StepClock(), rules.car)
            spent.append(time.perf_counter() - begin)
            assert all(d.stopped is None for d in drivers), [d.stopped for d in drivers]
            for d in drivers:
                d.process.close()
        print(f"  {cars} entrant(s) set up     {statistics.median(spent) * 1e3:5.0f} ms")

    whole = dataclasses.replace(race_file.rules, laps=args.laps)
    ways: Dict[str, Callable[[], object]] = {
        "trusted": lambda: hold_race(whole, race_file.entrants, isolation=Isolation(trusted=True)),
        "isolated": lambda: hold_race(whole, race_file.entrants),
    }
    spent_by: Dict[str, List[float]] = {name: [] for name in ways}
    for _ in range(max(1, args.repeats // 2)):
        for name, fn in ways.items():
            begin = time.perf_counter()
            fn()
            spent_by[name].append(time.perf_counter() - begin)
    trusted = statistics.median(spent_by["trusted"])
    isolated = statistics.median(spent_by["isolated"])
    print(
        f"\nwhole race ({whole.name}, {args.laps} lap(s), {len(race_file.entrants)} pure-pursuit "
        f"entrants): trusted {trusted:.2f} s, isolated {isolated:.2f} s, isolated / trusted "
        f"{isolated / trusted:.2f}"
    )
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
