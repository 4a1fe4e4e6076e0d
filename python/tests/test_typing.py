"""Types: the shipped stubs are current, the examples type-check, mistakes are caught.

Runs the two checkers users have, mypy and basedpyright (pyright with its own
Node.js, so it works offline), against the installed package.
"""

import importlib
import re
import subprocess
import sys
from pathlib import Path

import _vorne
import vorne
import pytest
from readme_blocks import quick_start_code

# The checkers take tens of seconds: the quick loop leaves them to the test command.
pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[2]
MISTAKES = Path(__file__).with_name("typing") / "mistakes.py"
EXAMPLES = [
    ROOT / "examples/conformance_report.py",
    ROOT / "examples/lockstep_replay.py",
    ROOT / "examples/train_ppo.py",
]
CACHE = ROOT / "build" / "typing-cache"


def checker_cache(name):
    """A cache folder per checker version: another version's cache can crash a checker."""
    from importlib.metadata import version

    return CACHE / f"{name}-{version(name)}"


def run(*command, cwd=ROOT):
    return subprocess.run(
        [str(c) for c in command], capture_output=True, text=True, cwd=cwd, timeout=600
    )


def mypy(*args):
    return run(
        sys.executable,
        "-m",
        "mypy",
        "--cache-dir",
        checker_cache("mypy"),
        "--no-error-summary",
        "--hide-error-context",
        *args,
    )


def basedpyright(*paths):
    executable = Path(sys.executable).with_name("basedpyright")
    return run(executable, "--pythonpath", sys.executable, "--level", "error", *paths)


def reported_lines(output, path):
    pattern = re.compile(rf"^\s*{re.escape(str(path))}:(\d+)(?::\d+ -|:) error", re.M)
    return {int(line) for line in pattern.findall(output)}


def test_shipped_stubs_are_what_the_generator_makes_of_the_installed_module(tmp_path):
    result = run(sys.executable, "-m", "pybind11_stubgen", "_vorne", "-o", tmp_path)
    assert result.returncode == 0, result.stderr
    assert "ERROR" not in result.stderr, result.stderr
    fresh = (tmp_path / "_vorne.pyi").read_text(encoding="utf-8")
    # Beside the module for pyright and editors, and as a stub-only package for mypy.
    beside = Path(_vorne.__file__).with_name("_vorne.pyi")
    for shipped in (beside, beside.parent / "_vorne-stubs" / "__init__.pyi"):
        assert shipped.read_text(encoding="utf-8") == fresh, shipped
    assert "object at 0x" not in fresh


def built(module: str) -> bool:
    try:
        importlib.import_module(f"vorne.{module}")
    except ImportError:
        return False
    return True


@pytest.mark.parametrize(
    "module",
    [
        "_vorne_batch",
        "_vorne_sweep",
        "_vorne_race",
        "_vorne_race_env",
        "_vorne_control",
        pytest.param(
            "_vorne_portable",
            marks=pytest.mark.skipif(
                not built("_vorne_portable"), reason="this build has no portable maths backend"
            ),
        ),
    ],
)
def test_package_stubs_of_generated_modules_are_current(tmp_path, module):
    """The package's own extension modules whose stubs are the generator's, shipped as files."""
    result = run(sys.executable, "-m", "pybind11_stubgen", f"vorne.{module}", "-o", tmp_path)
    assert result.returncode == 0, result.stderr
    shipped = Path(vorne.__file__).with_name(f"{module}.pyi")
    assert shipped.read_text(encoding="utf-8") == (tmp_path / "vorne" / f"{module}.pyi").read_text(
        encoding="utf-8"
    ), f"{shipped} is stale: regenerate it with pybind11-stubgen"


@pytest.fixture(scope="module")
def checked_files(tmp_path_factory):
    """The examples and the README's quick start."""
    quick_start = tmp_path_factory.mktemp("readme") / "quick_start.py"
    quick_start.write_text(quick_start_code(), encoding="utf-8")
    return [*EXAMPLES, quick_start]


def test_mypy_passes_on_the_package_the_examples_and_the_quick_start(checked_files):
    result = mypy("--strict", "-p", "vorne")
    assert result.returncode == 0, result.stdout + result.stderr
    result = mypy("--check-untyped-defs", *checked_files)
    assert result.returncode == 0, result.stdout + result.stderr


def test_basedpyright_passes_on_the_examples_and_the_quick_start(checked_files):
    result = basedpyright(*checked_files)
    assert result.returncode == 0, result.stdout + result.stderr


def test_both_checkers_catch_every_deliberate_mistake_and_nothing_else():
    lines = MISTAKES.read_text(encoding="utf-8").splitlines()
    marked = {number for number, line in enumerate(lines, 1) if line.endswith("# mistake")}
    assert len(marked) >= 8
    by_mypy = mypy(MISTAKES)
    assert reported_lines(by_mypy.stdout, MISTAKES.relative_to(ROOT)) == marked, by_mypy.stdout
    by_pyright = basedpyright(MISTAKES)
    assert reported_lines(by_pyright.stdout, MISTAKES) == marked, by_pyright.stdout
