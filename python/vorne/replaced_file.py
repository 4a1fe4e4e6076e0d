"""Writing a file whole or not at all.

``with replacing(target) as partial:`` yields a temporary path beside ``target``, named
``.NAME.PID-RANDOM.partial`` so that two writers of one file never share it; whatever is
written there replaces ``target`` in one rename when the block ends, and a failure or Ctrl-C
inside it removes the temporary file and leaves ``target`` as it was.
"""

from __future__ import annotations

import contextlib
import os
import uuid
from pathlib import Path
from typing import Iterator, Union

PathLike = Union[str, "os.PathLike[str]"]


@contextlib.contextmanager
def replacing(target: PathLike) -> Iterator[Path]:
    """The temporary path to write ``target``'s new content to (see the module's note)."""
    final = Path(target)
    partial = final.with_name(f".{final.name}.{os.getpid()}-{uuid.uuid4().hex[:12]}.partial")
    try:
        yield partial
        os.replace(partial, final)
    except BaseException:
        partial.unlink(missing_ok=True)
        raise
