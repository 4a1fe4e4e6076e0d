"""Environment settings bounded by what an episode can use, and delay queues whose memory follows
the
steps run, not the delay asked for."""

import gymnasium as gym
import numpy as np
import pytest

from vorne.envs.actions import DelayLine
from vorne.envs.pettingzoo_env import RaceParallelEnv


@pytest.mark.parametrize(
    "make, options, problem",
    [
        (
            "gym",
            {"observation_delay": 10**7},
            "observation_delay must be less than the episode's 3000 steps (time_limit / dt), got "
            "10000000",
        ),
        ("gym", {"action_delay": 10**8}, "action_delay must be less than the episode's 3000 steps"),
        ("gym", {"action_delay": 100, "time_limit": 1.0}, "less than the episode's 100 steps"),
        (
            "pettingzoo",
            {"neighbours": 10**6, "cars": 4},
            "neighbours must be at most 3 (a race of 4 car(s) has 3 other car(s) to show",
        ),
        ("pettingzoo", {"neighbours": 8, "cars": 8}, "neighbours must be at most 7"),
    ],
)
def test_settings_an_episode_cannot_use_are_refused_naming_the_bound(make, options, problem):
    with pytest.raises(ValueError, match=problem.replace("(", r"\(").replace(")", r"\)")):
        if make == "gym":
            gym.make("vorne/Race-v0", **options)
        else:
            RaceParallelEnv(**options)


def test_bounds_leave_what_an_episode_can_use_alone():
    gym.make("vorne/Race-v0", action_delay=99, observation_delay=99, time_limit=1.0).reset(seed=0)
    RaceParallelEnv(cars=2).reset(seed=0)  # the default three neighbours serve a two-car race
    RaceParallelEnv(cars=9, neighbours=8).reset(seed=0)


class RingDelay:
    """The fixed ring the queue replaced: ``delay`` slots allocated up front."""

    def __init__(self, rows, width, delay):
        self.delay, self.ring, self.head = delay, np.zeros((max(delay, 1), rows, width)), 0

    def push(self, values):
        if self.delay == 0:
            return values
        out = self.ring[self.head].copy()
        self.ring[self.head] = values
        self.head = (self.head + 1) % self.delay
        return out

    def fill(self, rows, values):
        if self.delay:
            self.ring[:, rows] = values


@pytest.mark.parametrize("delay", [0, 1, 3, 17])
def test_the_delay_queue_hands_out_what_the_ring_did_under_resets_of_some_rows(delay):
    rng = np.random.default_rng(delay)
    ours, ring = DelayLine(4, 3, delay), RingDelay(4, 3, delay)
    for step in range(200):
        if rng.random() < 0.1:
            rows = np.flatnonzero(rng.random(4) < 0.5)
            values = rng.normal(size=(len(rows), 3))
            ours.fill(rows, values)
            ring.fill(rows, values)
        values = rng.normal(size=(4, 3))
        assert np.array_equal(ours.push(values.copy()), ring.push(values.copy())), step


def test_a_long_delay_holds_only_the_steps_run():
    import tracemalloc

    tracemalloc.start()
    try:
        line = DelayLine(2, 1000, 10**9)  # the ring would have asked for 16 TB here
        for _ in range(50):
            assert not line.push(np.ones((2, 1000))).any()  # still the filled zeros
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * 50 * 2 * 1000 * 8  # the 50 steps pushed, with room for temporaries
