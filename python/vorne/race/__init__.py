"""The race layer: tracks, races with laps and contacts, and Gymnasium and PettingZoo environments.

``Track``, ``Race`` and the controllers need numpy only; the environments
need the ``race`` extra (gymnasium, pettingzoo, pillow). ``RaceSettings`` is
the one record the three environments are built from.
"""

from vorne.race.collision import Footprint, footprint_of
from vorne.race.controllers import PurePursuit
from vorne.race.race import CarStanding, Race
from vorne.race.randomise import Randomisation
from vorne.race.settings import RaceSettings
from vorne.race.range_sensor import RangeSensor, sensor_seed
from vorne.race.starts import episode_seed
from vorne.race.track import Track, bundled_tracks, load_map, load_track
from vorne.race.track_mending import EdgeFoldWarning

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
