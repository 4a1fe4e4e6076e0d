"""The race layer: tracks, races with laps and contacts, the range sensor.

``Track`` and ``Race`` need numpy only. The Gymnasium and PettingZoo environments built on them
live in ``vorne.envs`` (``RaceSettings`` and ``Randomisation`` are named here too); their
modules' former places (``vorne.race.gym_env``, ``vorne.race.settings``, ...) still import, as
the same modules. ``PurePursuit`` lives with the other controllers, in ``vorne.control``.
"""

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import sys
from types import ModuleType
from typing import Optional, Sequence

from vorne.race.collision import Footprint, footprint_of
from vorne.control.track_pursuit import PurePursuit
from vorne.race.race import CarStanding, Race
from vorne.envs.randomise import Randomisation
from vorne.envs.settings import RaceSettings
from vorne.race.range_sensor import RangeSensor, sensor_seed
from vorne.race.starts import episode_seed
from vorne.race.track import Track, bundled_tracks, load_map, load_track
from vorne.race.track_mending import EdgeFoldWarning

#: The environments' modules that lived here, now in vorne.envs.
MOVED_TO_ENVS = (
    "actions",
    "env_setup",
    "gym_env",
    "noise",
    "observation",
    "pettingzoo_env",
    "randomise",
    "registration",
    "render",
    "sb3_vec_env",
    "scan",
    "settings",
    "solo",
    "vector_env",
)


class _MovedModules(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Imports ``vorne.race.<moved>`` as the module ``vorne.envs.<moved>`` itself, so code
    written against the old places keeps working and sees one module, not a copy."""

    def find_spec(
        self, fullname: str, path: Optional[Sequence[str]], target: Optional[ModuleType] = None
    ) -> Optional[importlib.machinery.ModuleSpec]:
        package, _, name = fullname.rpartition(".")
        if package != __name__ or name not in MOVED_TO_ENVS:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> ModuleType:
        return importlib.import_module("vorne.envs." + spec.name.rpartition(".")[2])

    def exec_module(self, module: ModuleType) -> None:
        pass  # already executed under its own name


if not any(isinstance(finder, _MovedModules) for finder in sys.meta_path):
    sys.meta_path.append(_MovedModules())

__all__ = [
    "CarStanding",
    "EdgeFoldWarning",
    "Footprint",
    "PurePursuit",
    "Race",
    "RaceSettings",
    "Randomisation",
    "RangeSensor",
    "Track",
    "bundled_tracks",
    "episode_seed",
    "footprint_of",
    "load_map",
    "load_track",
    "sensor_seed",
]
