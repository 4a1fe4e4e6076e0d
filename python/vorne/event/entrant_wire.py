"""The messages between the organiser and an entrant's process, over a pair of pipes.

A message is a 4-byte little-endian length and that many bytes, the first of
which says what it is.

organiser -> entrant: ``SETUP`` (JSON: the rules, the entrant, the module
search path, the limits), then one ``STEP`` per step (the input row, the
time, the seed of the car's stream and its state as doubles). entrant ->
organiser: ``READY`` or ``FAILED`` (the reason) once, then per step
``COMMAND`` (steer_cmd, accel_cmd) or ``FAILED``.
"""

from __future__ import annotations

import os
import struct
from typing import Optional

SETUP = b"I"
STEP = b"S"
READY = b"R"
COMMAND = b"C"
FAILED = b"E"

_LENGTH = struct.Struct("<I")
STEP_HEAD = struct.Struct("<qdQ")  #: input row, time [s], stream seed; the state's doubles follow
COMMAND_BODY = struct.Struct("<dd")

# What the organiser reads from an entrant at most in one message: a reason, or a command.
MAX_REPLY = 16 * 1024


class WireError(Exception):
    """The other end closed its pipe, or sent something that is not a message."""


def frame(kind: bytes, body: bytes = b"") -> bytes:
    return _LENGTH.pack(len(kind) + len(body)) + kind + body


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def read_exactly(fd: int, count: int) -> bytes:
    """``count`` bytes from a blocking descriptor; ``WireError`` at the end of the stream."""
    parts = []
    while count:
        chunk = os.read(fd, min(count, 1 << 20))
        if not chunk:
            raise WireError("the pipe was closed")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


def read_message(fd: int, limit: Optional[int] = None) -> bytes:
    """One whole message (kind byte first) from a blocking descriptor."""
    (length,) = _LENGTH.unpack(read_exactly(fd, _LENGTH.size))
    if length == 0 or (limit is not None and length > limit):
        raise WireError(f"a message of {length} bytes")
    return read_exactly(fd, length)
