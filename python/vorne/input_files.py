"""Opening files we are handed to read (race files, run records, submissions) without trusting them.

A path given as input may name anything: a device that never ends
(``/dev/zero``), a FIFO that blocks until someone writes to it, a folder, a
file far larger than its kind can be. ``open_input`` opens it without
blocking, takes only a regular file, and checks its size before a byte is
read; ``read_input`` then reads it whole, never past the size it had when
opened (a file that grows meanwhile is refused, not read on). Every refusal
is ``InputFileError``, one line naming the file and what it is; a missing
file or a folder raises ``FileNotFoundError`` or ``IsADirectoryError`` as
``open`` does, for the caller to word.
"""

from __future__ import annotations

import os
import stat
from pathlib import Path
from typing import BinaryIO, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

_KINDS = (
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
)


class InputFileError(ValueError):
    """A file that cannot be taken as input; the message names it and says why."""


def _kind(mode: int) -> str:
    return next((name for test, name in _KINDS if test(mode)), "not a regular file")


def open_input(path: PathLike, what: str, limit: Optional[int] = None) -> BinaryIO:
    """``path`` opened for reading in binary, when it is a regular file of at most ``limit``
    bytes (any size for None); ``what`` names the kind of file in the messages ("race file")."""
    source = Path(path)
    try:
        # O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
        fd = os.open(
            source, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
        )
    except (FileNotFoundError, IsADirectoryError):
        raise  # each caller words these as it always has
    except OSError as error:
        raise InputFileError(f"{source}: cannot be read ({error.strerror or error})") from None
    try:
        info = os.fstat(fd)
        if stat.S_ISDIR(info.st_mode):
            raise InputFileError(f"{source}: is a folder, not a {what}")
        if not stat.S_ISREG(info.st_mode):
            raise InputFileError(
                f"{source}: is {_kind(info.st_mode)}, not a {what} (a regular file)"
            )
        if limit is not None and info.st_size > limit:
            raise InputFileError(
                f"{source}: {info.st_size} bytes, more than the {limit} a {what} may hold"
            )
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def read_input(path: PathLike, what: str, limit: int) -> bytes:
    """The bytes of a regular file of at most ``limit`` bytes (``open_input``'s checks), read
    whole."""
    with open_input(path, what, limit) as stream:
        size = os.fstat(stream.fileno()).st_size
        data = stream.read(size + 1)
    if len(data) > size:
        raise InputFileError(
            f"{Path(path)}: grew while it was read; a {what} must not change meanwhile"
        )
    return data
