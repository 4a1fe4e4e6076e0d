"""Entrants: who races, and how their cars are driven.

Two kinds:

- ``python``: a controller named ``module:attribute``, imported and run by the
  organiser. The attribute is a *factory* when it is a class, when its
  signature has a parameter named ``track``, or when the entrant gives
  options; it is then called with the options as keywords, plus ``track``
  (the race's ``Track``) and, where its signature names them, ``params`` (the
  car's ``VehicleParams``), ``dt`` and ``name``, and returns the policy.
  Anything else callable is the policy itself. A policy is a Simulation
  policy: ``callable(state, time, rng) -> DriveInput`` (a ``(steer_cmd,
  accel_cmd)`` pair is taken too). ``vorne:PurePursuit`` with ``speed`` in its
  options is such a factory.
- ``record``: a submitted run record of one car's inputs (a time-trial
  entry). Its inputs drive the car; no entrant code runs.

On the command line an entrant is ``NAME=module:attribute[,key=value...]``
(each value read as a TOML value, a bare word as text) or ``NAME=RECORD``.
"""

from __future__ import annotations

import importlib
import inspect
import math
import numbers
import re
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import _vorne

from vorne.race import Track

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

KINDS = ("python", "record")
MAX_NAME = 64

Policy = Callable[[_vorne.VehicleState, float, _vorne.Rng], Any]

_TARGET = re.compile(r"^[A-Za-z_][\w.]*:[A-Za-z_][\w.]*$")


@dataclass(frozen=True)
class EntrantSpec:
    """One entrant as the race file or the command line gave it."""

    name: str  #: the name on the results and the page (any text; markup is shown as text)
    kind: str  #: "python" or "record"
    source: str  #: "module:attribute", or the record file
    options: Mapping[str, Any] = field(default_factory=dict)  #: a factory's keyword arguments

    def to_dict(self) -> Dict[str, Any]:
        return {
            "name": self.name,
            "kind": self.kind,
            "source": self.source,
            "options": dict(self.options),
        }


class EntrantError(ValueError):
    """An entrant that cannot race; the message is the reason given on the results."""


def check_name(name: Any) -> Optional[str]:
    """Why ``name`` cannot name an entrant, or None."""
    if not isinstance(name, str) or not name.strip():
        return "a name must be non-empty text"
    if len(name) > MAX_NAME:
        return f"a name is at most {MAX_NAME} characters long"
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        return "a name cannot hold control characters"
    return None


def _option_value(text: str) -> Any:
    try:
        return tomllib.loads(f"v = {text}")["v"]
    except tomllib.TOMLDecodeError:
        return text


def parse_entrant(text: str) -> EntrantSpec:
    """An entrant from the command line: ``NAME=module:attribute[,key=value...]`` or
    ``NAME=RECORD``.
    A name may hold ``=`` itself: the split is at the first ``=`` followed by ``module:attribute``
    (or, for a record, at the first ``=``). ``ValueError`` says what is wrong."""
    split = next(
        (i for i, c in enumerate(text) if c == "=" and _TARGET.match(text[i + 1 :].split(",")[0])),
        text.find("="),
    )
    name, target = text[:split], text[split + 1 :]
    if split < 0 or not target:
        raise ValueError(f"--entrant {text!r}: expected NAME=module:attribute or NAME=RECORD")
    problem = check_name(name)
    if problem is not None:
        raise ValueError(f"--entrant {text!r}: {problem}")
    head, *pairs = target.split(",")
    if _TARGET.match(head):
        options: Dict[str, Any] = {}
        for pair in pairs:
            key, eq, value = pair.partition("=")
            if not eq or not key.strip().isidentifier():
                raise ValueError(f"--entrant {text!r}: option {pair!r}: expected key=value")
            options[key.strip()] = _option_value(value.strip())
        return EntrantSpec(name, "python", head, check_options(options, f"--entrant {text!r}"))
    return EntrantSpec(name, "record", target)


def check_options(options: Mapping[str, Any], where: str) -> Dict[str, Any]:
    """Options as plain JSON values (texts, numbers, flags, lists and tables of them)."""

    def plain(value: Any, path: str) -> Any:
        if isinstance(value, bool) or isinstance(value, (int, str)):
            return value
        if isinstance(value, float):
            if not math.isfinite(value):
                raise ValueError(f"{where}: option {path}: {value!r} is not a finite number")
            return value
        if isinstance(value, list):
            return [plain(item, f"{path}[{k}]") for k, item in enumerate(value)]
        if isinstance(value, dict):
            return {str(k): plain(v, f"{path}.{k}") for k, v in value.items()}
        raise ValueError(f"{where}: option {path}: {type(value).__name__} values are not supported")

    return {str(k): plain(v, str(k)) for k, v in options.items()}


def _describe(error: BaseException) -> str:
    text = f"{type(error).__name__}: {error}"
    return text if len(text) <= 300 else text[:297] + "..."


def load_policy(spec: EntrantSpec, track: Track, params: _vorne.VehicleParams, dt: float) -> Policy:
    """Import the entrant's controller and make its policy; ``EntrantError`` says why it cannot."""
    module_name, _, attribute = spec.source.partition(":")
    try:
        target: Any = importlib.import_module(module_name)
    except BaseException as error:  # an entrant's module runs arbitrary code on import
        if isinstance(error, KeyboardInterrupt):
            raise
        raise EntrantError(f"cannot import {module_name!r}: {_describe(error)}") from None
    for part in attribute.split("."):
        if not hasattr(target, part):
            raise EntrantError(
                f"{spec.source!r}: module {module_name!r} has no attribute {attribute!r}"
            )
        target = getattr(target, part)
    if not callable(target):
        raise EntrantError(f"{spec.source!r} is not callable (a {type(target).__name__})")
    try:
        signature: Optional[inspect.Signature] = inspect.signature(target)
    except (TypeError, ValueError):
        signature = None
    names = set(signature.parameters) if signature is not None else set()
    if not (inspect.isclass(target) or "track" in names or spec.options):
        return target  # type: ignore[no-any-return]
    arguments: Dict[str, Any] = dict(spec.options)
    for key, value in (("track", track), ("params", params), ("dt", dt), ("name", spec.name)):
        if key == "track" or key in names:
            arguments.setdefault(key, value)
    try:
        policy = target(**arguments)
    except BaseException as error:
        if isinstance(error, KeyboardInterrupt):
            raise
        raise EntrantError(f"{spec.source!r} could not be set up: {_describe(error)}") from None
    if not callable(policy):
        raise EntrantError(
            f"{spec.source!r} returned {type(policy).__name__}, not a policy "
            "(callable(state, time, rng) -> DriveInput)"
        )
    return policy  # type: ignore[no-any-return]


def command_of(value: Any) -> Tuple[float, float]:
    """``(steer_cmd, accel_cmd)`` from what a policy returned; ``ValueError`` for anything else."""
    if isinstance(value, _vorne.DriveInput):
        pair: Tuple[Any, ...] = (value.steer_cmd, value.accel_cmd)
    elif isinstance(value, (tuple, list)) and len(value) == 2:
        pair = tuple(value)
    else:
        shown = repr(value)
        raise ValueError(f"returned {shown[:80]}, not a DriveInput")
    values: List[float] = []
    for label, item in zip(("steer_cmd", "accel_cmd"), pair):
        if isinstance(item, bool) or not isinstance(item, numbers.Real):
            raise ValueError(f"returned {label} {item!r:.60}, not a number")
        if not math.isfinite(item):
            raise ValueError(f"returned a non-finite {label} ({item!r})")
        values.append(float(item))
    return values[0], values[1]
