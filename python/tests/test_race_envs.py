"""The Gymnasium and PettingZoo environments: their own checkers, seeding and vectorisation."""

import hashlib
import subprocess
import sys
import warnings
from pathlib import Path

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from pettingzoo.test import parallel_api_test

import vorne
from vorne.race.pettingzoo_env import RaceParallelEnv

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("kwargs", [
    dict(track="hairpins", tier="L1_Bicycle", scan_rays=7),
    dict(track="oval", tier="L2_DoubleTrack", car="awd", time_limit=2.0),
    dict(track="speedway", tier="L0_Kinematic", start="grid", start_speed=3.0),
])
def test_gymnasium_check_env_passes_without_warnings(kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        env = gym.make("vorne/Race-v0", **kwargs)
        check_env(env.unwrapped)
        env.close()


def test_pettingzoo_parallel_api_test_passes_without_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        parallel_api_test(RaceParallelEnv(track="oval", cars=4, time_limit=2.0), num_cycles=300)
        parallel_api_test(RaceParallelEnv(track="hairpins", cars=2, scan_rays=3, start="random"), num_cycles=50)


def test_spaces_are_as_documented():
    env = gym.make("vorne/Race-v0", track="oval", scan_rays=4, scan_range=8.0).unwrapped
    params = env.params
    assert env.observation_names == ("s", "d", "heading_error", "vx", "vy", "yaw_rate", "steer",
                                     "scan_0", "scan_1", "scan_2", "scan_3")
    assert env.observation_space.dtype == np.float64 and np.all(np.isfinite(env.observation_space.high))
    assert env.observation_space.high[0] == env.track.length and env.observation_space.high[-1] == 8.0
    assert env.action_space.low.tolist() == [-1, -1] and env.action_space.high.tolist() == [1, 1]
    raw = gym.make("vorne/Race-v0", normalized_actions=False).unwrapped
    assert raw.action_space.low.tolist() == [-params.steer_max, -params.decel_max]
    assert raw.action_space.high.tolist() == [params.steer_max, params.accel_max]


def rollout(env_id_kwargs, seed, steps=60):
    env = gym.make("vorne/Race-v0", **env_id_kwargs)
    rng = np.random.default_rng(1)
    observations = [env.reset(seed=seed)[0]]
    for _ in range(steps):
        obs, reward, terminated, truncated, info = env.step(rng.uniform([-1, 0], [1, 1]))
        observations.append(obs)
        if terminated or truncated:
            observations.append(env.reset()[0])
    return np.array(observations)


def test_reset_with_a_seed_reproduces_and_different_seeds_start_elsewhere():
    kwargs = dict(track="hairpins", scan_rays=5)
    a = rollout(kwargs, seed=11)
    assert a.tobytes() == rollout(kwargs, seed=11).tobytes()
    starts = {rollout(kwargs, seed=s, steps=0)[0].tobytes() for s in range(6)}
    assert len(starts) == 6


def test_observation_bits_agree_across_processes():
    code = (
        "import hashlib, numpy as np, gymnasium as gym, vorne\n"
        "env = gym.make('vorne/Race-v0', track='hairpins', tier='L2_DoubleTrack', scan_rays=5)\n"
        "obs = [env.reset(seed=4)[0]]\n"
        "for k in range(80): obs.append(env.step(np.array([np.sin(k / 7.0), 0.6]))[0])\n"
        "print(hashlib.sha256(np.array(obs).tobytes()).hexdigest())\n"
    )
    digests = {
        subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        for _ in range(2)
    }
    assert len(digests) == 1 and len(next(iter(digests)).strip()) == 64


EVERY_OPTION = dict(randomise=vorne.race.Randomisation.from_ranges({"mass": (2.5, 3.5), "izz": (0.04, 0.06)}),
                    action_delay=2, observation_delay=1, observation_noise=0.02, scan_noise=0.05,
                    scan_dropout=0.1, scan_mount=(0.1, 0.02, 0.05), imu=True)


@pytest.mark.parametrize("tier, options", [("L1_Bicycle", {}), ("L2_DoubleTrack", {}),
                                           ("L1_Bicycle", EVERY_OPTION)])
def test_vectorisation_modes_give_the_same_bits(tier, options):
    num_envs = 5
    rng = np.random.default_rng(3)
    actions = rng.uniform([-1, 0.3], [1, 1], size=(150, num_envs, 2))
    # Fast starts and wild steering end episodes off the track at different steps.
    kwargs = dict(track="hairpins", tier=tier, scan_rays=3, time_limit=0.6, start_speed=4.0, **options)
    runs = {}
    for mode in ("vector_entry_point", "sync", "async"):
        env = gym.make_vec("vorne/Race-v0", num_envs=num_envs, vectorization_mode=mode, **kwargs)
        obs, _ = env.reset(seed=21)
        record = [obs]
        rewards, done = [], []
        for a in actions:
            obs, reward, terminated, truncated, _ = env.step(a)
            record.append(obs)
            rewards.append(reward)
            done.append(terminated | truncated)
        env.close()
        runs[mode] = (np.array(record), np.array(rewards), np.array(done))
    reference = runs["sync"]
    # Several episodes ended, some environments restarting while others ran on.
    assert reference[2].sum() >= 2 * num_envs
    assert any(0 < row.sum() < num_envs for row in reference[2])
    for mode, run in runs.items():
        assert run[0].tobytes() == reference[0].tobytes(), mode
        assert run[1].tobytes() == reference[1].tobytes(), mode
        assert np.array_equal(run[2], reference[2]), mode


def test_rgb_array_renders_headless():
    env = gym.make("vorne/Race-v0", track="oval", render_mode="rgb_array", render_size=(200, 150))
    env.reset(seed=0)
    for _ in range(20):
        env.step(np.array([0.0, 1.0]))
    frame = env.render()
    assert frame.shape == (150, 200, 3) and frame.dtype == np.uint8
    assert len(np.unique(frame.reshape(-1, 3), axis=0)) > 4  # grass, asphalt, kerb, car, ...
    pz = RaceParallelEnv(track="oval", cars=4, render_mode="rgb_array", render_size=(200, 150))
    pz.reset(seed=0)
    assert pz.render().shape == (150, 200, 3)


def test_race_animation_example_writes_a_gif(tmp_path):
    result = subprocess.run(
        [sys.executable, str(ROOT / "examples/race_animation.py"), str(tmp_path), "--seconds", "1", "--fps", "10"],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    data = (tmp_path / "race.gif").read_bytes()
    assert data[:6] == b"GIF89a"
    assert "trajectory hash:" in result.stdout and result.stdout.count("\n") >= 7


def test_race_benchmark_script_runs():
    result = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks/bench_race.py"), "--envs", "1", "3", "--tiers", "L1_Bicycle",
         "--scans", "0", "4", "--steps", "3", "--repeats", "1"],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    rows = [line.split() for line in result.stdout.splitlines() if line.startswith("L1_Bicycle")]
    rates, shares = rows[:4], rows[4:]
    assert [row[1:3] for row in rates] == [["1", "0"], ["3", "0"], ["1", "4"], ["3", "4"]]
    assert all(row[-1].endswith("x") for row in rates)
    # The breakdown of the largest count: physics, placement, laps, observation, rest.
    assert len(shares) == 2 and all(len(row) == 8 and row[-1].endswith("%") for row in shares)


def test_pettingzoo_removes_a_car_on_contact_and_parks_it():
    env = RaceParallelEnv(track="oval", cars=2, start="grid", start_speed=2.0, time_limit=5.0)
    env.race.grid_lateral = 0.2  # side by side, 0.11 m apart
    env.race.shuffle_grid = False
    observations, _ = env.reset(seed=0)
    # Both steer into each other.
    _, _, terminations, _, infos = env.step({"car_0": np.array([-1.0, 0.0]), "car_1": np.array([1.0, 0.0])})
    for _ in range(30):
        if not env.agents:
            break
        _, _, terminations, _, infos = env.step({a: np.array([-1.0 if a == "car_0" else 1.0, 0.0]) for a in env.agents})
    assert env.agents == []
    # Out of the race, the cars are braked to rest.
    for _ in range(200):
        env.step({})
    assert np.all(np.abs(env.race.car_arrays()["vx"]) < 0.05)


@pytest.mark.parametrize("tier, digest", [("L1_Bicycle", "3109dd9cc2d347e4"), ("L2_DoubleTrack", "5d9fa399859d92a4")])
def test_the_former_defaults_give_the_former_bits(tier, digest):
    # Digests of observations and rewards taken from the environment before the settings
    # record, the one stepping path and the native layer: with the former action mapping,
    # reversing on and the scan as it was asked for, nothing moved.
    env = gym.make("vorne/Race-v0", track="hairpins", tier=tier, scan_rays=5, start_speed=3.0,
                   accel_mapping="split", reverse=True)
    record = [env.reset(seed=4)[0]]
    rng = np.random.default_rng(1)
    for _ in range(300):
        obs, reward, terminated, truncated, _ = env.step(rng.uniform(-1, 1, 2))
        record += [obs, np.array([reward])]
        if terminated or truncated:
            record.append(env.reset()[0])
    assert hashlib.sha256(np.concatenate(record).tobytes()).hexdigest()[:16] == digest
