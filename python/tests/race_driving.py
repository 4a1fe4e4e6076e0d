"""For the tests of the environments' conventions: a driver that laps a small circle, so that one
run has laps, crashes and time-outs, and a way to compare what two environments returned."""

import numpy as np

from vorne.race import Track

# 15.7 m a lap: at 4 m/s a car laps in about 4 s, so most 6-second episodes complete one.
CIRCLE = dict(track=Track.circle(2.5, 2.0), scan_rays=3, start_speed=2.0, time_limit=6.0)
# Steering noise by environment: the calm ones lap until the time limit, the wild ones crash.
NOISE = np.array([0.0, 0.1, 0.3, 0.6, 1.0, 2.0])


class Driver:
    """Holds the centreline at 4 m/s from the observations of ``count`` cars (box rows or the dict
    form), each with its own steering noise."""

    def __init__(self, names, count, seed=0):
        self.index = {name: names.index(name) for name in ("d", "heading_error", "vx")}
        self.noise = np.resize(NOISE, count)
        self.rng = np.random.default_rng(seed)

    def __call__(self, observations):
        if isinstance(observations, dict):
            d, heading = observations["track"][:, 1], observations["track"][:, 2]
            vx = observations["motion"][:, 0]
        else:
            d, heading, vx = (observations[:, self.index[k]] for k in ("d", "heading_error", "vx"))
        steer = 0.3 - 2.0 * heading - 1.5 * d + self.noise * self.rng.normal(size=len(self.noise))
        return np.clip(np.stack([steer, 0.5 * (4.0 - vx)], axis=1), -1.0, 1.0)


def pack(value):
    """A value as comparable bits: arrays by dtype, shape and bytes, containers entry by entry
    (tuples and lists alike, dicts by key)."""
    if isinstance(value, dict):
        return tuple((key, pack(v)) for key, v in sorted(value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(pack(v) for v in value)
    array = np.asarray(value)
    return array.dtype.str, array.shape, array.tobytes()
