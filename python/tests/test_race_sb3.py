"""The Stable-Baselines3 adapter over the fast vector environment: stepped against single
environments stepped one by one as Stable-Baselines3 documents its ``VecEnv`` (and, where
Stable-Baselines3 is installed, against its own ``DummyVecEnv``), its bad input, and training
through Stable-Baselines3's wrappers where it is installed."""

import warnings

import gymnasium as gym
import numpy as np
import pytest
from race_driving import CIRCLE, Driver, pack

from vorne.race.gym_env import RaceEnv
from vorne.race.sb3_vec_env import RaceSB3VecEnv


class OneByOne:
    """Single environments stepped one at a time as Stable-Baselines3's ``VecEnv`` is documented
    to step: an ended one's info gets ``terminal_observation``, then it is reset at once, its reset
    info kept in ``reset_infos``; every info gets ``TimeLimit.truncated``; seeds ``s + i`` are used
    at the next reset only; rewards are float32."""

    def __init__(self, env_fns):
        self.envs = [make() for make in env_fns]
        self.num_envs = len(self.envs)
        self._seeds = [None] * self.num_envs
        self.reset_infos = [{} for _ in self.envs]

    def seed(self, seed):
        self._seeds = [seed + i for i in range(self.num_envs)]

    def reset(self):
        observations = []
        for i, env in enumerate(self.envs):
            obs, self.reset_infos[i] = env.reset(seed=self._seeds[i])
            observations.append(obs)
        self._seeds = [None] * self.num_envs
        return self._batch(observations)

    def step(self, actions):
        observations, rewards, dones, infos = [], [], [], []
        for i, env in enumerate(self.envs):
            obs, reward, terminated, truncated, info = env.step(actions[i])
            info["TimeLimit.truncated"] = truncated and not terminated
            if terminated or truncated:
                info["terminal_observation"] = obs
                obs, self.reset_infos[i] = env.reset()
            observations.append(obs)
            rewards.append(reward)
            dones.append(terminated or truncated)
            infos.append(info)
        return (
            self._batch(observations),
            np.array(rewards, dtype=np.float32),
            np.array(dones),
            infos,
        )

    @staticmethod
    def _batch(observations):
        if isinstance(observations[0], dict):
            return {key: np.stack([obs[key] for obs in observations]) for key in observations[0]}
        return np.stack(observations)


def reference_of(kind, kwargs, num_envs):
    env_fns = [lambda: RaceEnv(**kwargs)] * num_envs
    if kind == "documented":
        return OneByOne(env_fns)
    pytest.importorskip("stable_baselines3")
    from stable_baselines3.common.vec_env import DummyVecEnv

    return DummyVecEnv(env_fns)


@pytest.mark.parametrize("options", [{}, dict(observation="dict", dtype="float32")])
@pytest.mark.parametrize("reference", ["documented", "DummyVecEnv"])
def test_the_adapter_steps_as_single_environments_stepped_one_by_one(reference, options):
    num_envs, kwargs = 6, dict(CIRCLE, **options)
    adapter = RaceSB3VecEnv(num_envs, **kwargs)
    other = reference_of(reference, kwargs, num_envs)
    adapter.seed(7)
    other.seed(7)
    observations, expected = adapter.reset(), other.reset()
    assert pack(observations) == pack(expected) and pack(adapter.reset_infos) == pack(
        other.reset_infos
    )
    drive = Driver(adapter.observation_names, num_envs)
    ended = {"terminated": 0, "cut by the time limit": 0, "after a lap": 0}
    for _ in range(800):
        actions = drive(expected)
        observations, rewards, dones, infos = adapter.step(actions)
        expected, *rest, expected_infos = other.step(actions)
        assert pack([observations, rewards, dones]) == pack([expected, *rest])
        assert pack(infos) == pack(expected_infos)
        assert pack(adapter.reset_infos) == pack(other.reset_infos)
        for info in (info for info, done in zip(infos, dones) if done):
            cut = info["TimeLimit.truncated"]
            ended["cut by the time limit"] += cut
            ended["terminated"] += not cut
            ended["after a lap"] += "lap_time" in info
    assert min(ended.values()) >= 2, ended
    # A reset without a seed starts every environment's next episode, in either.
    assert pack(adapter.reset()) == pack(other.reset())


def test_the_adapter_refuses_bad_actions_and_calls_that_would_reach_other_environments():
    env = RaceSB3VecEnv(3, start_speed=2.0, render_mode="rgb_array", render_size=(80, 60))
    with pytest.raises(RuntimeError, match="call reset"):
        env.step(np.zeros((3, 2)))
    env.reset()
    before = env.vector_env.core.cars.states.copy()
    for actions, message in [
        (np.array([[0, 0], [np.nan, 0], [0, 0]]), r"actions must be finite.*row 1"),
        (np.zeros((2, 3)), r"actions must have shape \(3, 2\), got \(2, 3\)"),
        (np.zeros(6), r"actions must have shape \(3, 2\), got \(6,\) \(flat"),
    ]:
        with pytest.raises(ValueError, match=message):
            env.step(actions)
    assert env.vector_env.core.cars.states.tobytes() == before.tobytes()
    with pytest.raises(RuntimeError, match=r"step_wait\(\) needs step_async"):
        env.step_wait()
    for call in (
        lambda: env.set_attr("render_size", (10, 10), indices=[0]),
        lambda: env.env_method("render", indices=2),
    ):
        with pytest.raises(
            ValueError, match=r"the 3 environments share one RaceVectorEnv.*indices=None"
        ):
            call()
    with pytest.raises(IndexError):
        env.get_attr("render_mode", indices=[3])
    # What each environment has, from the one they share.
    assert env.get_attr("observation_space", indices=[0, 2]) == [env.observation_space] * 2
    assert env.get_attr("action_space") == [env.action_space] * 3 and env.action_space.shape == (2,)
    assert env.has_attr("render_mode") and not env.has_attr("no_such_attribute")
    assert env.env_is_wrapped(gym.Wrapper) == [False] * 3
    env.set_attr("render_size", (80, 60))
    assert env.get_attr("render_size", indices=1) == [(80, 60)]
    # Three frames of 80 x 60 tiled two by two, the fourth place blank.
    image = env.render()
    assert image.shape == (120, 160, 3) and image[60:, 80:].max() == 0 and image[:60, :80].max() > 0
    assert len(env.get_images()) == 3
    env.close()


def test_stable_baselines3_trains_on_the_adapter_through_its_wrappers(tmp_path):
    pytest.importorskip("stable_baselines3")
    from stable_baselines3 import PPO
    from stable_baselines3.common.env_checker import check_env
    from stable_baselines3.common.logger import configure
    from stable_baselines3.common.vec_env import VecEnv, VecMonitor, VecNormalize

    # Its checker warns of float64 actions, and takes float32 ones without a word.
    with pytest.warns(UserWarning, match="action space has dtype float64"):
        check_env(RaceEnv())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(RaceEnv(dtype="float32"))
    env = RaceSB3VecEnv(8, dtype="float32", scan_rays=8, start_speed=3.0, time_limit=0.5)
    assert isinstance(env, VecEnv)
    model = PPO(
        "MlpPolicy",
        VecNormalize(VecMonitor(env)),
        n_steps=64,
        batch_size=128,
        n_epochs=1,
        device="cpu",
        seed=0,
    )
    model.set_logger(
        configure(str(tmp_path), [])
    )  # its own folder would go to the system's temporary one
    model.learn(1024)
    lengths = [episode["l"] for episode in model.ep_info_buffer]
    # 0.5 s is 50 steps; the step that ends an episode is its last.
    assert lengths and max(lengths) == 50, lengths
