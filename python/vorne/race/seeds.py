"""Seeds as the race layer takes them, and the streams derived from them.

``vorne.Race`` takes a seed in [0, 2**64), the range of the native streams.
The Gymnasium and PettingZoo environments take what Gymnasium takes: any
non-negative Python ``int`` (refused otherwise with Gymnasium's own error);
one of 2**64 or more is folded into 64 bits by mixing its higher words in, so
every such seed still has its own episodes.
"""

from __future__ import annotations

import numbers
from typing import Any

import _vorne

SEED_LIMIT = 2**64
_MASK = SEED_LIMIT - 1


def checked_seed(seed: Any, what: str = "seed") -> int:
    """``seed`` as an int in [0, 2**64), or ``ValueError``/``TypeError`` naming ``what``."""
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral):
        raise TypeError(f"{what} must be a whole number in [0, 2**64), got {seed!r}")
    value = int(seed)
    if not 0 <= value < SEED_LIMIT:
        raise ValueError(f"{what} must be in [0, 2**64), got {value}")
    return value


def gym_seed(seed: Any) -> int:
    """A seed Gymnasium accepts, as a 64-bit stream seed (see the module's note)."""
    from gymnasium.utils import seeding

    seeding.np_random(seed)  # Gymnasium's own refusal of what it does not take
    value = int(seed)
    folded = value & _MASK
    rest = value >> 64
    while rest:
        folded = int(_vorne.derive_seed(folded, rest & _MASK))
        rest >>= 64
    return folded


def stream(seed: int, *salts: int) -> int:
    """The seed of a sub-stream: ``derive_seed`` applied once per salt."""
    value = seed
    for salt in salts:
        value = int(_vorne.derive_seed(value, salt & _MASK))
    return value
