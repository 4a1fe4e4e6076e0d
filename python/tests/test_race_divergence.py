"""Cars whose simulated state stops being finite: retired by the steward, recorded, verified, drawn,
and met without a crash by vorne.Race and the environments."""

import json
import math
import textwrap
import zipfile

import gymnasium as gym
import numpy as np
import pytest

import vorne
from vorne.cli import main
from vorne.event.rules import RaceRules
from vorne.event.steward import Steward

# Steps far too long for the model: the cars' states go NaN within seconds.
DIVERGING = """
[race]
track = "oval"
laps = 1
time_limit = 20.0
tier = "{tier}"
dt = {dt}

[[entrant]]
name = "A"
controller = "vorne:PurePursuit"
options = {{ speed = 5.0 }}

[[entrant]]
name = "B"
controller = "vorne:PurePursuit"
options = {{ speed = 3.0 }}
"""


def run(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module", params=[("L1", 0.5), ("L2", 0.1)], ids=["L1-dt0.5", "L2-dt0.1"])
def diverged_race(request, tmp_path_factory):
    tier, dt = request.param
    folder = tmp_path_factory.mktemp(f"diverged_{tier}")
    race = folder / "race.toml"
    race.write_text(textwrap.dedent(DIVERGING.format(tier=tier, dt=dt)), encoding="utf-8")
    assert main(["race", str(race), "--out", str(folder / "out")]) == 0
    return folder / "out"


def test_a_diverged_car_is_retired_with_the_reason_and_the_race_is_written(diverged_race):
    results = json.loads((diverged_race / "results.json").read_text())
    diverged = [
        row
        for row in results["classification"]
        if row["retirement"] and row["retirement"]["reason"].startswith("diverged")
    ]
    assert diverged, results["classification"]
    for row in diverged:
        assert row["status"] == "retired" and row["retirement"]["declared"] is False
        assert math.isfinite(row["progress"])  # the last progress that was finite


def test_the_record_of_a_diverged_race_verifies_and_replays_to_a_page(
    diverged_race, capsys, tmp_path
):
    status, out, err = run(capsys, "results", "verify", diverged_race)
    assert status == 0 and "AGREE" in out, out + err
    status, out, err = run(capsys, "verify", diverged_race / "record.zip")
    assert status == 0 and "MATCH" in out, out + err
    page = tmp_path / "page.html"
    status, out, err = run(
        capsys, "replay", diverged_race / "record.zip", "--html", page, "--verify"
    )
    assert status == 0 and "Traceback" not in err, err
    text = page.read_text(encoding="utf-8")
    assert "no longer finite" in text and "too large to draw; drawn as it last was" in text


def test_a_plain_record_of_a_diverged_run_verifies_and_its_page_says_so(capsys, tmp_path):
    race = vorne.Race("oval", dt=0.5)
    race.add_agent("lost")
    race.reset(seed=0)
    race.step({"lost": (0.4, 8.0)}, steps=30)
    assert not np.isfinite(race.car_arrays()["x"]).all()
    record = tmp_path / "run.zip"
    vorne.save_record(race.simulation, record)
    status, out, err = run(capsys, "verify", record)
    assert status == 0 and "MATCH" in out, out + err
    page = tmp_path / "page.html"
    status, out, err = run(capsys, "replay", record, "--html", page)
    assert status == 0, err
    assert "lost: from t = " in page.read_text(encoding="utf-8")


def test_finite_values_read_back_from_json_are_still_compared_bit_for_bit(
    diverged_race, capsys, tmp_path
):
    """NaN equals NaN where JSON loses the sign; a finite 0.0 turned -0.0 is still a change."""
    record = diverged_race / "record.zip"
    edited = tmp_path / "edited.zip"
    with (
        zipfile.ZipFile(record) as source,
        zipfile.ZipFile(edited, "w", zipfile.ZIP_DEFLATED) as target,
    ):
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "record.json":
                document = json.loads(data)
                assert document["results"]["final_states"][0]["pos"]["z"] == 0.0
                document["results"]["final_states"][0]["pos"]["z"] = -0.0
                data = (json.dumps(document, indent=1) + "\n").encode()
            target.writestr(info, data)
    status, out, _ = run(capsys, "verify", edited)
    assert status == 1 and "final state differs: pos.z recorded -0.0 replayed 0.0" in out, out


def test_the_steward_retires_a_car_the_moment_anything_it_sees_is_not_finite():
    track = vorne.Track.circle(10.0, 2.0, 256)
    rules = RaceRules(
        name="c",
        format="race",
        track=track,
        track_source="circle",
        laps=2,
        seed=0,
        tier=vorne.Tier.L1_Bicycle,
        integrator=vorne.Integrator.RK4,
        dt=0.1,
        time_limit=100.0,
        car_name="default",
        car=vorne.load_car("default"),
    )
    steward = Steward(rules, ["fine", "inf", "nan", "state"])
    steward.begin(np.zeros(4))
    boxes = np.zeros((4, 4, 2)) + [[10.0, 0.0]]
    xy = np.array([10.0, 10.0, 10.0, 10.0])
    # An infinite progress would have the lap loop count laps for ever.
    progress = np.array([0.5, math.inf, math.nan, 0.5])
    ended = steward.observe(
        3,
        progress,
        progress,
        xy,
        np.zeros(4),
        boxes,
        [],
        finite=np.array([True, True, True, False]),
    )
    assert sorted(ended) == [1, 2, 3]
    for k in (1, 2, 3):
        retirement = steward.cars[k].retirement
        assert (
            retirement.step == 4
            and not retirement.declared
            and retirement.reason.startswith("diverged")
        )
        assert steward.cars[k].laps == 0 and steward.cars[k].progress == 0.0
    assert steward.cars[0].retirement is None and steward.cars[0].progress == 0.5


def nan_row(width):
    return np.full((1, width), np.nan)


def poisoned_gym():
    env = gym.make("vorne/Race-v0").unwrapped
    env.reset(seed=0)
    env.core.cars.set_states(np.array([0]), nan_row(env.core.cars.states.shape[1]))
    obs, reward, terminated, truncated, _ = env.step(np.zeros(2))
    return env.observation_space, [obs], [reward], [terminated]


def poisoned_vector():
    from vorne.envs.vector_env import RaceVectorEnv

    env = RaceVectorEnv(2)
    env.reset(seed=0)
    env.core.cars.set_states(np.array([0]), nan_row(env.core.cars.states.shape[1]))
    obs, reward, terminated, _, _ = env.step(np.zeros((2, 2)))
    return env.single_observation_space, list(obs[:1]), list(reward[:1]), list(terminated[:1])


def poisoned_parallel():
    from vorne.envs.pettingzoo_env import RaceParallelEnv

    env = RaceParallelEnv(cars=2)
    env.reset(seed=0)
    cars = env.race._cars
    cars.set_states(np.array([0]), nan_row(cars.states.shape[1]))
    obs, rewards, terminations, _, _ = env.step({a: np.zeros(2) for a in env.agents})
    return (
        env.observation_space("car_0"),
        [obs["car_0"]],
        [rewards["car_0"]],
        [terminations["car_0"]],
    )


@pytest.mark.parametrize(
    "poisoned",
    [poisoned_gym, poisoned_vector, poisoned_parallel],
    ids=["gym", "vector", "pettingzoo"],
)
def test_an_environment_ends_a_diverged_cars_episode_with_no_reward_and_a_valid_observation(
    poisoned,
):
    space, observations, rewards, terminated = poisoned()
    for obs, reward, done in zip(observations, rewards, terminated):
        assert np.isfinite(obs).all() and space.contains(np.asarray(obs, dtype=space.dtype))
        assert reward == 0.0 and done


def test_a_race_steps_on_with_a_diverged_car_and_records_it():
    race = vorne.Race("oval", dt=0.5)
    race.add_agent("lost")
    race.add_agent("calm")
    race.reset(seed=0)
    for _ in range(30):
        gained = race.step({"lost": (0.4, 8.0), "calm": (0.0, 0.0)})
    assert not np.isfinite(race.car_arrays()["x"][0]) and gained[0] == 0.0
    assert [s.name for s in race.standings()] == ["lost", "calm"]
    assert race.simulation.step_count == 30


def test_a_diverged_race_exports_to_mcap(diverged_race, capsys, tmp_path):
    pytest.importorskip("rosbags")
    pytest.importorskip("mcap")
    status, out, err = run(
        capsys, "replay", diverged_race / "record.zip", "--mcap", tmp_path / "run.mcap"
    )
    assert status == 0 and "Traceback" not in err, err
    assert (tmp_path / "run.mcap").stat().st_size > 0
