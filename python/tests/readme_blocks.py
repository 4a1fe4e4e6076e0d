"""The Python code blocks of the README's quick start, as written there."""

import re
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"


def quick_start_code() -> str:
    text = README.read_text(encoding="utf-8")
    section = text.split("## Python quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```", section, re.M | re.S)
    assert blocks, "the README's Python quick start has no python block"
    return "\n".join(blocks)
