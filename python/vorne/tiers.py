"""Which model tiers this build of the core implements."""

from __future__ import annotations

from typing import List

import _vorne


def implemented_tiers() -> List[_vorne.Tier]:
    """The tiers the model factory builds, in the order ``Tier`` lists them; it refuses the
    others."""
    tiers = []
    for tier in _vorne.Tier.__members__.values():
        try:
            _vorne.VehicleModel.create(tier, _vorne.VehicleParams())
        except ValueError:
            continue
        tiers.append(tier)
    return tiers
