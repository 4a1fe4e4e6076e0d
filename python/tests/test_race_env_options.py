"""The race environments' settings, actions, observations, randomisation and delays, and what
bad input gets: wrong shapes, non-finite values, calls before reset, seeds out of range."""

import math
import re
import warnings

import gymnasium as gym
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env
from gymnasium.vector import AutoresetMode
from pettingzoo.test import parallel_api_test

import vorne
from vorne.race import Race, RaceSettings, Randomisation
from vorne.envs.gym_env import RaceEnv
from vorne.envs.pettingzoo_env import RaceParallelEnv
from vorne.envs.vector_env import RaceVectorEnv

NOT_RESET = "call reset() first"


def vector(num_envs=3, **options):
    return RaceVectorEnv(num_envs, **options)


# -- settings ---------------------------------------------------------------------


def test_one_settings_record_builds_every_environment_and_keywords_override_it():
    settings = RaceSettings(track="hairpins", scan_rays=5, time_limit=3.0)
    from_record = RaceEnv(settings=settings, scan_rays=6)
    from_words = gym.make("vorne/Race-v0", track="hairpins", scan_rays=6, time_limit=3.0).unwrapped
    assert from_record.settings == from_words.settings
    assert from_record.observation_names == from_words.observation_names
    for env in (vector(2, settings=settings), RaceParallelEnv(settings=settings, cars=2)):
        assert env.settings.track == "hairpins" and env.settings.scan_rays == 5
    with pytest.raises(TypeError, match="unknown race setting 'scan_beams'"):
        RaceEnv(scan_beams=4)


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(dt=0.0), ValueError, "dt must be positive"),
        (dict(start_speed=math.nan), ValueError, "start_speed must be finite"),
        (dict(start_speed=1e300), ValueError, r"start_speed must be at most the car's v_max"),
        (dict(start_speed=-1.0), ValueError, "start_speed must be at least 0"),
        (dict(time_limit=math.inf), ValueError, "time_limit must be finite"),
        (dict(scan_fov=7.0), ValueError, r"scan_fov must be in \(0, 2 pi\]"),
        (dict(scan_dropout=1.0), ValueError, "scan_dropout must be below 1"),
        (dict(scan_mount=(0.1, 0.0)), ValueError, r"scan_mount must be \(x, y, yaw\)"),
        (dict(observation="list"), ValueError, "observation must be one of"),
        (dict(accel_mapping="linear"), ValueError, "accel_mapping must be one of"),
        (dict(action_delay=-1), ValueError, "action_delay must be at least 0"),
        (dict(observation_delay=1.5), TypeError, "observation_delay must be a whole number"),
        (dict(reverse="yes"), TypeError, "reverse must be True or False"),
        (dict(track_features=1), TypeError, "track_features must be True or False, got 1"),
        (
            dict(track_features=False, observation_noise={"d": 0.1}),
            ValueError,
            "observation_noise: no observation entry 'd'",
        ),
        (
            dict(observation_noise={"speed": 0.1}),
            ValueError,
            "observation_noise: no observation entry 'speed'",
        ),
        (dict(start="rolling"), ValueError, "start must be one of"),
    ],
)
def test_bad_settings_are_refused_naming_the_field(options, error, message):
    with pytest.raises(error, match=message):
        RaceEnv(**options)


@pytest.mark.parametrize(
    "make, options, error, message",
    [
        (
            RaceEnv,
            dict(dtype="float16"),
            ValueError,
            r"dtype must be one of \('float64', 'float32'\), got 'float16'",
        ),
        (
            RaceVectorEnv,
            dict(dtype=np.int32),
            ValueError,
            r"dtype must be one of \('float64', 'float32'\), got",
        ),
        (
            RaceParallelEnv,
            dict(dtype=32),
            TypeError,
            r"dtype must be one of \('float64', 'float32'\) or a numpy type",
        ),
        (RaceEnv, dict(dtype=None), TypeError, "dtype must be one of"),
        (RaceVectorEnv, dict(track_features="off"), TypeError, "track_features must be True or"),
        (RaceParallelEnv, dict(track_features=None), TypeError, "track_features must be True or"),
        (
            RaceVectorEnv,
            dict(autoreset_mode="sometimes"),
            ValueError,
            r"autoreset_mode must be AutoresetMode.NEXT_STEP or AutoresetMode.SAME_STEP \(or "
            r"'NextStep', 'SameStep'\), got 'sometimes'",
        ),
        (
            RaceVectorEnv,
            dict(autoreset_mode=AutoresetMode.DISABLED),
            ValueError,
            "autoreset_mode must be .*, got <",
        ),
        (
            RaceVectorEnv,
            dict(autoreset_mode=1),
            TypeError,
            "autoreset_mode must be a gymnasium.vector.AutoresetMode",
        ),
        # Not a setting of the single environment: refused as any unknown setting is.
        (
            RaceEnv,
            dict(autoreset_mode=AutoresetMode.SAME_STEP),
            TypeError,
            "unknown race setting 'autoreset_mode'",
        ),
    ],
)
def test_the_new_options_refuse_a_wrong_type_or_value_in_one_line_naming_them(
    make, options, error, message
):
    with pytest.raises(error, match=message) as info:
        make(**options)
    assert "\n" not in str(info.value)


@pytest.mark.parametrize("num_envs, error", [(2.5, TypeError), (0, ValueError), (True, TypeError)])
def test_num_envs_must_be_a_positive_whole_number(num_envs, error):
    with pytest.raises(error, match="num_envs"):
        RaceVectorEnv(num_envs)


# -- bad actions ------------------------------------------------------------------


@pytest.mark.parametrize(
    "shape, hint", [((2, 3), "transposed"), ((6,), "flat"), ((2, 2), ""), ((3, 3), "")]
)
def test_vector_actions_of_another_shape_are_refused_and_step_nothing(shape, hint):
    env = vector(3)
    env.reset(seed=0)
    before = env.core.cars.states.copy()
    with pytest.raises(
        ValueError, match=rf"actions must have shape \(3, 2\), got {re.escape(str(shape))}.*{hint}"
    ):
        env.step(np.zeros(shape))
    assert env.core.cars.states.tobytes() == before.tobytes()


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_non_finite_action_is_refused_before_any_env_moves(bad):
    env = vector(3, start_speed=2.0)
    env.reset(seed=0)
    before = env.core.cars.states.copy()
    actions = np.zeros((3, 2))
    actions[1, 0] = bad
    with pytest.raises(ValueError, match="actions must be finite.*row 1"):
        env.step(actions)
    assert env.core.cars.states.tobytes() == before.tobytes()
    # The environments go on as if the bad call had not been made.
    obs, reward, *_ = env.step(np.zeros((3, 2)))
    assert np.isfinite(obs).all() and np.isfinite(reward).all()


@pytest.mark.parametrize(
    "action", [np.zeros(4), np.zeros((1, 2)), np.array([0.0, math.nan]), np.array(["a", "b"])]
)
def test_single_env_refuses_anything_but_two_finite_numbers(action):
    env = RaceEnv()
    env.reset(seed=0)
    with pytest.raises(
        ValueError, match=r"action must (have shape \(2,\)|be finite|be numbers of shape \(2,\))"
    ):
        env.step(action)


def test_pettingzoo_refuses_a_bad_action_or_agent_by_name():
    env = RaceParallelEnv(cars=2)
    env.reset(seed=0)
    with pytest.raises(ValueError, match=r"actions\['car_1'\] must be finite"):
        env.step({"car_0": np.zeros(2), "car_1": np.array([math.nan, 0.0])})
    with pytest.raises(ValueError, match="no agent named 'car_7'"):
        env.step({"car_7": np.zeros(2)})
    assert env.race.step_count == 0


# -- before reset, seeds, steps ---------------------------------------------------


def test_every_call_before_the_first_reset_says_call_reset_first():
    calls = {
        "RaceEnv.step": lambda: RaceEnv().step(np.zeros(2)),
        "RaceEnv.render": lambda: RaceEnv(render_mode="rgb_array").render(),
        "vector step": lambda: vector(2).step(np.zeros((2, 2))),
        "vector render": lambda: vector(2, render_mode="rgb_array").render(),
        "pettingzoo step": lambda: RaceParallelEnv(cars=2).step({}),
        "pettingzoo render": lambda: RaceParallelEnv(cars=2, render_mode="rgb_array").render(),
    }
    race = Race("oval")
    race.add_agent("a")
    calls.update(
        {
            "Race.standings": race.standings,
            "Race.step": race.step,
            "Race.time": lambda: race.time,
            "Race.simulation": lambda: race.simulation,
            "Race.car_arrays": race.car_arrays,
            "Race.set_action": lambda: race.set_action("a", 0.0, 1.0),
        }
    )
    for name, call in calls.items():
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).startswith(NOT_RESET), name


def test_seeds_are_validated_as_gymnasium_does():
    env = RaceEnv()
    for bad in (-1, 2.5, "7"):
        with pytest.raises(gym.error.Error, match="Seed must be"):
            env.reset(seed=bad)
    big = env.reset(seed=2**64)[0]
    assert big.tobytes() == env.reset(seed=2**64)[0].tobytes()
    assert big.tobytes() != env.reset(seed=0)[0].tobytes()
    venv = vector(2)
    with pytest.raises(gym.error.Error, match="Seed must be"):
        venv.reset(seed=-1)
    with pytest.raises(gym.error.Error, match="Seed must be"):
        venv.reset(seed=[1, -2])
    pz = RaceParallelEnv(cars=2)
    with pytest.raises(gym.error.Error, match="Seed must be"):
        pz.reset(seed=-1)


def test_race_refuses_bad_seeds_steps_and_start_speeds():
    race = Race("oval")
    race.add_agent("a")
    for seed in (-1, 2**64):
        with pytest.raises(ValueError, match=r"seed must be in \[0, 2\*\*64\)"):
            race.reset(seed=seed)
    race.reset(seed=2**64 - 1)
    for steps in (-1, 1.5, True):
        with pytest.raises(ValueError, match="steps must be a whole number >= 0"):
            race.step(steps=steps)
    with pytest.raises(ValueError, match="commands must be finite"):
        race.step({"a": (math.nan, 0.0)})
    assert race.step_count == 0
    for speed in (math.nan, math.inf):
        with pytest.raises(ValueError, match="start_speed must be a finite speed"):
            Race("oval", start_speed=speed)
    fast = Race("oval", start_speed=1e300)
    fast.add_agent("a")
    with pytest.raises(ValueError, match="beyond car 'a'"):
        fast.reset(seed=0)


# -- actions ----------------------------------------------------------------------


def test_zero_action_commands_nothing_and_braking_stops_without_reversing():
    env = vector(2, start="grid", start_speed=3.0, scan_rays=0)
    env.reset(seed=0)
    commands = env.core.action_map.commands(
        np.array([[0.0, 0.0], [0.5, -0.5]]), np.array([3.0, 3.0])
    )
    p = env.params
    assert commands.tolist() == [[0.0, 0.0], [0.5 * p.steer_max, -0.5 * p.accel_max]]
    for _ in range(300):  # full brake for 3 s
        env.step(np.array([[0.0, -1.0], [0.0, -1.0]]))
    vx = env.core.cars.states[:, 6]
    assert np.all(vx > -1e-3) and np.all(vx < 1e-3), vx
    backwards = vector(1, start="grid", start_speed=3.0, reverse=True, scan_rays=0)
    backwards.reset(seed=0)
    for _ in range(300):
        backwards.step(np.array([[0.0, -1.0]]))
    assert backwards.core.cars.states[0, 6] < -1.0
    split = RaceEnv(accel_mapping="split").core.action_map.scale(np.array([[0.0, -1.0]]))
    assert split[0, 1] == -p.decel_max


def test_a_random_policy_explores_forwards():
    env = vector(16, scan_rays=0, time_limit=10.0)
    env.reset(seed=3)
    rng = np.random.default_rng(0)
    progress = np.zeros(16)
    ended = np.zeros(16, dtype=bool)
    for _ in range(400):  # 4 s of uniformly random actions, a new one each step
        _, reward, terminated, _, _ = env.step(rng.uniform(-1, 1, size=(16, 2)))
        progress += reward
        ended |= terminated
        assert np.all(env.core.cars.states[:, 6] > -0.05)  # never driving backwards
    assert np.all(progress > 0.1) and not ended.any()


def test_an_action_delay_hands_each_car_the_commands_of_k_steps_before():
    delayed = RaceEnv(action_delay=3, start="grid", scan_rays=0)
    prompt = RaceEnv(start="grid", scan_rays=0)
    actions = [np.array([0.1 * k, 1.0]) for k in range(10)]
    delayed.reset(seed=1)
    prompt.reset(seed=1)
    for _ in range(3):
        prompt.step(np.zeros(2))
    for a in actions:
        obs_delayed = delayed.step(a)[0]
    for a in actions[:-3]:
        obs_prompt = prompt.step(a)[0]
    assert obs_delayed.tobytes() == obs_prompt.tobytes()


# -- observations -----------------------------------------------------------------


@pytest.mark.parametrize(
    "options",
    [
        dict(observation="dict", imu=True, scan_rays=8),
        dict(scan_rays=0, observation_noise=0.05, observation_delay=2, action_delay=1),
        dict(
            randomise=Randomisation.from_ranges(
                {"mass": (2.0, 4.0), "tyre_front.mu_y0": (0.8, 1.1)}
            ),
            scan_noise=0.02,
            scan_dropout=0.1,
            scan_mount=(0.1, 0.0, 0.0),
        ),
        dict(dtype="float32", imu=True, action_delay=1),
        dict(dtype=np.float32, observation="dict", scan_rays=4),
        dict(track_features=False, scan_rays=16, observation_noise=0.02),
        dict(track_features=False, observation="dict", imu=True, dtype="float32"),
    ],
)
def test_checkers_pass_with_every_option(options):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_env(gym.make("vorne/Race-v0", **options).unwrapped)
        parallel_api_test(RaceParallelEnv(cars=3, time_limit=1.0, **options), num_cycles=60)


def test_observation_names_dict_form_and_box_form_hold_the_same_numbers():
    box = RaceEnv(imu=True, scan_rays=4)
    dct = RaceEnv(imu=True, scan_rays=4, observation="dict")
    assert box.observation_names == (
        "s",
        "d",
        "heading_error",
        "vx",
        "vy",
        "yaw_rate",
        "steer",
        "ax",
        "ay",
        "scan_0",
        "scan_1",
        "scan_2",
        "scan_3",
    )
    assert box.observation_space.shape == (len(box.observation_names),)
    a, b = box.reset(seed=4)[0], dct.reset(seed=4)[0]
    for _ in range(20):
        a, b = box.step(np.array([0.2, 0.8]))[0], dct.step(np.array([0.2, 0.8]))[0]
    assert set(b) == {"track", "motion", "imu", "scan"}
    assert np.concatenate([b["track"], b["motion"], b["imu"], b["scan"]]).tobytes() == a.tobytes()
    assert a[box.observation_names.index("ax")] != 0.0  # the accelerometer reads the last step
    pz = RaceParallelEnv(cars=3, neighbours=2)
    assert pz.observation_names[-12:] == tuple(
        f"near{k}_{f}" for k in range(2) for f in ("x", "y", "yaw", "vx", "vy", "present")
    )


# Noise on every entry and an accelerometer: the columns kept must line up with the full row's,
# their noise included.
SCAN_AND_MOTION = dict(imu=True, scan_rays=5, observation_noise=0.05, scan_noise=0.02)


def _driven(make, kind, **options):
    """Observations of a few steps of a short drive, stacked: (steps, cars, entries) arrays, one
    per dict part (or ``box``); and the environment."""
    env = make(observation=kind, **SCAN_AND_MOTION, **options)
    action = np.array([0.3, 0.8])
    seen = []
    if isinstance(env, RaceParallelEnv):
        obs = env.reset(seed=3)[0]
        for _ in range(12):
            seen.append([obs[agent] for agent in env.possible_agents])
            obs = env.step({agent: action for agent in env.agents})[0]
    elif isinstance(env, RaceVectorEnv):
        obs = env.reset(seed=3)[0]
        for _ in range(12):
            seen.append(obs)
            obs = env.step(np.tile(action, (env.num_envs, 1)))[0]
    else:
        obs = env.reset(seed=3)[0]
        for _ in range(12):
            seen.append([obs])
            obs = env.step(action)[0]
    if kind == "box":
        return {"box": np.array(seen)}, env
    parts = seen[0].keys() if isinstance(seen[0], dict) else seen[0][0].keys()
    if isinstance(env, RaceVectorEnv):
        return {p: np.array([step[p] for step in seen]) for p in parts}, env
    return {p: np.array([[car[p] for car in step] for step in seen]) for p in parts}, env


@pytest.mark.parametrize(
    "make",
    [
        lambda **o: RaceEnv(**o),
        lambda **o: RaceVectorEnv(3, **o),
        lambda **o: RaceParallelEnv(cars=2, neighbours=1, contacts=False, **o),
    ],
    ids=["single", "vector", "pettingzoo"],
)
@pytest.mark.parametrize("kind", ["box", "dict"])
def test_without_track_features_the_rows_are_the_full_rows_but_s_d_and_heading_error(make, kind):
    full, full_env = _driven(make, kind)
    bare, bare_env = _driven(make, kind, track_features=False)
    names = full_env.observation_names
    assert names[:3] == ("s", "d", "heading_error")
    assert bare_env.observation_names == names[3:]
    full_space, bare_space = _one_car_space(full_env), _one_car_space(bare_env)
    if kind == "box":
        assert bare_space.shape == (len(names) - 3,)
        assert bare_space.low.tobytes() == full_space.low[3:].tobytes()
        assert bare_space.high.tobytes() == full_space.high[3:].tobytes()
        assert bare["box"].tobytes() == full["box"][..., 3:].tobytes()
        assert bare["box"].shape[-1] == len(bare_env.observation_names)
    else:
        assert set(full) - set(bare) == {"track"}
        assert set(bare_space.spaces) == set(bare)
        for part in bare:
            assert bare_space[part] == full_space[part], part
            assert bare[part].tobytes() == full[part].tobytes(), part


def _one_car_space(env):
    if isinstance(env, RaceVectorEnv):
        return env.single_observation_space
    if isinstance(env, RaceParallelEnv):
        return env.observation_space("car_0")
    return env.observation_space


def test_the_nearest_rivals_are_seen_in_the_car_frame():
    env = RaceParallelEnv(cars=2, neighbours=2, start="grid", scan_rays=0, contacts=False)
    env.race.shuffle_grid = False
    obs = env.reset(seed=0)[0]
    names = env.observation_names
    first = dict(zip(names, obs["car_0"]))
    second = dict(zip(names, obs["car_1"]))
    # Side by side, 0.6 m apart: each sees the other on its own side.
    assert first["near0_present"] == 1.0 and first["near0_y"] == pytest.approx(-0.6, abs=1e-9)
    assert second["near0_y"] == pytest.approx(0.6, abs=1e-9) and abs(second["near0_x"]) < 1e-9
    assert first["near1_present"] == 0.0 and first["near1_x"] == env.settings.neighbour_range
    # The left car drives off at 2 m/s while the other stands: seen ahead and moving away.
    for _ in range(50):
        env.step({"car_0": np.array([0.0, 0.5]), "car_1": np.array([0.0, 0.0])})
    second = dict(zip(names, env._observation[1]))
    assert second["near0_x"] > 0.3 and second["near0_vx"] > 1.0


def test_the_scan_fires_from_the_mount_and_sees_other_cars():
    def side_ranges(mount):
        env = RaceEnv(start="grid", scan_rays=3, scan_fov=math.pi, scan_mount=mount)
        obs = env.reset(seed=0)[0]
        return obs[[env.observation_names.index(f"scan_{k}") for k in (0, 2)]]

    # At the start line of the oval, 1.5 m from either edge (where a bend ends: to 1e-3).
    assert side_ranges((0.0, 0.0, 0.0)) == pytest.approx([1.5, 1.5], abs=1e-3)
    assert side_ranges((0.0, 0.2, 0.0)) - side_ranges((0.0, 0.0, 0.0)) == pytest.approx(
        [0.2, -0.2], abs=1e-9
    )
    turned = side_ranges((0.0, 0.0, math.pi / 2))  # the right beam now looks ahead
    assert turned[0] == pytest.approx(10.0) or turned[0] > 5.0
    env = RaceParallelEnv(cars=2, start="grid", scan_rays=3, scan_fov=math.pi, contacts=False)
    env.race.shuffle_grid = False
    obs = env.reset(seed=0)[0]
    # Side by side 0.6 m apart: the right beam of the left car meets the other car's side.
    half = env.race.footprint(1).half_width
    assert obs["car_0"][env.observation_names.index("scan_0")] == pytest.approx(
        0.6 - half, abs=1e-9
    )


def test_noise_dropout_and_randomisation_are_reproducible_per_seed_env_and_episode():
    options = dict(
        scan_rays=16,
        scan_noise=0.05,
        scan_dropout=0.2,
        observation_noise=0.01,
        randomise=Randomisation.from_ranges({"mass": (2.0, 4.0)}),
        time_limit=0.2,
    )

    def episodes(seed, count=3):
        env = RaceEnv(**options)
        out = [env.reset(seed=seed)[0]]
        masses = [env.core.car_params[0].mass]
        for _ in range(count - 1):
            for _ in range(5):
                out.append(env.step(np.array([0.0, 0.5]))[0])
            out.append(env.reset()[0])
            masses.append(env.core.car_params[0].mass)
        return np.array(out), masses

    a, masses = episodes(5)
    b, again = episodes(5)
    assert a.tobytes() == b.tobytes() and masses == again
    assert len(set(masses)) == 3 and all(2.0 <= m <= 4.0 for m in masses)
    assert episodes(6)[0].tobytes() != a.tobytes()
    scan = a[
        :,
        [
            k
            for k, name in enumerate(RaceEnv(**options).observation_names)
            if name.startswith("scan")
        ],
    ]
    lost = np.mean(scan == 10.0)
    assert 0.1 < lost < 0.4


def test_observation_delay_shows_the_observation_of_k_steps_before():
    late = RaceEnv(observation_delay=2, scan_rays=4)
    now = RaceEnv(scan_rays=4)
    first = late.reset(seed=2)[0]
    assert first.tobytes() == now.reset(seed=2)[0].tobytes()
    seen_late, seen_now = [first], [first]
    for k in range(8):
        a = np.array([0.1, 0.9])
        seen_late.append(late.step(a)[0])
        seen_now.append(now.step(a)[0])
    assert seen_late[1].tobytes() == first.tobytes() and seen_late[2].tobytes() == first.tobytes()
    assert all(seen_late[k].tobytes() == seen_now[k - 2].tobytes() for k in range(3, 9))


# -- randomisation ----------------------------------------------------------------


def test_randomisation_from_a_toml_file_and_its_errors(tmp_path):
    good = tmp_path / "ranges.toml"
    good.write_text('[ranges]\nmass = [2.5, 3.5]\n"tyre_front.mu_y0" = [0.9, 1.0]\n')
    env = RaceEnv(randomise=str(good))
    env.reset(seed=0)
    p = env.core.car_params[0]
    assert 2.5 <= p.mass <= 3.5 and 0.9 <= p.tyre_front.mu_y0 <= 1.0
    for text, message in [
        ("[ranges]\nmasse = [1, 2]\n", "unknown car parameter 'masse'"),
        ("[ranges]\nmass = [3, 2]\n", "mass: expected finite low <= high"),
        ("[ranges]\nmass = 3\n", r"mass: expected \[low, high\]"),
        ("[limits]\nmass = [1, 2]\n", "unknown table or key 'limits'"),
        (
            "[ranges]\nmass = [-1, 2]\n",
            r"mass = -1.0 \(its low end\) makes a car the model refuses",
        ),
        ("[ranges\n", "not TOML"),
    ]:
        bad = tmp_path / "bad.toml"
        bad.write_text(text)
        with pytest.raises(ValueError, match=message):
            RaceEnv(randomise=str(bad))


def test_randomisation_around_an_identify_result():
    class Fitted:
        def __init__(self, name, value, sigma, bounds):
            self.name, self.value, self.sigma, self.bounds = name, value, sigma, bounds

    class Result:
        parameters = [Fitted("mass", 3.0, 0.1, (2.9, 3.2)), Fitted("izz", 0.05, 0.001, (0.01, 0.1))]

    randomisation = Randomisation.from_identify(Result(), scale=2.0)
    draws = [randomisation.draw(vorne.VehicleParams(), vorne.Rng(k)) for k in range(400)]
    masses = np.array([p.mass for p in draws])
    assert masses.min() >= 2.9 and masses.max() <= 3.2 and np.mean(masses == 2.9) > 0.1  # clipped
    izz = np.array([p.izz for p in draws])
    assert izz.mean() == pytest.approx(0.05, abs=5e-4) and izz.std() == pytest.approx(
        0.002, rel=0.15
    )


# -- the one stepping path --------------------------------------------------------


def test_race_results_are_those_of_a_lockstep_simulation_and_its_record_verifies(tmp_path):
    def policy_noise(state, time, rng):
        return vorne.DriveInput(rng.uniform(-0.05, 0.05), 1.5)

    race = Race("hairpins", start="grid", diagnostics=True)
    race.add_agent("me", tier="L2_DoubleTrack", car="awd")
    race.add_agent("pp", controller=vorne.PurePursuit(race.track, 4.0))
    race.add_agent("noisy", tier="L0_Kinematic", controller=policy_noise)
    race.reset(seed=9)
    race.step({"me": (0.05, 2.0)}, steps=120)
    race.commands[0] = (-0.03, 1.0)
    race.step(steps=80)
    # The same run the old way: a Simulation whose policies are called per car.
    reference = vorne.Simulation(_config_of(race))
    log = vorne.input_log_array(race.simulation)
    for k, name in enumerate(race.names):
        spec = vorne.AgentSpec()
        spec.name, spec.tier, spec.params = name, race._agents[k].tier, race.params(k)
        spec.initial_state = vorne.array_to_state(race._initial[k])
        if k == 0:
            spec.policy = lambda s, t, r: vorne.DriveInput(*log[int(round(t / race.dt)), 0])
        else:
            spec.policy = race._agents[k].controller
        reference.add_agent(spec)
    reference.run(200)
    assert reference.trajectory_hash() == race.simulation.trajectory_hash()
    for k in range(3):
        assert vorne.state_to_array(reference.state(k)).tobytes() == race._cars.states[k].tobytes()
        assert race.car_arrays()["diagnostics"]["ay"][k] == reference.diagnostics(k).ay
    path = tmp_path / "race.zip"
    vorne.save_record(race.simulation, path)
    assert vorne.verify(path).problems == []


def _config_of(race):
    config = vorne.SimulationConfig()
    config.dt = race.dt
    config.integrator = race.integrator
    config.master_seed = race._master_seed
    return config


def test_threads_change_no_bit_of_the_vector_environment():
    runs = []
    for threads in (1, 2):
        env = RaceVectorEnv(
            6,
            track="hairpins",
            threads=threads,
            scan_rays=16,
            scan_noise=0.02,
            start_speed=3.0,
            time_limit=1.0,
        )
        record = [env.reset(seed=8)[0]]
        rng = np.random.default_rng(2)
        for _ in range(150):
            obs, reward, *_ = env.step(rng.uniform(-1, 1, size=(6, 2)))
            record += [obs, reward]
        runs.append(b"".join(part.tobytes() for part in record))
    assert runs[0] == runs[1]
