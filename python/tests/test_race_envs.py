"""The Gymnasium and PettingZoo environments: their own checkers, seeding, vectorisation, and the
conventions RL libraries expect: one set of info keys, both autoreset modes, float32."""

import hashlib
import math
import subprocess
import sys
import warnings
from pathlib import Path

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode
from gymnasium.wrappers.vector import RecordEpisodeStatistics
from pettingzoo.test import parallel_api_test, parallel_seed_test
from race_driving import CIRCLE, Driver, pack

import vorne
from vorne.race.env_setup import INFO_KEYS
from vorne.race.gym_env import RaceEnv
from vorne.race.pettingzoo_env import RaceParallelEnv
from vorne.race.vector_env import RaceVectorEnv

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(track="hairpins", tier="L1_Bicycle", scan_rays=7),
        dict(track="oval", tier="L2_DoubleTrack", car="awd", time_limit=2.0),
        dict(track="speedway", tier="L0_Kinematic", start="grid", start_speed=3.0),
    ],
)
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
        parallel_api_test(
            RaceParallelEnv(track="hairpins", cars=2, scan_rays=3, start="random"), num_cycles=50
        )


def test_spaces_are_as_documented():
    env = gym.make("vorne/Race-v0", track="oval", scan_rays=4, scan_range=8.0).unwrapped
    params = env.params
    assert env.observation_names == (
        "s",
        "d",
        "heading_error",
        "vx",
        "vy",
        "yaw_rate",
        "steer",
        "scan_0",
        "scan_1",
        "scan_2",
        "scan_3",
    )
    assert env.observation_space.dtype == np.float64 and np.all(
        np.isfinite(env.observation_space.high)
    )
    assert (
        env.observation_space.high[0] == env.track.length and env.observation_space.high[-1] == 8.0
    )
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
        subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, check=True
        ).stdout
        for _ in range(2)
    }
    assert len(digests) == 1 and len(next(iter(digests)).strip()) == 64


EVERY_OPTION = dict(
    randomise=vorne.race.Randomisation.from_ranges({"mass": (2.5, 3.5), "izz": (0.04, 0.06)}),
    action_delay=2,
    observation_delay=1,
    observation_noise=0.02,
    scan_noise=0.05,
    scan_dropout=0.1,
    scan_mount=(0.1, 0.02, 0.05),
    imu=True,
)


@pytest.mark.parametrize(
    "tier, options", [("L1_Bicycle", {}), ("L2_DoubleTrack", {}), ("L1_Bicycle", EVERY_OPTION)]
)
def test_vectorisation_modes_give_the_same_bits(tier, options):
    num_envs = 5
    rng = np.random.default_rng(3)
    actions = rng.uniform([-1, 0.3], [1, 1], size=(150, num_envs, 2))
    # Fast starts and wild steering end episodes off the track at different steps.
    kwargs = dict(
        track="hairpins", tier=tier, scan_rays=3, time_limit=0.6, start_speed=4.0, **options
    )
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
        [
            sys.executable,
            str(ROOT / "examples/race_animation.py"),
            str(tmp_path),
            "--seconds",
            "1",
            "--fps",
            "10",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    data = (tmp_path / "race.gif").read_bytes()
    assert data[:6] == b"GIF89a"
    assert "trajectory hash:" in result.stdout and result.stdout.count("\n") >= 7


def test_race_benchmark_script_runs():
    result = subprocess.run(
        [
            sys.executable,
            str(ROOT / "benchmarks/bench_race.py"),
            "--envs",
            "1",
            "3",
            "--tiers",
            "L1_Bicycle",
            "--scans",
            "0",
            "4",
            "--steps",
            "3",
            "--repeats",
            "1",
        ],
        capture_output=True,
        text=True,
        timeout=300,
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
    _, _, terminations, _, infos = env.step(
        {"car_0": np.array([-1.0, 0.0]), "car_1": np.array([1.0, 0.0])}
    )
    for _ in range(30):
        if not env.agents:
            break
        _, _, terminations, _, infos = env.step(
            {a: np.array([-1.0 if a == "car_0" else 1.0, 0.0]) for a in env.agents}
        )
    assert env.agents == []
    # Out of the race, the cars are braked to rest.
    for _ in range(200):
        env.step({})
    assert np.all(np.abs(env.race.car_arrays()["vx"]) < 0.05)


@pytest.mark.parametrize(
    "tier, digest", [("L1_Bicycle", "3109dd9cc2d347e4"), ("L2_DoubleTrack", "5d9fa399859d92a4")]
)
def test_the_former_defaults_give_the_former_bits(tier, digest):
    # Digests of observations and rewards taken from the environment before the settings
    # record, the one stepping path and the native layer: with the former action mapping,
    # reversing on and the scan as it was asked for, nothing moved.
    env = gym.make(
        "vorne/Race-v0",
        track="hairpins",
        tier=tier,
        scan_rays=5,
        start_speed=3.0,
        accel_mapping="split",
        reverse=True,
    )
    record = [env.reset(seed=4)[0]]
    rng = np.random.default_rng(1)
    for _ in range(300):
        obs, reward, terminated, truncated, _ = env.step(rng.uniform(-1, 1, 2))
        record += [obs, np.array([reward])]
        if terminated or truncated:
            record.append(env.reset()[0])
    assert hashlib.sha256(np.concatenate(record).tobytes()).hexdigest()[:16] == digest


# -- the conventions RL libraries expect ------------------------------------------


def assert_same_infos(fast, sync, where="info"):
    """Vector infos alike: the same keys and masks, and the same bits wherever a mask is on. A key
    no environment has is left out (SyncVectorEnv) or masked off everywhere (``lap_time`` of the
    vector environment, always there), which Gymnasium's convention makes the same."""
    fast, sync = dict(fast), dict(sync)
    for infos in (fast, sync):
        for key in [k for k in infos if k.startswith("_") and not infos[k].any()]:
            del infos[key], infos[key[1:]]
    assert fast.keys() == sync.keys(), where
    for key in fast:
        if key.startswith("_"):
            assert fast[key].tolist() == sync[key].tolist(), f"{where}[{key!r}]"
        elif key == "episode":  # the statistics' own layout, the wall time left out
            mask = fast["_episode"]
            assert pack([fast[key][k][mask] for k in "rl"]) == pack(
                [sync[key][k][mask] for k in "rl"]
            ), where
        elif isinstance(fast[key], dict):
            assert_same_infos(fast[key], sync[key], f"{where}[{key!r}]")
        else:
            mask = fast[f"_{key}"]
            assert pack(list(fast[key][mask])) == pack(list(sync[key][mask])), f"{where}[{key!r}]"


@pytest.mark.parametrize("options", [{}, dict(observation="dict", dtype="float32", imu=True)])
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP])
def test_both_autoreset_modes_are_those_of_syncvectorenv_to_the_bit(mode, options):
    # Episodes that lap, crash and run out of time, ending at different steps, through
    # Gymnasium's own episode statistics, which read the mode from the metadata.
    num_envs, kwargs = 6, dict(CIRCLE, **options)
    fast = RecordEpisodeStatistics(
        gym.make_vec(
            "vorne/Race-v0",
            num_envs=num_envs,
            vectorization_mode="vector_entry_point",
            autoreset_mode=mode.value,
            **kwargs,
        )
    )
    sync = RecordEpisodeStatistics(
        gym.make_vec(
            "vorne/Race-v0",
            num_envs=num_envs,
            vectorization_mode="sync",
            vector_kwargs={"autoreset_mode": mode},
            **kwargs,
        )
    )
    assert fast.metadata["autoreset_mode"] is sync.metadata["autoreset_mode"] is mode
    drive = Driver(fast.unwrapped.observation_names, num_envs)
    obs, info = fast.reset(seed=5)
    reference, reference_info = sync.reset(seed=5)
    ended = {"terminated": 0, "truncated": 0, "with a lap": 0}
    for _ in range(800):
        assert pack(obs) == pack(reference)
        assert_same_infos(info, reference_info)
        actions = drive(reference)
        obs, reward, terminated, truncated, info = fast.step(actions)
        reference, *rest, reference_info = sync.step(actions)
        assert pack([reward, terminated, truncated]) == pack(rest)
        done = terminated | truncated
        ended["terminated"] += terminated.sum()
        ended["truncated"] += truncated.sum()
        if mode == AutoresetMode.SAME_STEP and done.any():
            ended["with a lap"] += info["final_info"]["_lap_time"].sum()
            # The step that ends an episode shows the next one's start.
            assert (info["laps"][done] == 0).all() and not info["_lap_time"][done].any()
        elif mode == AutoresetMode.NEXT_STEP:
            ended["with a lap"] += (done & info["_lap_time"]).sum()
    assert min(ended.values()) >= 2, ended


def test_every_environment_reports_the_same_info_keys_with_one_meaning():
    single = RaceEnv(**CIRCLE)
    vector = RaceVectorEnv(1, **CIRCLE)
    multi = RaceParallelEnv(cars=1, **CIRCLE)
    drive = Driver(single.observation_names, 1)
    (a, first_single), (b, first_vector), (c, first_multi) = (
        single.reset(seed=1),
        vector.reset(seed=1),
        multi.reset(seed=1),
    )
    c, first_multi = c["car_0"], first_multi["car_0"]
    for _ in range(550):  # within the first episode: a lap, for every one of them
        a, *_, last_single = single.step(drive(a[None])[0])
        b, *_, last_vector = vector.step(drive(b))
        c, *_, last_multi = multi.step({"car_0": drive(c[None])[0]})
        c, last_multi = c["car_0"], last_multi["car_0"]
    for name, before, after in (
        ("single", first_single, last_single),
        ("multi", first_multi, last_multi),
    ):
        assert tuple(before) == tuple(k for k in INFO_KEYS if k != "lap_time"), name
        assert tuple(after) == INFO_KEYS and after["laps"] == len(after["lap_times"]) >= 1, name
        assert after["lap_time"] == after["lap_times"][-1] and after["contact"] is False, name
    before, after = first_vector, last_vector
    assert set(after) == set(INFO_KEYS) | {f"_{k}" for k in INFO_KEYS}
    assert (
        math.isnan(before["lap_time"][0])
        and not before["_lap_time"][0]
        and before["lap_times"][0] == ()
    )
    assert after["_lap_time"][0] and after["lap_time"][0] == after["lap_times"][0][-1]
    assert after["laps"][0] == len(after["lap_times"][0]) >= 1 and not after["contact"][0]
    # The single car's numbers are the vector environment's.
    assert last_single["lap_times"] == list(after["lap_times"][0])
    # PettingZoo compares the infos of two runs of one seed, which a NaN would fail.
    parallel_seed_test(lambda: RaceParallelEnv(cars=2, time_limit=1.0))


@pytest.mark.parametrize("dtype", ["float32", np.float32])
def test_float32_observations_and_actions_are_the_float64_ones_rounded(dtype):
    options = dict(
        track="hairpins", scan_rays=6, imu=True, normalized_actions=False, start_speed=3.0
    )
    for make in (
        lambda **kw: RaceEnv(**kw),
        lambda **kw: RaceVectorEnv(3, **kw),
        lambda **kw: RaceParallelEnv(cars=2, **kw),
    ):
        wide, narrow = make(**options), make(dtype=dtype, **options)
        if isinstance(narrow, RaceParallelEnv):
            spaces = [
                (wide.observation_space("car_0"), narrow.observation_space("car_0")),
                (wide.action_space("car_0"), narrow.action_space("car_0")),
            ]
        else:
            spaces = [
                (wide.observation_space, narrow.observation_space),
                (wide.action_space, narrow.action_space),
            ]
        for w, n in spaces:
            assert n.dtype == np.float32 and w.dtype == np.float64
            assert n.low.tobytes() == w.low.astype(np.float32).tobytes()
            assert n.high.tobytes() == w.high.astype(np.float32).tobytes()
        action_space = spaces[1][1]
        action_space.seed(2)
        rows = [(wide.reset(seed=3)[0], narrow.reset(seed=3)[0])]
        for _ in range(120):
            action = action_space.sample()  # float32, sometimes just past a rounded bound
            if isinstance(narrow, RaceParallelEnv):
                action = {a: action for a in narrow.agents}
                if not action:
                    break
            rows.append((wide.step(action)[0], narrow.step(action)[0]))
        for w, n in rows:
            if isinstance(narrow, RaceParallelEnv):
                w, n = np.array(list(w.values())), np.array(list(n.values()))
            assert n.dtype == np.float32 and n.tobytes() == w.astype(np.float32).tobytes()
            space = spaces[0][1]
            assert all(space.contains(row) for row in np.reshape(n, (-1,) + space.shape))
