"""Reading a run record's ZIP members with memory bounded by what the file can honestly hold.

A record names its own sizes three times over: ``record.json`` (steps,
agents, checkpoint stride), each ``.npy`` header (dtype and shape), and the
ZIP directory (each member's declared size). ``load_record`` compares them
all before it allocates anything that scales with them, and this module is
how it looks without reading:

- ``Archive`` opens the ZIP and checks every member's declared size against
  what its stored bytes can expand to (deflate expands at most about 1032
  to 1; a stored member is its own size), so a small file cannot declare a
  large member.
- ``Archive.header`` reads an array member's ``.npy`` header alone; the
  member's declared size must be exactly header plus data, so nothing hides
  after the array (``np.load`` would ignore it).
- ``Archive.array`` and ``Archive.text`` read a member in full, never past
  its declared size, and the ZIP's CRC-32 is checked at its end.

Every problem raises ``ArchiveProblem`` whose message names the member.
"""

from __future__ import annotations

import io
import math
import os
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Iterable, Literal, Tuple, cast

import numpy as np
import numpy.typing as npt

from vorne.input_files import open_input

#: Deflate's largest expansion: a 258-byte match coded in about two bits.
DEFLATE_MAX_RATIO = 1032
#: Slack for the members' own framing (a deflate stream of an empty file is two bytes).
_SLACK = 64
#: Largest .npy header read (NumPy's own default guard).
MAX_HEADER_BYTES = 10000
#: Bytes read at a time into an array, so no second copy of a large member is made.
_READ_CHUNK = 1 << 24


class ArchiveProblem(ValueError):
    """A member that cannot be read as it stands; the message names it."""


@dataclass(frozen=True)
class ArrayHeader:
    """An array member as its ``.npy`` header declares it."""

    member: str
    dtype: "np.dtype[Any]"
    shape: Tuple[int, ...]
    fortran_order: bool
    data_offset: int  # bytes of magic and header before the data

    @property
    def data_bytes(self) -> int:
        return math.prod(self.shape) * self.dtype.itemsize


class Archive:
    """An open run-record ZIP; use as a context manager."""

    def __init__(self, source: Path, members: Iterable[str]) -> None:
        self.source = source
        # Regular files only: a device or a FIFO would be read until memory runs out, or forever.
        self._file = open_input(source, "run record")
        try:
            self._zip = zipfile.ZipFile(self._file)
        except BaseException:
            self._file.close()
            raise
        try:
            size = os.fstat(self._zip.fp.fileno()).st_size if self._zip.fp is not None else 0
            names = set(self._zip.namelist())
            self.infos: Dict[str, zipfile.ZipInfo] = {}
            for name in members:
                if name not in names:
                    raise ArchiveProblem(f"not a complete run record: member {name} is missing")
                info = self._zip.getinfo(name)
                self._check_info(info, size)
                self.infos[name] = info
        except BaseException:
            self._zip.close()
            self._file.close()
            raise

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._zip.close()
        self._file.close()

    @staticmethod
    def _check_info(info: zipfile.ZipInfo, archive_bytes: int) -> None:
        name = info.filename
        if info.flag_bits & 0x1:
            raise ArchiveProblem(f"member {name} is encrypted; a run record's members are not")
        if info.compress_type == zipfile.ZIP_STORED:
            largest = info.compress_size
        elif info.compress_type == zipfile.ZIP_DEFLATED:
            largest = info.compress_size * DEFLATE_MAX_RATIO + _SLACK
        else:
            raise ArchiveProblem(
                f"member {name} is compressed with ZIP method {info.compress_type}; "
                "a run record's members are stored or deflated"
            )
        if info.compress_size > archive_bytes:
            raise ArchiveProblem(
                f"member {name} claims {info.compress_size} stored bytes in a file of "
                f"{archive_bytes}: the file is truncated or its directory damaged"
            )
        if info.file_size > largest:
            raise ArchiveProblem(
                f"member {name} declares {info.file_size} bytes, more than its "
                f"{info.compress_size} stored bytes can hold: the directory is damaged"
            )

    def declared_size(self, name: str) -> int:
        return int(self.infos[name].file_size)

    def header(self, name: str) -> ArrayHeader:
        """The member's ``.npy`` header, checked against its declared size."""
        from numpy.lib import format as npy

        try:
            with self._zip.open(self.infos[name]) as stream:
                version = npy.read_magic(stream)
                if version not in ((1, 0), (2, 0)):
                    raise ValueError(
                        f".npy format version {version}; NumPy writes numbers as 1.0 or 2.0"
                    )
                read = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
                shape, fortran_order, dtype = read(stream, max_header_size=MAX_HEADER_BYTES)
                offset = stream.tell()
        except zipfile.BadZipFile as error:
            raise ArchiveProblem(f"member {name} is damaged ({error})") from None
        except Exception as error:  # numpy reports a bad header in several ways
            raise ArchiveProblem(f"member {name} is not a NumPy array file ({error})") from None
        header = ArrayHeader(
            name, np.dtype(dtype), tuple(int(d) for d in shape), bool(fortran_order), int(offset)
        )
        if header.dtype.hasobject:
            raise ArchiveProblem(f"member {name} holds Python objects, not numbers")
        declared = self.declared_size(name)
        expected = header.data_offset + header.data_bytes
        if declared > expected:
            raise ArchiveProblem(
                f"member {name}: {declared - expected} bytes follow the "
                f"{header.dtype} array of shape {header.shape} its header declares"
            )
        if declared < expected:
            raise ArchiveProblem(
                f"member {name} holds {declared} bytes, fewer than the "
                f"{expected} its header declares (shape {header.shape})"
            )
        return header

    def array(self, header: ArrayHeader) -> npt.NDArray[Any]:
        """The member's array, read in place into one allocation of the declared size."""
        name = header.member
        order: Literal["C", "F"] = "F" if header.fortran_order else "C"
        array = np.empty(header.shape, dtype=header.dtype, order=order)
        if array.size == 0:
            # No data bytes (a run of no steps); a view of none cannot be cast to bytes, and
            # the member's size was held to its header above.
            return array
        view = (array.T if header.fortran_order else array).data.cast("B")
        try:
            with self._zip.open(self.infos[name]) as member:
                stream = cast(io.BufferedIOBase, member)  # a ZipExtFile, which reads into buffers
                stream.read(header.data_offset)
                filled = 0
                while filled < len(view):
                    got = stream.readinto(view[filled : filled + _READ_CHUNK])
                    if not got:
                        raise ArchiveProblem(
                            f"member {name} ends after {filled} of its {len(view)} data bytes"
                        )
                    filled += got
                stream.read(1)  # at the end: the CRC-32 is checked
        except zipfile.BadZipFile as error:
            raise ArchiveProblem(
                f"member {name} is damaged ({error}): its bytes are not those "
                "the record was written with"
            ) from None
        except (EOFError, OSError, ValueError, NotImplementedError) as error:
            if isinstance(error, ArchiveProblem):
                raise
            raise ArchiveProblem(f"member {name} cannot be read ({error})") from None
        return np.ascontiguousarray(array)

    def text(self, name: str, limit: int) -> bytes:
        """The member's bytes, refused when it declares more than ``limit``."""
        declared = self.declared_size(name)
        if declared > limit:
            raise ArchiveProblem(
                f"member {name} declares {declared} bytes; a record of this many "
                f"agents holds at most {limit}"
            )
        try:
            return self._zip.read(self.infos[name])
        except zipfile.BadZipFile as error:
            raise ArchiveProblem(
                f"member {name} is damaged ({error}): its bytes are not those "
                "the record was written with"
            ) from None
        except (EOFError, OSError, ValueError, NotImplementedError) as error:
            raise ArchiveProblem(f"member {name} cannot be read ({error})") from None
