"""Progress bars for long work, on a terminal only.

A bar redrawn with carriage returns is noise in a log file, a pipe or CI's
output, so a bar is drawn only when its stream (stderr) is a terminal.
"""

from __future__ import annotations

from typing import Any


def progress_bar(enabled: bool = True, **options: Any) -> Any:
    """A tqdm bar with these options, disabled unless ``enabled`` and stderr is a terminal."""
    from tqdm import tqdm

    # tqdm's own rule for None: off when the stream is not a terminal.
    return tqdm(disable=None if enabled else True, **options)
