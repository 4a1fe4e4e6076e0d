"""Every Python block of the README and of the pages in docs/ runs as written: the blocks
of one page, in order, as one script in a fresh interpreter in an empty folder."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
# Pages whose blocks start a Ray or Dask cluster or fit a car (tens of seconds),
# left to the test command.
SLOW = {"sweeps.md", "identification.md"}


def python_blocks(page: Path) -> str:
    text = page.read_text(encoding="utf-8")
    return "\n".join(re.findall(r"^```python\n(.*?)^```", text, re.M | re.S))


@pytest.mark.parametrize(
    "page",
    [
        pytest.param(page, id=page.name, marks=[pytest.mark.slow] if page.name in SLOW else [])
        for page in PAGES
        if python_blocks(page)
    ],
)
def test_python_blocks_of_the_page_run_as_written(tmp_path, page):
    (tmp_path / "blocks.py").write_text(python_blocks(page), encoding="utf-8")
    env = dict(os.environ, MPLBACKEND="Agg")
    result = subprocess.run(
        [sys.executable, "blocks.py"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert result.returncode == 0, f"{page.name}:\n{result.stdout[-2000:]}\n{result.stderr[-4000:]}"
