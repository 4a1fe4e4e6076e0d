"""Race events: a race file, entrants, stewarding, results anyone can verify, standings and
a replay page.

- ``load_race_file``: ``RACE.toml`` as ``RaceRules`` and entrants.
- ``hold_race``: run the entrants on the rules, judge them, record the run (each
  ``module:attribute`` entrant in a process of its own, ``Isolation``).
- ``write_race_folder``: a held race as its folder (record, results, page).
- ``verify_results``: replay a race's record, judge the replay, compare with its results.
- ``vorne.event.signing``: team keys, and signatures on records and results.
- ``vorne.event.registry``: the organiser's registry of team keys.
- ``vorne.event.leaderboard``: verified results merged into standings (by key, with a registry).
- ``vorne.event.replay_page``: the self-contained HTML replay of a race or any run record.

The command line: ``python -m vorne race``, ``results verify``, ``leaderboard``, ``keys new`` and
``replay --html`` (``docs/racing-events.md``).
"""

from vorne.event.entrants import EntrantError, EntrantSpec, parse_entrant
from vorne.event.isolation import Isolation
from vorne.event.organiser import HeldRace, RaceError, hold_race
from vorne.event.race_file import RaceFile, RaceFileError, load_race_file
from vorne.event.race_folder import RaceFolder, write_race_folder
from vorne.event.results import ResultsFormatError, load_results
from vorne.event.rules import Contacts, RaceRules, Stewarding, TrackLimits
from vorne.event.verification import ResultsReport, verify_results

__all__ = [
    "Contacts",
    "EntrantError",
    "EntrantSpec",
    "HeldRace",
    "Isolation",
    "RaceError",
    "RaceFile",
    "RaceFileError",
    "RaceFolder",
    "RaceRules",
    "ResultsFormatError",
    "ResultsReport",
    "Stewarding",
    "TrackLimits",
    "hold_race",
    "load_race_file",
    "load_results",
    "parse_entrant",
    "verify_results",
    "write_race_folder",
]
