"""JSON text from files we did not write: parsed so that hostile input is a clear error, not a
crash.

``parse(data, member)`` returns the document or raises ``JsonProblem`` whose
message names the member and the key. On top of ``json.loads`` it refuses:

- nesting deeper than ``MAX_DEPTH`` (the parser would recurse until Python's
  stack limit), found by a pass over the bracket structure before parsing;
- whole numbers of more than ``MAX_DIGITS`` digits (nothing we store needs
  more than a 64-bit integer; the interpreter refuses to convert long digit
  strings at all, and big ones overflow every array type later);
- texts holding a lone UTF-16 surrogate (``"\\ud800"``): legal JSON escapes
  that no UTF-8 encoder accepts, so they would fail wherever a name is hashed
  or written.
"""

from __future__ import annotations

import json
import re
from typing import Any, List, Tuple, Union

import numpy as np

#: Deepest nesting accepted; the documents read this way are a handful of levels deep.
MAX_DEPTH = 64
#: Most digits in a whole number: 2^64 has 20.
MAX_DIGITS = 20


class JsonProblem(ValueError):
    """A JSON member that cannot be taken as it is; the message names member and key."""


class _LongNumber(str):
    """Stands in for a whole number too long to convert, so the walk can name its key."""


def _parse_int(text: str) -> Union[int, _LongNumber]:
    digits = len(text.lstrip("-"))
    return int(text) if digits <= MAX_DIGITS else _LongNumber(text)


_STRING_PATTERN = rb'"[^"\\]*(?:\\.[^"\\]*)*"'
_STRING = re.compile(_STRING_PATTERN)
_TOKEN = re.compile(_STRING_PATTERN + rb"|[\[\]{},:]")
# +1 for an opening bracket, -1 for a closing one, 0 for every other byte.
_NESTING = np.zeros(256, dtype=np.int64)
_NESTING[[ord("["), ord("{")]] = 1
_NESTING[[ord("]"), ord("}")]] = -1


def _max_depth(data: bytes) -> int:
    """Deepest bracket nesting of the text, strings left out (vectorised: one pass in C)."""
    bare = np.frombuffer(_STRING.sub(b"", data), dtype=np.uint8)
    if not bare.size:
        return 0
    return int(np.cumsum(_NESTING[bare]).max(initial=0))


def _path_text(path: List[Union[str, int]], shown: int = 8) -> str:
    out = ""
    for part in path[:shown]:
        out += f"[{part}]" if isinstance(part, int) else (f".{part}" if out else part)
    if len(path) > shown:
        out += "..."
    return out or "(top level)"


def _where_too_deep(data: bytes) -> str:
    """The key path at which the nesting first passes MAX_DEPTH."""
    stack: List[Tuple[bytes, Union[str, int]]] = []  # (bracket, key or index within it)
    last_string = ""
    for match in _TOKEN.finditer(data):
        token = match.group()
        if token in (b"[", b"{"):
            if len(stack) >= MAX_DEPTH:
                return _path_text([part for _, part in stack])
            stack.append((token, 0 if token == b"[" else ""))
        elif token in (b"]", b"}"):
            if stack:
                stack.pop()
        elif token == b",":
            if stack and stack[-1][0] == b"[":
                stack[-1] = (b"[", int(stack[-1][1]) + 1)
        elif token == b":":
            if stack and stack[-1][0] == b"{":
                stack[-1] = (b"{", last_string)
        else:
            try:
                last_string = str(json.loads(token))
            except ValueError:
                last_string = "?"
    return _path_text([part for _, part in stack])


def _walk(document: Any, member: str) -> None:
    """Refuse over-long numbers and lone surrogates anywhere, naming the key."""
    pending: List[Tuple[Any, List[Union[str, int]]]] = [(document, [])]
    while pending:
        value, path = pending.pop()
        if isinstance(value, _LongNumber):
            raise JsonProblem(
                f"{member}: key {_path_text(path)}: a whole number of "
                f"{len(value.lstrip('-'))} digits; at most {MAX_DIGITS} are read"
            )
        if isinstance(value, str):
            _check_text(value, member, path)
        elif isinstance(value, dict):
            for key, item in value.items():
                _check_text(key, member, path + [f"<key {key!r:.40}>"])
                pending.append((item, path + [key]))
        elif isinstance(value, list):
            pending.extend((item, path + [index]) for index, item in enumerate(value))


def _check_text(text: str, member: str, path: List[Union[str, int]]) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise JsonProblem(
            f"{member}: key {_path_text(path)}: the text holds a lone surrogate "
            f"({text[error.start]!r} at character {error.start}), which is not "
            "Unicode text"
        ) from None


def parse(data: bytes, member: str) -> Any:
    """The JSON document in ``data`` (UTF-8), checked as the module's notes say."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise JsonProblem(f"{member} is not JSON text ({error})") from None
    if _max_depth(data) > MAX_DEPTH:
        raise JsonProblem(
            f"{member}: key {_where_too_deep(data)}: nested deeper than {MAX_DEPTH} levels"
        )
    try:
        document = json.loads(text, parse_int=_parse_int)
    except RecursionError:  # the depth pass above should have caught it
        raise JsonProblem(f"{member}: nested too deeply to read") from None
    except ValueError as error:
        raise JsonProblem(f"{member} is not JSON text ({error})") from None
    _walk(document, member)
    return document
