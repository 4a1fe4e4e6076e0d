"""The organiser's registry of keys: which team each public key belongs to.

A TOML file::

    trust_names = false            # optional: rank unsigned results by entrant name as well

    [[team]]
    name = "Blue Arrows"
    key = "mqPpBX9dHnd5PQBID/2Ke7upYOjb0+7qTkP4zF3hj1E="   # the team's KEY.pub
    organiser = false              # optional: results this key signs vouch for their entrants' names

A team may be listed more than once (one table per key it signs with); a key
belongs to one team only. The leaderboard ranks an entrant whose result is
signed by a key listed here as that team, whatever name it raced under.
"""  # noqa: E501  (an example registry file, its comments aligned)

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Union

from vorne.event.entrants import check_name
from vorne.event.signing import PublicKey, SigningError, parse_public_key
from vorne.input_files import InputFileError, read_input

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

PathLike = Union[str, "os.PathLike[str]"]

#: Largest registry read: a thousand teams are some 100 kB.
MAX_REGISTRY_BYTES = 1024 * 1024
_TEAM_KEYS = {"name", "key", "organiser"}


class RegistryError(ValueError):
    """A registry that cannot be used; the message names the file and the key."""


@dataclass(frozen=True)
class Team:
    """One registered key and the team it belongs to."""

    name: str
    key: PublicKey
    organiser: bool = False  #: results it signs vouch for the names of the entrants in them


@dataclass
class Registry:
    """The registered keys; ``trust_names``: unsigned results are ranked by entrant name."""

    teams: List[Team] = field(default_factory=list)
    trust_names: bool = False

    def __post_init__(self) -> None:
        self._by_key: Dict[bytes, Team] = {t.key.raw: t for t in self.teams}

    def team_of(self, key: Optional[PublicKey]) -> Optional[Team]:
        """The team ``key`` is registered to, or None."""
        return self._by_key.get(key.raw) if key is not None else None


def _read(source: Path) -> str:
    try:
        data = read_input(source, "registry", MAX_REGISTRY_BYTES)
    except InputFileError as error:
        raise RegistryError(str(error)) from None
    except OSError as error:
        raise RegistryError(f"{source}: cannot be read ({error.strerror or error})") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise RegistryError(f"{source}: not UTF-8 text ({error})") from None


def load_registry(path: PathLike) -> Registry:
    """Read a registry file (see the module's note); ``RegistryError`` names what is wrong."""
    source = Path(path)
    try:
        document: Dict[str, Any] = tomllib.loads(_read(source))
    except tomllib.TOMLDecodeError as error:
        raise RegistryError(f"{source}: not TOML ({error})") from None
    unknown = sorted(set(document) - {"trust_names", "team"})
    if unknown:
        raise RegistryError(
            f"{source}: key {unknown[0]!r}: unknown (expected trust_names and [[team]] tables)"
        )
    trust = document.get("trust_names", False)
    if not isinstance(trust, bool):
        raise RegistryError(f"{source}: key 'trust_names': expected true or false")
    tables = document.get("team", [])
    if not isinstance(tables, list):
        raise RegistryError(f"{source}: key 'team': expected [[team]] tables")
    teams: List[Team] = []
    owner: Dict[bytes, str] = {}
    for k, table in enumerate(tables):
        where = f"{source}: team[{k}]"
        if not isinstance(table, dict):
            raise RegistryError(f"{where}: expected a [[team]] table")
        extra = sorted(set(table) - _TEAM_KEYS)
        if extra:
            raise RegistryError(f"{where}.{extra[0]}: unknown key (expected name, key, organiser)")
        name = table.get("name")
        problem = check_name(name)  # a team's name is shown where entrants' names are
        if problem is not None:
            raise RegistryError(f"{where}.name: expected the team's name: {problem}")
        try:
            key = parse_public_key(table.get("key"), f"{where}.key")
        except SigningError as error:
            raise RegistryError(str(error)) from None
        if key.raw in owner:
            raise RegistryError(
                f"{where}.key: key {key.fingerprint} is already {owner[key.raw]!r}'s; "
                "a key belongs to one team"
            )
        organiser = table.get("organiser", False)
        if not isinstance(organiser, bool):
            raise RegistryError(f"{where}.organiser: expected true or false")
        owner[key.raw] = str(name)
        teams.append(Team(str(name), key, organiser))
    return Registry(teams, trust)
