"""What the race environments share in setting up: argument checks, spaces and the step limit.

``RaceEnv``, ``RaceVectorEnv`` and ``RaceParallelEnv`` take the same
arguments for these, so one place keeps their messages and bounds the same.
"""

from __future__ import annotations

import math
from typing import Optional, Sequence, Tuple

import numpy as np
from gymnasium import spaces

import _vorne

from vorne.race.collision import Footprint
from vorne.race.judge import action_bounds
from vorne.race.observation import Observer
from vorne.race.track import Track

DEFAULT_TRACK = "oval"


def check_render_mode(render_mode: Optional[str], render_modes: Sequence[str]) -> None:
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be one of {render_modes} or None, got {render_mode!r}")


def check_time_limit(time_limit: float) -> None:
    if not (math.isfinite(time_limit) and time_limit > 0):
        raise ValueError(f"time_limit must be positive, got {time_limit}")


def step_limit(time_limit: float, dt: float) -> int:
    """The steps of ``dt`` in ``time_limit`` seconds, rounded, at least one."""
    return max(1, int(round(time_limit / dt)))


def observer_and_spaces(
    track: Track,
    params: _vorne.VehicleParams,
    footprint: Footprint,
    normalized_actions: bool,
    *,
    scan_rays: int,
    scan_range: float,
    scan_fov: float,
) -> Tuple[Observer, spaces.Box[np.float64], spaces.Box[np.float64]]:
    """One car's observer, observation space and action space."""
    observer = Observer(track, params, footprint, scan_rays=scan_rays, scan_range=scan_range,
                        scan_fov=scan_fov)
    observation_space = spaces.Box(observer.low, observer.high, dtype=np.float64)
    low, high = action_bounds(params, normalized_actions)
    return observer, observation_space, spaces.Box(low, high, dtype=np.float64)
