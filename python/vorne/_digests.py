"""Small digests the run records are checked with, written out in Python.

- ``Fnv1a``: FNV-1a 64, fed exactly as the native ``TrajectoryHash`` is
  (doubles by their bit pattern, least significant byte first, +0.0 and -0.0
  alike; texts as UTF-8 up to the first NUL), so the native configuration
  digest can be recomputed from a manifest's own fields.
- ``fingerprints``: one FNV-1a digest per field of a record's setup, keyed by
  the field's dotted path, so a changed value is named by its field.
- ``input_crc``: CRC-16/CCITT (polynomial 0x1021, start 0xFFFF, the
  ``binascii.crc_hqx(row, 0xFFFF)`` of the row's 16 bytes) of every agent's
  input row at every step. A CRC catches every single flipped bit for certain,
  at two bytes per agent-step.
"""

from __future__ import annotations

import struct
from typing import Any, Dict, Iterable, Mapping

import numpy as np
import numpy.typing as npt

_OFFSET = 0xCBF29CE484222325
_PRIME = 0x100000001B3
_MASK = (1 << 64) - 1


class Fnv1a:
    """FNV-1a 64, fed like the native ``TrajectoryHash``."""

    def __init__(self) -> None:
        self.value = _OFFSET

    def update_bytes(self, data: bytes) -> "Fnv1a":
        h = self.value
        for b in data:
            h = ((h ^ b) * _PRIME) & _MASK
        self.value = h
        return self

    def update_u64(self, bits: int) -> "Fnv1a":
        return self.update_bytes((bits & _MASK).to_bytes(8, "little"))

    def update_double(self, value: float) -> "Fnv1a":
        return self.update_bytes(b"\0" * 8 if value == 0.0 else struct.pack("<d", value))

    def update_text(self, text: str) -> "Fnv1a":
        return self.update_bytes(text.encode("utf-8").split(b"\0", 1)[0])

    def hex(self) -> str:
        return f"{self.value:016x}"


def value_digest(value: Any) -> str:
    """The digest of one plain field value: a number, integer, flag or text (enumerations by
    name)."""
    h = Fnv1a()
    if isinstance(value, bool):
        h.update_u64(int(value))
    elif isinstance(value, int):
        h.update_u64(value)
    elif isinstance(value, float):
        h.update_double(value)
    else:
        h.update_text(str(value))
    return h.hex()


def flatten(prefix: str, value: Any) -> Iterable[tuple[str, Any]]:
    """(dotted path, leaf value) pairs of a plain dict / list tree."""
    if isinstance(value, Mapping):
        for key, item in value.items():
            yield from flatten(f"{prefix}.{key}" if prefix else str(key), item)
    elif isinstance(value, list):
        for index, item in enumerate(value):
            yield from flatten(f"{prefix}[{index}]", item)
    else:
        yield prefix, value


def fingerprints(setup: Mapping[str, Any]) -> Dict[str, str]:
    """Digest of every leaf of a plain setup tree, keyed by its dotted path."""
    return {path: value_digest(value) for path, value in flatten("", setup)}


def _crc_table() -> npt.NDArray[np.uint32]:
    table = np.zeros(256, dtype=np.uint32)
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
        table[byte] = crc & 0xFFFF
    return table


_CRC_TABLE = _crc_table()


def input_crc(inputs: npt.NDArray[np.float64]) -> npt.NDArray[np.uint16]:
    """CRC-16/CCITT of each (steps, agents) row of 2 float64 (little-endian bytes)."""
    rows = np.ascontiguousarray(inputs, dtype="<f8").reshape(-1, 2).view(np.uint8).reshape(-1, 16)
    crc = np.full(rows.shape[0], 0xFFFF, dtype=np.uint32)
    for column in range(16):
        crc = ((crc << 8) & 0xFFFF) ^ _CRC_TABLE[((crc >> 8) ^ rows[:, column]) & 0xFF]
    return crc.astype(np.uint16).reshape(inputs.shape[:2])
