"""The README's quick start as written there: its install line and its Python blocks.

Run as a script, prints one of them for scripts/wheel_check.sh:
``readme_blocks.py install`` or ``readme_blocks.py quick-start``.
"""

import re
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def _section() -> str:
    text = README.read_text(encoding="utf-8")
    return text.split("## Python quick start", 1)[1].split("\n## ", 1)[0]


def quick_start_code() -> str:
    blocks = re.findall(r"^```python\n(.*?)^```", _section(), re.M | re.S)
    assert blocks, "the README's Python quick start has no python block"
    return "\n".join(blocks)


def install_line() -> str:
    """The quick start's ``pip install`` command, without its comment."""
    blocks = re.findall(r"^```sh\n(.*?)^```", _section(), re.M | re.S)
    lines = [line.split(" #", 1)[0].strip() for block in blocks for line in block.splitlines()]
    installs = [line for line in lines if line.startswith("pip install")]
    assert len(installs) == 1, f"the README's quick start has {len(installs)} pip install lines"
    return installs[0]


if __name__ == "__main__":
    what = {"install": install_line, "quick-start": quick_start_code}
    if len(sys.argv) != 2 or sys.argv[1] not in what:
        sys.exit("usage: readme_blocks.py install|quick-start")
    print(what[sys.argv[1]]())
