"""What the race environments share in setting up: their settings, render mode and spaces.

``RaceEnv``, ``RaceVectorEnv`` and ``RaceParallelEnv`` take a ``RaceSettings``
and keyword overrides of its fields in the same way, so one place builds and
checks them.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from vorne.race.settings import RaceSettings, settings_from

DEFAULT_TRACK = "oval"


def check_render_mode(render_mode: Optional[str], render_modes: Sequence[str]) -> None:
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be one of {render_modes} or None, got {render_mode!r}")


def environment_settings(settings: Optional[RaceSettings], track: Any, tier: Any, car: Any,
                         options: Dict[str, Any]) -> RaceSettings:
    """``settings`` (or the defaults) with the positional ``track``, ``tier`` and ``car`` (where
    given) and the keyword ``options`` applied, checked."""
    given = dict(options)
    for name, value in (("track", track), ("tier", tier), ("car", car)):
        if value is not None:
            if name in given:
                raise TypeError(f"{name} given twice")
            given[name] = value
    return settings_from(settings, given)
