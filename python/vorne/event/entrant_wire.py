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
    """All of ``data`` to a blocking descriptor."""
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


class Reader:
    """Whole messages (kind byte first) from a blocking descriptor, read in as few calls as the
    pipe allows (a step's question usually arrives in one)."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.buffer = b""

    def _fill(self, count: int) -> None:
        while len(self.buffer) < count:
            chunk = os.read(self.fd, max(1 << 16, count - len(self.buffer)))
            if not chunk:
                raise WireError("the pipe was closed")
            self.buffer += chunk

    def message(self) -> bytes:
        self._fill(_LENGTH.size)
        (length,) = _LENGTH.unpack_from(self.buffer)
        if length == 0:
            raise WireError("an empty message")
        self._fill(_LENGTH.size + length)
        end = _LENGTH.size + length
        message, self.buffer = self.buffer[_LENGTH.size : end], self.buffer[end:]
        return message
