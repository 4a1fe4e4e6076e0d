"""What the race environments share in setting up: their settings, render mode and info keys.

``RaceEnv``, ``RaceVectorEnv`` and ``RaceParallelEnv`` take a ``RaceSettings``
and keyword overrides of its fields in the same way, so one place builds and
checks them.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

from vorne.race.settings import RaceSettings, settings_from

DEFAULT_TRACK = "oval"

#: What every race environment's info holds, for each car, with one meaning everywhere:
#: completed laps; the last completed lap [s]; every completed lap [s], oldest first;
#: distance along the track since the start [m]; whether the footprint is off the track;
#: whether it touches another car (never, for a car alone). Before a car's first lap
#: there is no ``lap_time``: a single car's info leaves it out and the vector
#: environment's holds NaN with its mask ``_lap_time`` False, as Gymnasium's vector
#: environments mark a key that some environments lack (a NaN would also fail the
#: checkers' comparison of infos, where NaN never equals itself).
INFO_KEYS = ("laps", "lap_time", "lap_times", "progress", "off_track", "contact")


def check_render_mode(render_mode: Optional[str], render_modes: Sequence[str]) -> None:
    if render_mode is not None and render_mode not in render_modes:
        raise ValueError(f"render_mode must be one of {render_modes} or None, got {render_mode!r}")


def environment_settings(
    settings: Optional[RaceSettings], track: Any, tier: Any, car: Any, options: Dict[str, Any]
) -> RaceSettings:
    """``settings`` (or the defaults) with the positional ``track``, ``tier`` and ``car`` (where
    given) and the keyword ``options`` applied, checked."""
    given = dict(options)
    for name, value in (("track", track), ("tier", tier), ("car", car)):
        if value is not None:
            if name in given:
                raise TypeError(f"{name} given twice")
            given[name] = value
    return settings_from(settings, given)
