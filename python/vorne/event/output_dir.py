"""An output folder written whole or not at all.

Files go into a hidden sibling folder first; ``commit`` moves it into place.
A folder already at the target is replaced only when it holds nothing but the
files this kind of output writes (an earlier run of the same command);
anything else is refused before any work is done, as is a place where nothing
can be written (tried by making and removing an empty folder there). Folders
on the way to the target that do not exist are made. A failure or Ctrl-C
before ``commit`` removes the partial folder (and the folders made for it) and
leaves the target as it was.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from pathlib import Path
from types import TracebackType
from typing import Iterable, List, Optional, Type, Union

PathLike = Union[str, "os.PathLike[str]"]


class OutputError(ValueError):
    """The output folder cannot be used; the message says why."""


class OutputDir:
    """``with OutputDir(target, names) as out: write into out.path; out.commit()``."""

    def __init__(self, target: PathLike, names: Iterable[str]) -> None:
        self.target = Path(target)
        self.names = set(names)
        if self.target.exists():
            if not self.target.is_dir():
                raise OutputError(f"{self.target}: exists and is not a folder")
            foreign = sorted(p.name for p in self.target.iterdir() if p.name not in self.names)
            if foreign:
                raise OutputError(
                    f"{self.target}: exists and holds other files ({', '.join(foreign[:3])}"
                    f"{', ...' if len(foreign) > 3 else ''}); choose another folder"
                )
        parent = self.target.parent
        # Folders on the way that do not exist yet are made on entering (and removed again if
        # nothing is committed); the nearest one that does must be a folder we can write in.
        self._missing: List[Path] = []
        ancestor = parent
        while not ancestor.exists() and ancestor != ancestor.parent:
            self._missing.insert(0, ancestor)
            ancestor = ancestor.parent
        if not ancestor.is_dir():
            raise OutputError(f"{self.target}: {ancestor} is not a folder")
        try:
            os.rmdir(tempfile.mkdtemp(prefix=f".{self.target.name}.probe-", dir=ancestor))
        except OSError as error:
            raise OutputError(
                f"{self.target}: nothing can be written in {ancestor} ({error.strerror or error})"
            ) from None
        self.path = parent / f".{self.target.name}.partial-{os.getpid()}"
        self._committed = False
        self._made: List[Path] = []

    def __enter__(self) -> "OutputDir":
        for folder in self._missing:
            if not folder.is_dir():
                folder.mkdir()
                self._made.append(folder)
        shutil.rmtree(self.path, ignore_errors=True)
        self.path.mkdir()
        return self

    def commit(self) -> None:
        """Move the finished folder into place (replacing an earlier output of the same kind)."""
        old = self.target.parent / f".{self.target.name}.old-{os.getpid()}"
        if self.target.exists():
            os.replace(self.target, old)
        try:
            os.replace(self.path, self.target)
        except BaseException:
            if old.exists():
                os.replace(old, self.target)
            raise
        shutil.rmtree(old, ignore_errors=True)
        self._committed = True

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        if not self._committed:
            shutil.rmtree(self.path, ignore_errors=True)
            for folder in reversed(self._made):
                try:
                    folder.rmdir()
                except OSError:
                    break
