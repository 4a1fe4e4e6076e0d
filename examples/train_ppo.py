"""Learn to lap a track: PPO (skrl on JAX) on vorne/Race-v0's vector environment.

Two tasks (``--task``):

- ``oval`` (the default): the oval, with the default observation (Frenet pose,
  velocities, a 32-beam scan) and actions;
- ``tight``: the Spielberg-like track of ``vorne.race.track_shapes`` (corners of
  0.65 to 0.9 m centreline radius on a 1.1 m half-width), the policy seeing only
  its own motion and a 108-beam scan over 270 degrees (``track_features=False``:
  no ``s``, ``d`` or ``heading_error``; the reward still follows the track, less
  a price for leaving it).

Trains a policy on ``--envs`` cars of the vector entry point, evaluates
it every ``--eval-every`` environment steps on a standing start from the line,
and keeps the best evaluation's policy. At the end it races that policy, saves
its race as a run record and checks the record with ``vorne verify``, and races
the controllers on the same track, tier and step from the same standing start:
pure pursuit at the fastest constant speed that laps cleanly, the LTV-MPC and
the NMPC of ``vorne.control`` (on the tight track also its pure pursuit of the
raceline, since no constant speed laps it cleanly). Writes into ``OUT``:

- ``ppo_oval.flax`` (``ppo_tight.flax``): the best evaluation's policy network
  (Flax parameters, ``load_policy`` reads them back), ``ppo_last.flax`` the last one;
- ``learning_curve.png``: episode progress and evaluation lap times against
  environment steps and wall time, the first clean lap marked;
- ``ppo_race.zip``: the trained policy's race, a run record;
- ``summary.json``: the numbers the docs quote;
- ``curve.json``: the episodes and evaluations the plot draws (``--plot-only``
  redraws the plot from it and ``summary.json``).

    python3 examples/train_ppo.py [OUT] [--task oval|tight] [--timesteps N] [--envs N]
                                  [--smoke | --plot-only]

``--smoke`` trains a few hundred steps and races for two seconds: a check that
the loop runs, not a training (options given beside it still apply). Needs the
``rl`` extra (skrl with JAX's CPU wheels, matplotlib) and, for the MPC laps, the
``control`` extra.

The policy, the evaluations and the race are the same bits whatever cores the
process may use (one, two or all of a large machine): the environment's are by
construction, and the recipe gives XLA's CPU client a compute pool of one thread
(``PJRT_NPROC=1``, set before JAX starts), since XLA splits the sums of its
matrix products and reductions by the pool's size, which it otherwise takes
from the cores. On one core that is the pool XLA picks anyway, so the documented
policy is unchanged; at this network size the single thread costs nothing
measurable on two or four cores (docs/racing.md).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

# JAX on the processor, its compute pool one thread on any machine. XLA's CPU
# client sizes that pool by the cores the process may run on, and its matrix
# products and reductions split their sums by the pool's size: on two cores the
# same seed trained another policy than on one. PJRT_NPROC sets the size when
# JAX makes its client, so it must be set before JAX's first computation, and it
# is set, not defaulted, since another size gives other bits. The networks are
# too small for a second thread to pay (docs/racing.md). XLA_FLAGS'
# --xla_cpu_multi_thread_eigen changes neither the pool nor the bits.
os.environ.setdefault("JAX_PLATFORMS", "cpu")
os.environ["PJRT_NPROC"] = "1"

import flax.linen as nn  # noqa: E402
import gymnasium as gym  # noqa: E402
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
from skrl import config  # noqa: E402
from skrl.agents.jax.ppo import PPO, PPO_CFG  # noqa: E402
from skrl.memories.jax import RandomMemory  # noqa: E402
from skrl.resources.schedulers.jax import KLAdaptiveLR  # noqa: E402
from skrl.models.jax import DeterministicMixin, GaussianMixin, Model  # noqa: E402
from skrl.utils import set_seed  # noqa: E402

import _vorne  # noqa: E402
import vorne  # noqa: E402
from vorne import control  # noqa: E402
from vorne.race import EdgeFoldWarning, PurePursuit, Race, Track, track_shapes  # noqa: E402
from vorne.envs.pettingzoo_env import RaceParallelEnv  # noqa: E402
from vorne.envs.vector_env import RaceVectorEnv  # noqa: E402

FloatArray = npt.NDArray[np.float64]
Controller = Callable[[_vorne.VehicleState, float, _vorne.Rng], _vorne.DriveInput]

#: Hidden layers of the policy and of the value network (separate networks, tanh).
HIDDEN = (128, 128)
#: The policy's initial log standard deviation: actions start at about 0.6 of their range.
LOG_STD_INIT = -0.5
#: ``--smoke``'s run: a check that the loop runs.
SMOKE = {"timesteps": 256, "envs": 2, "rollout": 8, "eval_every": 128}


@dataclass(frozen=True)
class Task:
    """One training job: where the cars drive, what the policy sees, and the run's size."""

    name: str
    #: The track (a bundled name, or made when the task runs).
    track: Callable[[], Union[str, Track]]
    #: Race settings of every environment the policy trains and races in, beside the track.
    settings: Mapping[str, Any]
    #: The documented run's size: timesteps, envs, rollout, eval_every.
    full: Mapping[str, int]
    #: Speeds at which pure pursuit is tried [m/s]; the fastest clean one is kept.
    pure_pursuit_speeds: Tuple[float, ...]
    #: Subtracted from the reward of the step in which a car leaves the track [m of progress].
    off_track_penalty: float = 0.0
    #: PPO's discount factor.
    discount: float = 0.99
    #: The raceline controllers raced beside the policy: their names in the summary and in
    #: ``vorne.control.CONTROLLERS``.
    controllers: Tuple[Tuple[str, str], ...] = (("LTV-MPC", "ltv_mpc"), ("NMPC", "nmpc"))

    @property
    def policy_file(self) -> str:
        return f"ppo_{self.name}.flax"


def spielberg_like() -> Track:
    # Its edges fold inside the tightest corners, by design (corners tighter than the half-width).
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", EdgeFoldWarning)
        return track_shapes.tight_tracks(0)["spielberg_like"]


TASKS = {
    "oval": Task(
        "oval",
        lambda: "oval",
        {},
        {"timesteps": 3_000_000, "envs": 32, "rollout": 64, "eval_every": 50_000},
        tuple(4.0 + 0.5 * k for k in range(17)),
    ),
    "tight": Task(
        "tight",
        spielberg_like,
        # A 2D lidar's view, thinned: 2.5 degrees between beams over 270 degrees, 10 m reach.
        {"track_features": False, "scan_rays": 108, "scan_fov": 1.5 * math.pi, "scan_range": 10.0},
        {"timesteps": 4_000_000, "envs": 64, "rollout": 64, "eval_every": 50_000},
        tuple(2.0 + 0.5 * k for k in range(17)),
        # Without a price on leaving the track the policy learns to race to the first corner and
        # no further; braking for a corner a second ahead wants the longer horizon of 0.995.
        off_track_penalty=10.0,
        discount=0.995,
        # Pure pursuit at a constant speed and a fixed look-ahead cuts these corners off the
        # track at any speed worth racing; on the raceline's speeds it holds.
        controllers=(
            ("LTV-MPC", "ltv_mpc"),
            ("NMPC", "nmpc"),
            ("pure pursuit on the raceline", "pure_pursuit"),
        ),
    ),
}


def mlp(x: jax.Array, out: int, out_scale: float) -> jax.Array:
    """The hidden layers and an output layer whose initial weights are ``out_scale`` of the usual
    (a policy starts with a mean near zero, whatever it observes)."""
    for width in HIDDEN:
        x = nn.tanh(nn.Dense(width)(x))
    init = nn.initializers.variance_scaling(out_scale**2, "fan_in", "truncated_normal")
    y: jax.Array = nn.Dense(out, kernel_init=init)(x)
    return y


class Policy(GaussianMixin, Model):  # type: ignore[misc]
    """A Gaussian policy: the mean from the network, a learnt log standard deviation per action.
    Flax rebuilds modules from their fields, so the layout lives in the constants above."""

    def __init__(
        self,
        observation_space: gym.Space[Any],
        state_space: Optional[gym.Space[Any]] = None,
        action_space: Optional[gym.Space[Any]] = None,
        device: Any = None,
        **kwargs: Any,
    ) -> None:
        Model.__init__(
            self,
            observation_space=observation_space,
            state_space=state_space,
            action_space=action_space,
            device=device,
            **kwargs,
        )
        GaussianMixin.__init__(
            self,
            clip_actions=False,
            clip_log_std=True,
            min_log_std=-5.0,
            max_log_std=1.0,
            reduction="sum",
        )

    @nn.compact
    def __call__(self, inputs: Dict[str, Any], role: str = "") -> Tuple[jax.Array, Dict[str, Any]]:
        mean = mlp(inputs["observations"], self.num_actions, 0.01)
        log_std = self.param(
            "log_std", lambda _: jnp.full(self.num_actions, LOG_STD_INIT, jnp.float32)
        )
        return mean, {"log_std": log_std}


class Value(DeterministicMixin, Model):  # type: ignore[misc]
    """The value network."""

    def __init__(
        self,
        observation_space: gym.Space[Any],
        state_space: Optional[gym.Space[Any]] = None,
        action_space: Optional[gym.Space[Any]] = None,
        device: Any = None,
        **kwargs: Any,
    ) -> None:
        Model.__init__(
            self,
            observation_space=observation_space,
            state_space=state_space,
            action_space=action_space,
            device=device,
            **kwargs,
        )
        DeterministicMixin.__init__(self, clip_actions=False)

    @nn.compact
    def __call__(self, inputs: Dict[str, Any], role: str = "") -> Tuple[jax.Array, Dict[str, Any]]:
        return mlp(inputs["observations"], 1, 1.0), {}


class BoundsScaled:
    """Observations scaled by their space's bounds into [-1, 1]: fixed, so a saved policy needs
    no statistics besides itself."""

    def __init__(self, space: gym.spaces.Box) -> None:
        self.mid = (space.high + space.low) / 2.0
        self.half = (space.high - space.low) / 2.0

    def __call__(self, obs: object) -> npt.NDArray[np.float32]:
        if not isinstance(obs, np.ndarray):
            raise TypeError(f"this recipe takes the box observation, got {type(obs).__name__}")
        scaled: npt.NDArray[np.float32] = ((obs - self.mid) / self.half).astype(np.float32)
        return scaled


class Rollouts:
    """The vector environment as PPO collects from it: scaled observations, actions clipped into
    the action space, and an ended environment started afresh in the same step (the vector env's
    ``SAME_STEP`` autoreset; its last observation kept, for the value a time limit cuts off);
    ``off_track_penalty`` taken from the reward of a step that leaves the track; episodes are
    tallied as they end, and the laps completed as they are."""

    def __init__(self, env: RaceVectorEnv, off_track_penalty: float = 0.0) -> None:
        self.env = env
        self.n = env.num_envs
        self.penalty = float(off_track_penalty)
        self.scale = BoundsScaled(env.single_observation_space)  # type: ignore[arg-type]
        self.observation_space = gym.spaces.Box(
            -1.0, 1.0, env.single_observation_space.shape, np.float32
        )
        self.action_space = env.single_action_space
        self.low = env.single_action_space.low  # type: ignore[attr-defined]
        self.high = env.single_action_space.high  # type: ignore[attr-defined]
        self.returns = np.zeros(self.n)
        self.lengths = np.zeros(self.n, dtype=np.int64)
        self.laps = np.zeros(self.n, dtype=np.int64)
        #: Laps completed in the last step, over every environment.
        self.laps_completed = 0

    def reset(self, seed: int) -> npt.NDArray[np.float32]:
        obs, _ = self.env.reset(seed=seed)
        return self.scale(obs)

    def step(
        self, actions: FloatArray
    ) -> Tuple[
        npt.NDArray[np.float32],
        npt.NDArray[np.float32],
        FloatArray,
        npt.NDArray[np.bool_],
        npt.NDArray[np.bool_],
        List[Dict[str, float]],
    ]:
        """Returns the observations after the step, those the next step starts from, the rewards,
        terminated and truncated flags, and the episodes that ended."""
        obs, reward, terminated, truncated, info = self.env.step(
            np.clip(actions, self.low, self.high)
        )
        self.returns += reward
        self.lengths += 1
        if self.penalty:
            reward = reward - self.penalty * terminated
        following = self.scale(obs)
        after = following.copy()
        laps = np.array(info["laps"], dtype=np.int64)
        done = terminated | truncated
        episodes: List[Dict[str, float]] = []
        if done.any():
            final = info["final_info"]
            for k in np.flatnonzero(done).tolist():
                after[k] = self.scale(info["final_obs"][k])
                laps[k] = int(final["laps"][k])
                episodes.append(
                    {
                        "r": round(float(self.returns[k]), 2),
                        "l": int(self.lengths[k]),
                        "laps": int(final["laps"][k]),
                        "lap_time": float(final["lap_time"][k]),
                    }
                )
        self.laps_completed = int(np.sum(laps - self.laps))
        self.laps = np.where(done, 0, laps)
        self.returns[done] = 0.0
        self.lengths[done] = 0
        return after, following, reward, terminated, truncated, episodes


def make_agent(
    rollouts: Rollouts,
    rollout_steps: int,
    learning_rate: float,
    kl_target: float,
    discount: float = 0.99,
) -> Tuple[PPO, Policy]:
    """PPO with the settings that lap the oval: a rollout of ``rollout_steps`` per environment,
    ten epochs over it in four minibatches, no value clipping, the time limit bootstrapped; with
    a ``kl_target``, the learning rate adapts to keep each epoch's KL divergence near it."""
    policy = Policy(rollouts.observation_space, None, rollouts.action_space)
    models: Dict[str, Model] = {
        "policy": policy,
        "value": Value(rollouts.observation_space, None, rollouts.action_space),
    }
    for role, model in models.items():
        model.init_state_dict(role=role)
    memory = RandomMemory(memory_size=rollout_steps, num_envs=rollouts.n)
    cfg = PPO_CFG(
        rollouts=rollout_steps,
        learning_epochs=10,
        mini_batches=4,
        discount_factor=discount,
        gae_lambda=0.95,
        learning_rate=learning_rate,
        grad_norm_clip=0.5,
        ratio_clip=0.2,
        value_clip=0.0,
        value_loss_scale=0.5,
        entropy_loss_scale=0.0,
        time_limit_bootstrap=True,
    )
    if kl_target > 0.0:
        # skrl annotates this field as a class, but its own KL scheduler is a function.
        cfg.learning_rate_scheduler = KLAdaptiveLR  # pyright: ignore[reportAttributeAccessIssue]
        cfg.learning_rate_scheduler_kwargs = {
            "kl_threshold": kl_target,
            "min_lr": learning_rate / 100.0,
            "max_lr": learning_rate * 3.0,
        }
    # No TensorBoard and no checkpoints of skrl's own: the recipe keeps its best policy itself.
    cfg.experiment.write_interval = 0
    cfg.experiment.checkpoint_interval = 0
    agent = PPO(
        models=models,
        memory=memory,
        observation_space=rollouts.observation_space,
        action_space=rollouts.action_space,
        cfg=cfg,
    )
    agent.init()
    agent.enable_training_mode(True)
    return agent, policy


class Progress:
    """Keeps the learning curve: episodes as they end, evaluations every ``every`` steps; saves
    the policy of the best evaluation so far (clean, most laps, quickest first lap) to ``best``."""

    def __init__(self, every: int, evaluate: Callable[[Model], Dict[str, Any]], best: Path) -> None:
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

    def after_step(
        self, steps: int, episodes: List[Dict[str, float]], laps: int, policy: Model
    ) -> None:
        """After a step of every environment: the episodes that ended in it and the laps
        completed in it (a lap counts only when driven without leaving the track)."""
        wall = time.perf_counter() - self.started
        for episode in episodes:
            self.episodes.append({"steps": steps, "wall": round(wall, 2), **episode})
        if laps and self.first_clean_lap is None:
            self.first_clean_lap = {"steps": steps, "wall": wall}
        if steps >= self._next:
            self._next += self.every
            result = self.evaluate(policy)
            self.evaluations.append({"steps": steps, "wall": wall, **result})
            score = (
                not result["off_track"],
                result["laps"],
                -(result["lap_times"] or [math.inf])[0],
            )
            if self.best_score is None or score > self.best_score:
                self.best_score, self.best_steps = score, steps
                policy.save(str(self.best))
            print(f"{steps:>9} steps {wall:7.0f} s: {result}", flush=True)


def train(
    agent: PPO, policy: Model, rollouts: Rollouts, timesteps: int, seed: int, progress: Progress
) -> int:
    """Collects and learns for ``timesteps`` environment steps (whole steps of every environment);
    returns the steps taken."""
    total = max(1, math.ceil(timesteps / rollouts.n))
    # Arrays placed on the device explicitly, as skrl's own wrappers do: a jitted function meeting
    # both placed and unplaced inputs would be compiled twice.
    device = agent.device

    def put(x: npt.NDArray[Any]) -> jax.Array:
        placed: jax.Array = jax.device_put(x, device)
        return placed

    obs = put(rollouts.reset(seed))
    for t in range(total):
        actions, _ = agent.act(obs, None, timestep=t, timesteps=total)
        after, following, reward, terminated, truncated, episodes = rollouts.step(
            np.asarray(actions, np.float64)
        )
        # No states besides the observations: skrl's own trainer passes None for them too.
        agent.record_transition(
            observations=obs,
            states=None,  # pyright: ignore[reportArgumentType]
            actions=actions,
            rewards=put(reward.astype(np.float32)[:, None]),
            next_observations=put(after),
            next_states=None,  # pyright: ignore[reportArgumentType]
            terminated=put(terminated[:, None]),
            truncated=put(truncated[:, None]),
            infos={},
            timestep=t,
            timesteps=total,
        )
        agent.post_interaction(timestep=t, timesteps=total)
        obs = put(following)
        progress.after_step((t + 1) * rollouts.n, episodes, rollouts.laps_completed, policy)
    return total * rollouts.n


def load_policy(path: Path, env: RaceVectorEnv) -> Policy:
    """A policy saved by this recipe, for an environment of the same observation and actions."""
    rollouts = Rollouts(env)
    policy = Policy(rollouts.observation_space, None, rollouts.action_space)
    policy.init_state_dict(role="policy")
    policy.load(str(path))
    return policy


def drive_policy(
    policy: Model,
    seconds: float,
    seed: int = 0,
    track: Union[str, Track] = "oval",
    settings: Optional[Mapping[str, Any]] = None,
) -> RaceParallelEnv:
    """The policy alone on ``track`` from a standing start on the line, driven by its mean action
    for ``seconds`` or until it leaves the track, observing as ``settings`` (those it trained
    with) say; returns the environment, whose race holds the run."""
    env = RaceParallelEnv(
        track=track,
        cars=1,
        start="grid",
        neighbours=0,
        contacts=False,
        time_limit=seconds,
        **(settings or {}),
    )
    scale = BoundsScaled(env.observation_space("car_0"))  # type: ignore[arg-type]
    mean = jax.jit(lambda params, x: policy.apply(params, {"observations": x}, "policy")[0])
    obs, _ = env.reset(seed=seed)
    while env.agents:
        action = np.asarray(
            mean(policy.state_dict.params, scale(obs["car_0"])[None]), dtype=np.float64
        )[0]
        obs, *_ = env.step({"car_0": np.clip(action, -1.0, 1.0)})
    return env


def evaluate(
    policy: Model,
    seconds: float = 30.0,
    track: Union[str, Track] = "oval",
    settings: Optional[Mapping[str, Any]] = None,
) -> Dict[str, Any]:
    race = drive_policy(policy, seconds, track=track, settings=settings).race
    standing = race.standings()[0]
    return {
        "laps": standing.laps,
        "lap_times": [round(t, 3) for t in standing.lap_times],
        "off_track": standing.off_track,
        "progress": round(standing.progress, 1),
    }


def left_the_track(race: Race, seconds: float) -> bool:
    """Steps ``race`` (of one car) for ``seconds``; whether a corner of its footprint left the
    track at any step. A race goes on past that, and its standings say only where the car is at
    the end."""
    left = False
    for _ in range(int(round(seconds / race.dt))):
        race.step()
        left = left or race.standings()[0].off_track
    return left


def controller_laps(
    controller: Controller, seconds: float, track: Union[str, Track] = "oval"
) -> Dict[str, Any]:
    """A controller alone on ``track`` from a standing start on the line, as the policy races
    (the default tier, integrator and step), for ``seconds``; ``off_track``: whether it left the
    track at any time."""
    race = Race(track, start="grid")
    race.add_agent("car", controller=controller)
    race.reset(seed=0)
    started = time.perf_counter()
    left = left_the_track(race, seconds)
    standing = race.standings()[0]
    return {
        "laps": standing.laps,
        "lap_times": [round(t, 3) for t in standing.lap_times],
        "off_track": left,
        "wall_seconds": round(time.perf_counter() - started, 1),
        "trajectory_hash": race.simulation.trajectory_hash(),
    }


def pure_pursuit_laps(
    speeds: List[float], seconds: float, track: Union[str, Track] = "oval"
) -> Dict[str, Any]:
    """The fastest speed at which pure pursuit laps ``track`` twice in ``seconds`` without
    leaving it, and its lap times."""
    best: Dict[str, Any] = {}
    for speed in speeds:
        race = Race(track, start="grid")
        race.add_agent("pp", controller=PurePursuit(race.track, speed))
        race.reset(seed=0)
        left = left_the_track(race, seconds)
        standing = race.standings()[0]
        clean = not left and standing.laps >= 2
        if clean and (not best or standing.lap_times[0] < best["lap_times"][0]):
            best = {"speed": speed, "lap_times": [round(t, 3) for t in standing.lap_times]}
    return best


def plot(
    progress: Progress, path: Path, baselines: Dict[str, List[float]], cores: int, title: str
) -> None:
    """The learning curve: episodes above, evaluations and the controllers' laps below, against
    environment steps and the wall time of a run on ``cores`` cores."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FuncFormatter

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 7.5), sharex=True)
    if progress.episodes:
        steps = np.array([e["steps"] for e in progress.episodes])
        dist = np.array([e["r"] for e in progress.episodes])
        window = max(1, len(dist) // 40)
        smooth = np.convolve(dist, np.ones(window) / window, mode="valid")
        top.plot(steps, dist, ".", color="0.75", markersize=2, label="episodes")
        top.plot(steps[window - 1 :], smooth, color="C0", label=f"mean of {window}")
    top.set_ylabel("episode progress [m]")
    top.set_title(f"PPO (skrl, JAX) on vorne/Race-v0 ({title})")
    if progress.first_clean_lap is not None:
        first = progress.first_clean_lap
        for ax in (top, bottom):
            ax.axvline(first["steps"], color="C2", linestyle="--")
        top.text(
            first["steps"],
            top.get_ylim()[1] * 0.95,
            f" first clean lap\n {first['wall'] / 60:.1f} min",
            color="C2",
            va="top",
        )
    if progress.episodes:
        top.legend(loc="lower right")
    evals = [e for e in progress.evaluations if e["lap_times"]]
    if evals:
        bottom.plot(
            [e["steps"] for e in evals],
            [e["lap_times"][0] for e in evals],
            "o-",
            color="C1",
            label="PPO, first lap from a standing start",
        )
        flying = [e for e in evals if len(e["lap_times"]) > 1]
        bottom.plot(
            [e["steps"] for e in flying],
            [min(e["lap_times"][1:]) for e in flying],
            "s--",
            color="C4",
            label="PPO, best flying lap",
        )
        kept = [e for e in evals if e["steps"] == progress.best_steps]
        if kept:
            bottom.plot(
                [kept[0]["steps"]],
                [kept[0]["lap_times"][0]],
                "*",
                color="C1",
                markersize=16,
                markeredgecolor="k",
                label=f"the policy kept, {kept[0]['lap_times'][0]:.3f} s standing",
            )
        crashed = [e for e in evals if e["off_track"]]
        if crashed:
            bottom.plot(
                [e["steps"] for e in crashed],
                [e["lap_times"][0] for e in crashed],
                "x",
                color="k",
                markersize=9,
                label="left the track later in the 30 s",
            )
    styles = {
        "pure pursuit": ("C3", ":"),
        "LTV-MPC": ("C5", "-."),
        "NMPC": ("C9", "--"),
        "pure pursuit on the raceline": ("C3", (0, (1, 3))),
    }
    for name, laps in baselines.items():
        if len(laps) > 1:
            color, line = styles.get(name, ("0.4", ":"))
            bottom.axhline(
                min(laps[1:]),
                color=color,
                linestyle=line,
                label=f"{name}, best flying lap {min(laps[1:]):.3f} s",
            )
    bottom.set_ylabel("lap time [s]")
    bottom.set_xlabel("environment steps")
    bottom.xaxis.set_major_formatter(FuncFormatter(lambda x, _: f"{x / 1e6:g} M" if x else "0"))
    if bottom.get_legend_handles_labels()[0]:
        bottom.legend(loc="upper right", fontsize="small")
    walls = [(0, 0.0)] + [(e["steps"], e["wall"]) for e in progress.evaluations]
    if len(walls) > 1:
        # Beyond the last evaluation at the run's mean rate, so that the axis's ticks stay apart.
        last_steps, last_wall = walls[-1]
        walls.append((10 * last_steps, 10 * last_wall))
        steps_at, wall_at = np.array(walls, dtype=float).T
        minutes = top.secondary_xaxis(
            "top",
            functions=(
                lambda x: np.interp(x, steps_at, wall_at) / 60.0,
                lambda m: np.interp(m * 60.0, wall_at, steps_at),
            ),
        )
        minutes.set_xlabel(f"wall time [min], {cores} core{'s' if cores > 1 else ''}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def baselines_of(summary: Dict[str, Any]) -> Dict[str, List[float]]:
    """The controllers' lap times a summary holds, those that stayed on the track."""
    return {
        "pure pursuit": summary["pure_pursuit"].get("lap_times", []),
        **{
            name: result["lap_times"]
            for name, result in summary["mpc"].items()
            if "lap_times" in result and not result["off_track"]
        },
    }


def plot_title(task: Task, track_name: str) -> str:
    """What the plot's title says of the task: the track, and what the policy sees if not all."""
    if task.settings.get("track_features", True):
        return track_name
    return f"{track_name}; the scan and its own motion only"


def replot(out: Path) -> int:
    """Redraws a finished run's learning curve from its ``curve.json`` and ``summary.json``."""
    progress = Progress(1, lambda policy: {}, out / "unused")
    try:
        curve = json.loads((out / "curve.json").read_text(encoding="utf-8"))
        summary = json.loads((out / "summary.json").read_text(encoding="utf-8"))
        progress.episodes, progress.evaluations = curve["episodes"], curve["evaluations"]
        progress.first_clean_lap, progress.best_steps = (
            curve["first_clean_lap"],
            curve["policy_from_step"],
        )
        baselines, cores = baselines_of(summary), summary["cores"]
        # Runs from before the tasks were named are of the oval.
        title = plot_title(TASKS[summary.get("task", "oval")], summary.get("track", "oval"))
    except (OSError, ValueError, KeyError) as error:
        print(f"train_ppo.py: cannot redraw the plot from {out}: {error!r}", file=sys.stderr)
        return 2
    plot(progress, out / "learning_curve.png", baselines, cores, title)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("out", nargs="?", help="default out/ppo (out/ppo_tight for --task tight)")
    parser.add_argument(
        "--task",
        choices=sorted(TASKS),
        default="oval",
        help="oval: the default observation on the oval; tight: a track of corners tighter "
        "than its half-width, the policy seeing only its scan and its own motion",
    )
    # Left unset here, so that --smoke and the task fill only what was not given.

    def default(name: str) -> str:
        return "default " + ", ".join(f"{t.full[name]} ({t.name})" for t in TASKS.values())

    parser.add_argument("--timesteps", type=int, help=default("timesteps"))
    parser.add_argument("--envs", type=int, help=default("envs"))
    parser.add_argument(
        "--rollout", type=int, help="steps per environment between updates, " + default("rollout")
    )
    parser.add_argument("--learning-rate", type=float, default=3e-4)
    parser.add_argument(
        "--kl-target",
        type=float,
        default=0.0,
        help="adapt the learning rate to keep the KL divergence of an epoch near this (0: fixed)",
    )
    parser.add_argument("--eval-every", type=int, help=default("eval_every"))
    parser.add_argument("--discount", type=float, help="PPO's gamma; default the task's")
    parser.add_argument(
        "--off-track-penalty",
        type=float,
        help="taken from the reward of the step that leaves the track [m of progress]; "
        "default the task's",
    )
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="a few hundred steps and a 2 s race: check that the loop runs; the options above, "
        "where given, still apply",
    )
    parser.add_argument(
        "--plot-only",
        action="store_true",
        help="redraw OUT/learning_curve.png from OUT/curve.json and OUT/summary.json",
    )
    args = parser.parse_args()
    task = TASKS[args.task]
    if args.out is None:
        args.out = "out/ppo" if task.name == "oval" else f"out/ppo_{task.name}"
    if args.plot_only:
        return replot(Path(args.out))
    for name, value in (SMOKE if args.smoke else task.full).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    for name in task.full:
        if getattr(args, name) < 1:
            parser.error(
                f"--{name.replace('_', '-')} must be at least 1, got {getattr(args, name)}"
            )
    if args.off_track_penalty is None:
        args.off_track_penalty = task.off_track_penalty
    if args.discount is None:
        args.discount = task.discount
    if not (math.isfinite(args.off_track_penalty) and args.off_track_penalty >= 0.0):
        parser.error(f"--off-track-penalty must be a number >= 0, got {args.off_track_penalty}")
    if not 0.0 < args.discount <= 1.0:
        parser.error(f"--discount must be in (0, 1], got {args.discount}")

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    config.jax.device = "cpu"
    set_seed(args.seed)
    track = task.track()
    track_name = track if isinstance(track, str) else track.name
    env = RaceVectorEnv(
        args.envs, track=track, autoreset_mode=gym.vector.AutoresetMode.SAME_STEP, **task.settings
    )
    rollouts = Rollouts(env, args.off_track_penalty)
    agent, trained = make_agent(
        rollouts, args.rollout, args.learning_rate, args.kl_target, args.discount
    )
    race_seconds = 2.0 if args.smoke else 30.0
    best = out / task.policy_file
    progress = Progress(
        args.eval_every,
        lambda policy: evaluate(policy, race_seconds, track, task.settings),
        best,
    )
    started = time.perf_counter()
    steps = train(agent, trained, rollouts, args.timesteps, args.seed, progress)
    wall = time.perf_counter() - started
    trained.save(str(out / "ppo_last.flax"))
    # The race and the saved policy are the best evaluation's.
    if progress.best_score is None:
        trained.save(str(best))
    policy = load_policy(best, env)
    final = drive_policy(policy, race_seconds, track=track, settings=task.settings)
    standing = final.race.standings()[0]
    record = out / "ppo_race.zip"
    vorne.save_record(final.race.simulation, record)
    verified = subprocess.run(
        [sys.executable, "-m", "vorne", "verify", str(record)], capture_output=True, text=True
    )

    speeds = list(task.pure_pursuit_speeds)
    pp = pure_pursuit_laps(speeds[:1] if args.smoke else speeds, race_seconds, track)
    tier = env.core.tier.name.split("_")[0]
    mpcs: Dict[str, Dict[str, Any]] = {}
    for name, key in task.controllers:
        try:
            make = control.CONTROLLERS[key]
            mpcs[name] = controller_laps(make(track, "default", tier=tier), race_seconds, track)
        except control.MissingExtra as missing:
            mpcs[name] = {"missing": str(missing)}
    summary = {
        "library": "skrl " + __import__("skrl").__version__ + ", jax " + jax.__version__,
        "task": task.name,
        "track": track_name,
        "observation": list(env.observation_names),
        "timesteps": steps,
        "envs": args.envs,
        "rollout": args.rollout,
        "learning_rate": args.learning_rate,
        "kl_target": args.kl_target,
        "discount": args.discount,
        "off_track_penalty": args.off_track_penalty,
        "seed": args.seed,
        "wall_seconds": round(wall, 1),
        "cores": len(os.sched_getaffinity(0)),
        "first_clean_lap": progress.first_clean_lap,
        "policy_from_step": progress.best_steps,
        "ppo": {
            "laps": standing.laps,
            "lap_times": [round(t, 3) for t in standing.lap_times],
            "off_track": standing.off_track,
        },
        "pure_pursuit": pp,
        "mpc": mpcs,
        "tier": env.core.tier.name,
        "dt": env.core.dt,
        "record": str(record),
        "trajectory_hash": final.race.simulation.trajectory_hash(),
        "verify_exit": verified.returncode,
        "verify": verified.stdout.strip().splitlines()[:3],
        "evaluations": progress.evaluations,
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=1) + "\n", encoding="utf-8")
    curve = {
        "episodes": progress.episodes,
        "evaluations": progress.evaluations,
        "first_clean_lap": progress.first_clean_lap,
        "policy_from_step": progress.best_steps,
    }
    (out / "curve.json").write_text(json.dumps(curve) + "\n", encoding="utf-8")
    plot(
        progress,
        out / "learning_curve.png",
        baselines_of(summary),
        summary["cores"],
        plot_title(task, track_name),
    )
    first = progress.first_clean_lap
    print(
        f"trained {steps:,} steps in {wall / 60:.1f} min; first clean lap: "
        + (f"{first['wall'] / 60:.1f} min ({first['steps']:,} steps)" if first else "none")
    )
    print(f"PPO laps {standing.laps}: {summary['ppo']['lap_times']}; pure pursuit {pp}")
    for name, result in mpcs.items():
        print(
            f"{name}: {result['missing']}"
            if "missing" in result
            else f"{name} laps {result['laps']}: {result['lap_times']}"
        )
    print(f"race record {record}: vorne verify exit {verified.returncode}")
    return 0 if verified.returncode == 0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
