"""Learn to lap the oval: PPO (Stable-Baselines3) on vorne/Race-v0's vector environment.

Trains a policy on ``--envs`` cars of the vector entry point with the default
observation (Frenet pose, velocities, a 32-beam scan) and actions, evaluates
it every ``--eval-every`` steps on a standing start from the line, and at the
end races it against pure pursuit, saves its race as a run record and checks
that record with ``vorne verify``. Writes into ``OUT``:

- ``ppo_oval.zip``: the policy of the best evaluation (``stable_baselines3.PPO.load``),
  ``ppo_last.zip`` the last one;
- ``learning_curve.png``: episode progress and evaluation lap times against
  environment steps and wall time, the first clean lap marked;
- ``ppo_race.zip``: the trained policy's race, a run record;
- ``summary.json``: the numbers the docs quote.

    python3 examples/train_ppo.py [OUT] [--timesteps 1500000] [--envs 8] [--smoke]

``--smoke`` trains a few hundred steps and races for two seconds: a check
that the loop runs, not a training. Needs the ``rl`` extra (Stable-Baselines3
and PyTorch; CPU-only PyTorch is enough) and matplotlib.
"""

from __future__ import annotations

import argparse
import json
import math
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

import gymnasium as gym
import numpy as np
import torch
from stable_baselines3 import PPO
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import VecEnv

import vorne
from vorne.race import PurePursuit, Race
from vorne.race.pettingzoo_env import RaceParallelEnv
from vorne.race.vector_env import RaceVectorEnv

TRACK = "oval"


class BoundsScaled:
    """Observations scaled by their space's bounds into [-1, 1]: fixed, so a saved policy needs
    no statistics besides itself."""

    def __init__(self, space: gym.spaces.Box) -> None:
        self.mid = (space.high + space.low) / 2.0
        self.half = (space.high - space.low) / 2.0

    def __call__(self, obs: np.ndarray) -> np.ndarray:
        return ((obs - self.mid) / self.half).astype(np.float32)


class RaceVecEnv(VecEnv):  # type: ignore[misc]
    """vorne's vector environment as a Stable-Baselines3 ``VecEnv``: an environment that ends
    starts its next episode at once, its last observation in ``terminal_observation``."""

    def __init__(self, env: RaceVectorEnv) -> None:
        self.env = env
        self.scale = BoundsScaled(env.single_observation_space)
        low = -np.ones(env.single_observation_space.shape, dtype=np.float32)
        space = gym.spaces.Box(low, -low, dtype=np.float32)
        super().__init__(env.num_envs, space, env.single_action_space)
        self._actions = np.zeros((env.num_envs, 2))
        self._returns = np.zeros(env.num_envs)
        self._lengths = np.zeros(env.num_envs, dtype=np.int64)

    def reset(self) -> np.ndarray:
        obs, _ = self.env.reset(seed=self._seeds[0] if self._seeds and self._seeds[0] is not None else None)
        self._seeds = []
        return self.scale(obs)

    def step_async(self, actions: np.ndarray) -> None:
        self._actions = np.asarray(actions, dtype=np.float64)

    def step_wait(self) -> Any:
        obs, reward, terminated, truncated, info = self.env.step(self._actions)
        self._returns += reward
        self._lengths += 1
        done = terminated | truncated
        infos: List[Dict[str, Any]] = [{} for _ in range(self.num_envs)]
        scaled = self.scale(obs)
        if done.any():
            for k in np.flatnonzero(done).tolist():
                infos[k] = {"terminal_observation": scaled[k], "TimeLimit.truncated": bool(truncated[k]),
                            "episode": {"r": float(self._returns[k]), "l": int(self._lengths[k]),
                                        "laps": int(info["laps"][k]), "lap_time": float(info["lap_time"][k])}}
            fresh, _ = self.env.reset(options={"reset_mask": done})
            scaled[done] = self.scale(fresh)[done]
            self._returns[done] = 0.0
            self._lengths[done] = 0
        return scaled, reward.astype(np.float32), done, infos

    def close(self) -> None:
        self.env.close()

    def get_attr(self, attr_name: str, indices: Any = None) -> List[Any]:
        return [getattr(self.env, attr_name)] * self.num_envs

    def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
        setattr(self.env, attr_name, value)

    def env_method(self, method_name: str, *args: Any, indices: Any = None, **kwargs: Any) -> List[Any]:
        return [getattr(self.env, method_name)(*args, **kwargs)]

    def env_is_wrapped(self, wrapper_class: Any, indices: Any = None) -> List[bool]:
        return [False] * self.num_envs


class Progress(BaseCallback):  # type: ignore[misc]
    """Keeps the learning curve: episodes as they end, evaluations every ``every`` steps; saves
    the policy of the best evaluation so far (clean, most laps, quickest first lap) to ``best``."""

    def __init__(self, every: int, evaluate: Any, best: Path) -> None:
        super().__init__()
        self.every = every
        self.evaluate = evaluate
        self.best = best
        self.best_score: Any = None
        self.best_steps = 0
        self.started = time.perf_counter()
        self.episodes: List[Dict[str, float]] = []
        self.evaluations: List[Dict[str, Any]] = []
        self.first_clean_lap: Optional[Dict[str, float]] = None
        self._next = every

    def _on_step(self) -> bool:
        wall = time.perf_counter() - self.started
        for info in self.locals["infos"]:
            episode = info.get("episode")
            if episode is not None:
                self.episodes.append({"steps": self.num_timesteps, "wall": wall, **episode})
                if episode["laps"] >= 1 and self.first_clean_lap is None:
                    self.first_clean_lap = {"steps": self.num_timesteps, "wall": wall}
        if self.num_timesteps >= self._next:
            self._next += self.every
            result = self.evaluate(self.model)
            self.evaluations.append({"steps": self.num_timesteps, "wall": wall, **result})
            score = (not result["off_track"], result["laps"], -(result["lap_times"] or [math.inf])[0])
            if self.best_score is None or score > self.best_score:
                self.best_score, self.best_steps = score, self.num_timesteps
                self.model.save(self.best)
            print(f"{self.num_timesteps:>9} steps {wall:7.0f} s: {result}", flush=True)
        return True


def drive_policy(model: PPO, seconds: float, seed: int = 0) -> RaceParallelEnv:
    """The policy alone on the track from a standing start on the line, driven deterministically
    for ``seconds`` or until it leaves the track; returns the environment, whose race holds the run."""
    env = RaceParallelEnv(track=TRACK, cars=1, start="grid", neighbours=0, contacts=False,
                          time_limit=seconds)
    scale = BoundsScaled(env.observation_space("car_0"))  # type: ignore[arg-type]
    obs, _ = env.reset(seed=seed)
    while env.agents:
        action, _ = model.predict(scale(obs["car_0"]), deterministic=True)
        obs, *_ = env.step({"car_0": np.asarray(action, dtype=np.float64)})
    return env


def evaluate(model: PPO, seconds: float = 30.0) -> Dict[str, Any]:
    race = drive_policy(model, seconds).race
    standing = race.standings()[0]
    return {"laps": standing.laps, "lap_times": [round(t, 3) for t in standing.lap_times],
            "off_track": standing.off_track, "progress": round(standing.progress, 1)}


def pure_pursuit_laps(speeds: List[float], seconds: float) -> Dict[str, Any]:
    """The fastest speed at which pure pursuit laps cleanly, and its lap times."""
    best: Dict[str, Any] = {}
    for speed in speeds:
        race = Race(TRACK, start="grid")
        race.add_agent("pp", controller=PurePursuit(race.track, speed))
        race.reset(seed=0)
        race.step(steps=int(round(seconds / race.dt)))
        standing = race.standings()[0]
        clean = not standing.off_track and standing.laps >= 2
        if clean and (not best or standing.lap_times[0] < best["lap_times"][0]):
            best = {"speed": speed, "lap_times": [round(t, 3) for t in standing.lap_times]}
    return best


def plot(progress: Progress, path: Path, pp_laps: List[float]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7), sharex=True)
    if progress.episodes:
        steps = np.array([e["steps"] for e in progress.episodes])
        dist = np.array([e["r"] for e in progress.episodes])
        window = max(1, len(dist) // 40)
        smooth = np.convolve(dist, np.ones(window) / window, mode="valid")
        top.plot(steps, dist, ".", color="0.75", markersize=2, label="episodes")
        top.plot(steps[window - 1:], smooth, color="C0", label=f"mean of {window}")
    top.set_ylabel("episode progress [m]")
    top.set_title(f"PPO on vorne/Race-v0 ({TRACK})")
    if progress.first_clean_lap is not None:
        first = progress.first_clean_lap
        for ax in (top, bottom):
            ax.axvline(first["steps"], color="C2", linestyle="--")
        top.text(first["steps"], top.get_ylim()[1] * 0.95, f" first clean lap\n {first['wall'] / 60:.1f} min",
                 color="C2", va="top")
    if progress.episodes:
        top.legend(loc="lower right")
    evals = [e for e in progress.evaluations if e["lap_times"]]
    if evals:
        bottom.plot([e["steps"] for e in evals], [e["lap_times"][0] for e in evals], "o-", color="C1",
                    label="PPO, first lap from a standing start")
        flying = [e for e in evals if len(e["lap_times"]) > 1]
        bottom.plot([e["steps"] for e in flying], [min(e["lap_times"][1:]) for e in flying], "s--", color="C4",
                    label="PPO, best flying lap")
        crashed = [e for e in evals if e["off_track"]]
        if crashed:
            bottom.plot([e["steps"] for e in crashed], [e["lap_times"][0] for e in crashed], "x", color="k",
                        markersize=9, label="left the track later in the 30 s")
    if pp_laps:
        bottom.axhline(pp_laps[0], color="C3", linestyle=":", label="pure pursuit, first lap (best clean speed)")
        if len(pp_laps) > 1:
            bottom.axhline(min(pp_laps[1:]), color="C3", linestyle="-.", label="pure pursuit, best flying lap")
    bottom.set_ylabel("lap time [s]")
    bottom.set_xlabel("environment steps")
    if evals or pp_laps:
        bottom.legend(loc="upper right", fontsize="small")
    walls = [(0, 0.0)] + [(e["steps"], e["wall"]) for e in progress.evaluations]
    if len(walls) > 1:
        steps_at, wall_at = np.array(walls, dtype=float).T
        minutes = top.secondary_xaxis("top", functions=(lambda x: np.interp(x, steps_at, wall_at) / 60.0,
                                                        lambda m: np.interp(m * 60.0, wall_at, steps_at)))
        minutes.set_xlabel("wall time [min], two cores")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", default="out/ppo")
    parser.add_argument("--timesteps", type=int, default=1_500_000)
    parser.add_argument("--envs", type=int, default=8)
    parser.add_argument("--eval-every", type=int, default=50_000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--smoke", action="store_true", help="a few hundred steps: check that the loop runs")
    args = parser.parse_args()
    if args.smoke:
        args.timesteps, args.envs, args.eval_every = 256, 2, 128

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    # Small networks: one thread does their sums as fast as two, and a second would only
    # contend with the environment (and anything else) for the two cores.
    torch.set_num_threads(1)
    venv = RaceVecEnv(RaceVectorEnv(args.envs, track=TRACK))
    venv.seed(args.seed)
    n_steps = 64 if args.smoke else 256
    model = PPO("MlpPolicy", venv, n_steps=n_steps, batch_size=min(512, n_steps * args.envs), n_epochs=10,
                learning_rate=3e-4, gamma=0.99, gae_lambda=0.95, clip_range=0.2,
                policy_kwargs={"net_arch": [128, 128], "log_std_init": -0.5}, seed=args.seed, verbose=0)
    race_seconds = 2.0 if args.smoke else 30.0
    progress = Progress(args.eval_every, lambda m: evaluate(m, race_seconds), out / "ppo_oval.zip")
    started = time.perf_counter()
    model.learn(total_timesteps=args.timesteps, callback=progress)
    wall = time.perf_counter() - started
    model.save(out / "ppo_last.zip")
    # The race and the saved policy are the best evaluation's.
    best = out / "ppo_oval.zip"
    if progress.best_score is None:
        model.save(best)
    model = PPO.load(best)
    final = drive_policy(model, race_seconds)
    standing = final.race.standings()[0]
    record = out / "ppo_race.zip"
    vorne.save_record(final.race.simulation, record)
    verified = subprocess.run([sys.executable, "-m", "vorne", "verify", str(record)],
                              capture_output=True, text=True)
    pp = pure_pursuit_laps([4.0] if args.smoke else [4.0 + 0.5 * k for k in range(17)], race_seconds)
    summary = {
        "timesteps": args.timesteps, "envs": args.envs, "wall_seconds": round(wall, 1),
        "first_clean_lap": progress.first_clean_lap, "policy_from_step": progress.best_steps,
        "ppo": {"laps": standing.laps, "lap_times": [round(t, 3) for t in standing.lap_times],
                "off_track": standing.off_track},
        "pure_pursuit": pp,
        "mpc": "vorne.control is not in this build" if not hasattr(vorne, "control") else "not compared here",
        "record": str(record), "trajectory_hash": final.race.simulation.trajectory_hash(),
        "verify_exit": verified.returncode, "verify": verified.stdout.strip().splitlines()[:3],
        "evaluations": progress.evaluations,
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=1) + "\n", encoding="utf-8")
    plot(progress, out / "learning_curve.png", pp["lap_times"] if pp else [])
    first = progress.first_clean_lap
    print(f"trained {args.timesteps:,} steps in {wall / 60:.1f} min; first clean lap: "
          + (f"{first['wall'] / 60:.1f} min ({first['steps']:,} steps)" if first else "none"))
    print(f"PPO laps {standing.laps}: {summary['ppo']['lap_times']}; pure pursuit {pp}")
    print(f"race record {record}: vorne verify exit {verified.returncode}")
    return 0 if verified.returncode == 0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
