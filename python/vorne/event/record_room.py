"""Whether a race's definition fits in its run record as the record reader will take it back.

The race's definition (rules with the track's points, entrants with their
options, declared retirements) travels in ``record.json``, which the reader
refuses past a size set by the agent count and past the limits of
``vorne.json_guard`` (nesting, digits, lone surrogates). A race whose record
could not be read back must not run: it would exit as held and then fail
``results verify`` as damaged. So the definition is checked here before the
race, with the same reader.
"""

from __future__ import annotations

import json
from typing import Any, Dict, Optional

from vorne import json_guard
from vorne.run_record import JSON_BASE_BYTES, JSON_BYTES_PER_AGENT

# What record.json holds beside the definition: a base and a share per agent (its parameters,
# states and hashes, some 8 KB), with room to spare.
_OTHER_BASE_BYTES = 1 << 20
_OTHER_BYTES_PER_AGENT = 64 << 10


def definition_budget(cars: int) -> int:
    """Bytes of ``record.json`` left for the race's definition in a record of ``cars`` cars."""
    cars = max(cars, 1)
    return (
        JSON_BASE_BYTES - _OTHER_BASE_BYTES + (JSON_BYTES_PER_AGENT - _OTHER_BYTES_PER_AGENT) * cars
    )


def definition_bytes(section: Dict[str, Any]) -> int:
    """The definition's bytes as ``record.json`` writes it (indented, one level in)."""
    return len(json.dumps({"race": section}, indent=1).encode("utf-8"))


def definition_problem(section: Dict[str, Any], cars: int) -> Optional[str]:
    """Why the definition cannot be recorded for ``cars`` cars, or None."""
    size, budget = definition_bytes(section), definition_budget(cars)
    if size > budget:
        points = section.get("rules", {}).get("race", {}).get("track", {}).get("points", [])
        track_bytes = definition_bytes({"points": points})
        if 2 * track_bytes > size:
            what, advice = (
                f"the track's {len(points)} points most of it",
                "use a track of fewer points",
            )
        else:
            what, advice = "its names, texts and entrants' options", "shorten them"
        return (
            f"the race's definition takes {size / 1e6:.1f} MB of the run record ({what}), more "
            f"than the {budget / 1e6:.1f} MB a record of {max(cars, 1)} car(s) may hold; {advice}"
        )
    try:
        json_guard.parse(json.dumps(section).encode("ascii"), "the race's definition")
    except json_guard.JsonProblem as error:
        return f"{error}, so its run record could not be read back"
    return None
