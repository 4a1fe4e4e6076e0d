"""The race layer: tracks, races with laps and contacts, and Gymnasium and PettingZoo environments.

``Track``, ``Race`` and the controllers need numpy only; the environments
need the ``race`` extra (gymnasium, pettingzoo, pillow).
"""

from vorne.race.collision import Footprint, footprint_of
from vorne.race.controllers import PurePursuit
from vorne.race.race import CarStanding, Race
from vorne.race.range_sensor import RangeSensor, sensor_seed
from vorne.race.starts import episode_seed
from vorne.race.track import Track, bundled_tracks, load_track

__all__ = [
    "CarStanding",
    "Footprint",
    "PurePursuit",
    "Race",
    "RangeSensor",
    "Track",
    "bundled_tracks",
    "episode_seed",
    "footprint_of",
    "load_track",
    "sensor_seed",
]
