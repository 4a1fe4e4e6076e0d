"""The style and static checks fail on a bad file and pass on a good one.

scripts/lint.sh, given files, runs clang-format and clang-tidy with the
project's configuration on just those. The whole tree is checked by the test
command itself, which runs the script without arguments.
"""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(
    not (shutil.which("clang-format") and shutil.which("clang-tidy")), reason="needs clang tools"
)

GOOD = """\
#include "vorne/math.hpp"

double wrapped(double angle) { return vorne::wrap_to_pi(angle); }
"""

CASES = {
    # Four-space indentation and a brace on its own line: not the house style.
    "misformatted": ("double wrapped(double angle)\n{\n    return angle;\n}\n", "clang-format"),
    # In the house style, but a real fault: a string read after it was moved from.
    "faulty": (
        "#include <string>\n#include <utility>\n\n"
        "std::string twice(std::string text) {\n"
        "  std::string moved = std::move(text);\n"
        "  return moved + text;\n"
        "}\n",
        "bugprone-use-after-move",
    ),
}


def lint(path):
    return subprocess.run(
        ["bash", "scripts/lint.sh", str(path)], cwd=ROOT, capture_output=True, text=True
    )


def test_a_file_in_the_house_style_without_faults_passes(tmp_path):
    good = tmp_path / "good.cpp"
    good.write_text(GOOD)
    result = lint(good)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("case", CASES)
def test_a_bad_file_fails_and_is_named(tmp_path, case):
    text, tool_word = CASES[case]
    bad = tmp_path / f"{case}.cpp"
    bad.write_text(text)
    result = lint(bad)
    assert result.returncode != 0
    output = result.stdout + result.stderr
    assert str(bad) in output and tool_word in output


# The Python side: the repository's own ruff settings, as scripts/lint.sh applies them to the tree.
PY_CASES = {
    "fits": ('y = "' + "a" * 94 + '"\n', None),
    "too long": ('y = "' + "a" * 95 + '"\n', "E501"),
    "unused import": ("import os\n", "F401"),
    "not laid out": ("x=[1,2]\n", "would be reformatted"),
}


@pytest.mark.parametrize("case", PY_CASES)
def test_the_python_checks_hold_the_house_rules(tmp_path, case):
    text, finding = PY_CASES[case]
    path = tmp_path / f"{case.replace(' ', '_')}.py"
    path.write_text(text)
    ruff = [str(ROOT / ".venv" / "bin" / "ruff"), "--config", str(ROOT / "pyproject.toml")]
    checked = subprocess.run(
        [*ruff[:1], "check", *ruff[1:], "--no-cache", str(path)], capture_output=True, text=True
    )
    laid_out = subprocess.run(
        [*ruff[:1], "format", *ruff[1:], "--check", "--no-cache", str(path)],
        capture_output=True,
        text=True,
    )
    output = checked.stdout + checked.stderr + laid_out.stdout + laid_out.stderr
    if finding is None:
        assert checked.returncode == 0 and laid_out.returncode == 0, output
    else:
        assert finding in output, output
