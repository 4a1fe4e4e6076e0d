"""A four-car race on a bundled track, drawn headless into an animated GIF.

Four L1 cars start from a grid behind the line, each following its own line
(pure pursuit) at its own speed; the race times their laps and watches for
contacts and cars off the track. Prints the standings and writes
``OUT/race.gif`` (and its last frame as ``OUT/race_last_frame.png``).

    python3 examples/race_animation.py [OUT] [--track hairpins] [--seconds 20] [--fps 20]
"""

from __future__ import annotations

import argparse
from pathlib import Path

from PIL import Image

import vorne
from vorne.race import PurePursuit, Race
from vorne.envs.render import Renderer

# (name, target speed [m/s], line offset to the left of the centreline [m])
DRIVERS = [("red", 5.2, 0.0), ("blue", 5.0, 0.35), ("orange", 4.8, -0.35), ("violet", 4.6, 0.15)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="out")
    parser.add_argument(
        "--track", default="hairpins", help=f"one of {vorne.bundled_tracks()} or a file"
    )
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--fps", type=int, default=20)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    race = Race(args.track, dt=0.01, start="grid", trail=150)
    for name, speed, offset in DRIVERS:
        race.add_agent(
            name, tier="L1_Bicycle", controller=PurePursuit(race.track, speed, offset=offset)
        )
    race.reset(seed=args.seed)

    renderer = Renderer(race.track, (560, 420))
    steps_per_frame = max(1, round(1.0 / (args.fps * race.dt)))
    frames = []
    total_steps = int(round(args.seconds / race.dt))
    for step in range(0, total_steps, steps_per_frame):
        race.step(steps=min(steps_per_frame, total_steps - step))
        leader = max(race.standings(), key=lambda s: s.progress)
        frames.append(
            renderer.draw(
                race.car_arrays()["corners"],
                race.trails,
                caption=f"{race.track.name}  t {race.time:5.2f} s  leader {leader.name}",
            )
        )

    images = [Image.fromarray(frame) for frame in frames]
    images[0].save(
        out / "race.gif",
        save_all=True,
        append_images=images[1:],
        duration=int(1000 / args.fps),
        loop=0,
        optimize=False,
    )
    images[-1].save(out / "race_last_frame.png")

    print(
        f"track {race.track.name}: {race.track.length:.1f} m, {race.time:.2f} s raced, "
        f"{len(frames)} frames"
    )
    print(f"{'car':<8} {'laps':>4} {'progress':>9} {'best lap':>9}  flags")
    for s in sorted(race.standings(), key=lambda s: -s.progress):
        best = f"{s.best_lap:8.3f}s" if s.best_lap is not None else "        -"
        flags = " ".join(f for f, on in (("off-track", s.off_track), ("contact", s.contact)) if on)
        print(f"{s.name:<8} {s.laps:>4} {s.progress:8.1f}m {best}  {flags}")
    print(f"trajectory hash: {race.simulation.trajectory_hash()}")
    print(f"wrote {out / 'race.gif'}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
