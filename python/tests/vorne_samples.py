"""Random records and exact comparison, shared by the vorne package tests."""

import math
import random

import vorne


def random_params(rng: random.Random) -> vorne.VehicleParams:
    """A valid parameter set with every double drawn with full 53-bit mantissas."""
    while True:
        p = vorne.VehicleParams()
        for name, value in vorne.to_dict(p).items():
            if isinstance(value, float):
                # Scale each default by a random factor, keeping signs and zeros valid.
                setattr(p, name, value * rng.uniform(0.7, 1.3) if value else rng.uniform(0.0, 1.0))
        for side in ("tyre_front", "tyre_rear"):
            tyre = getattr(p, side)
            for name, value in vorne.to_dict(tyre).items():
                setattr(tyre, name, value * rng.uniform(0.9, 1.1))
            setattr(p, side, tyre)
        p.layout = rng.choice(list(vorne.DriveLayout.__members__.values()))
        p.differential = rng.choice(list(vorne.Differential.__members__.values()))
        p.provenance = rng.choice(list(vorne.Provenance.__members__.values()))
        if p.validate() is None:
            return p


def random_state(rng: random.Random) -> vorne.VehicleState:
    values = [rng.uniform(-1e3, 1e3) * 10.0 ** rng.randint(-12, 6) for _ in range(28)]
    values[rng.randrange(28)] = -0.0
    values[rng.randrange(28)] = math.inf
    values[rng.randrange(28)] = math.nan
    return vorne.array_to_state(values)


def bits(value):
    """A record's plain form with every float replaced by its bit pattern, so NaN and -0.0 compare
    exactly."""
    import struct

    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, list):
        return [bits(v) for v in value]
    if isinstance(value, float):
        return struct.pack("<d", value)
    return value
