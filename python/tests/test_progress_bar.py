"""Progress bars are drawn on a terminal and nowhere else (logs, pipes, CI output)."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

import pytest

WORK = """
from vorne.progress_bar import progress_bar
with progress_bar({enabled}, total=3, desc="working") as bar:
    for _ in range(3):
        bar.update(1)
print("done")
"""


def on_a_terminal(code):
    """stdout and stderr of a child whose streams are a pseudo-terminal."""
    main, child = pty.openpty()
    # A new pseudo-terminal is 0 columns wide, in which a bar has no room.
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdin=child, stdout=child, stderr=child
    )
    os.close(child)
    chunks = []
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the child closed its side
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(main)
    assert process.wait(timeout=60) == 0
    return b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize("enabled, drawn", [(True, True), (False, False)])
def test_a_terminal_gets_the_bar_unless_it_is_turned_off(enabled, drawn):
    out = on_a_terminal(WORK.format(enabled=enabled))
    assert "done" in out
    assert ("working" in out and "3/3" in out) == drawn, out


def test_a_pipe_gets_no_bar():
    result = subprocess.run(
        [sys.executable, "-c", WORK.format(enabled=True)],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert result.stdout == "done\n"
    assert result.stderr == ""
