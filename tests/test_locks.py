"""The locks of the Python packages: current, consistent, and stale ones found in one line."""

import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "locks.py"
_spec = importlib.util.spec_from_file_location("locks", SCRIPT)
locks = importlib.util.module_from_spec(_spec)
sys.modules["locks"] = locks  # dataclasses look their module up by name
_spec.loader.exec_module(locks)

REGENERATE = "regenerate the locks with: bash scripts/lock.sh"


def test_the_repository_locks_are_current():
    assert locks.check(ROOT) == []


def test_the_readme_pyproject_and_locks_name_the_same_python_versions():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    named = re.search(r"CPython (3\.\d+) to (3\.\d+)", readme.split("## Two commands", 1)[1])
    assert named, "the README's two commands do not name the supported Python versions"
    assert (named.group(1), named.group(2)) == (locks.PYTHONS[0], locks.PYTHONS[-1])
    assert locks.PYTHONS == tuple(
        f"3.{n}" for n in range(int(locks.PYTHONS[0][2:]), int(locks.PYTHONS[-1][2:]) + 1)
    )
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert f'requires-python = ">={locks.PYTHONS[0]}"' in pyproject
    folders = sorted(p.name for p in (ROOT / "requirements").glob("py3.*"))
    assert folders == sorted(f"py{v}" for v in locks.PYTHONS)


@pytest.mark.parametrize("python", locks.PYTHONS)
def test_every_purpose_gets_the_test_locks_versions(python):
    """A package has one version whichever purpose installed it, so the example
    program, the wheel and the tests run on the same set."""
    _, tested = locks.read_lock(locks.lock_path(ROOT, python, "test"))
    for purpose in ("main", "wheel"):
        _, pins = locks.read_lock(locks.lock_path(ROOT, python, purpose))
        assert pins, purpose
        differ = {
            name: (pin.version, tested.get(name))
            for name, pin in pins.items()
            if tested.get(name) is None or tested[name].version != pin.version
        }
        assert not differ, f"{purpose} of Python {python}: {differ}"


@pytest.fixture
def tree(tmp_path):
    """A small requirements tree with one current lock for Python 3.11's test purpose."""
    req = tmp_path / "requirements"
    req.mkdir()
    (req / "build.in").write_text("pybind11>=3\n")
    (req / "test.in").write_text(
        '# the tests\n-r build.in\ntqdm>=4.60  # bars\ntomli>=1.1; python_version < "3.11"\n'
    )
    lock = locks.lock_path(tmp_path, "3.11", "test")
    lock.parent.mkdir()
    lock.write_text(
        "# made by hand for the test\n"
        f"{locks.inputs_line(tmp_path, req / 'test.in')}\n"
        "pybind11==3.1.0 \\\n    --hash=sha256:aa \\\n    --hash=sha256:bb\n"
        "    # via -r requirements/build.in\n"
        "tqdm==4.70.2 \\\n    --hash=sha256:cc\n    # via -r requirements/test.in\n"
    )
    return tmp_path


def replace(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))


def test_a_current_lock_passes_and_a_marker_that_does_not_apply_needs_no_pin(tree):
    locks.check_lock(tree, "3.11", "test")  # tomli is for Python before 3.11 only


LOCK = "requirements/py3.11/test.txt"


@pytest.mark.parametrize(
    "spoil, message",
    [
        (
            lambda t: replace(t / "requirements/build.in", ">=3", ">=3.1"),
            f"requirements/build.in changed since {LOCK} was made; {REGENERATE}",
        ),
        (
            lambda t: replace(t / "requirements/test.in", "# the tests", "# the tests, edited"),
            f"requirements/test.in changed since {LOCK} was made; {REGENERATE}",
        ),
        (
            lambda t: replace(t / LOCK, "tqdm==4.70.2", "tqdm==4.59.0"),
            f"{LOCK}: tqdm==4.59.0 is outside >=4.60 that requirements/test.in asks for; "
            f"{REGENERATE}",
        ),
        (
            lambda t: replace(t / LOCK, "tqdm==4.70.2 \\\n    --hash=sha256:cc\n", ""),
            f"{LOCK}: tqdm is not pinned but requirements/test.in asks for it; {REGENERATE}",
        ),
        (
            lambda t: replace(t / LOCK, " \\\n    --hash=sha256:cc", ""),
            f"{LOCK}: tqdm==4.70.2 has no hash; {REGENERATE}",
        ),
        (
            lambda t: replace(t / LOCK, "# inputs: ", "# "),
            f"{LOCK} does not say what it was made from; {REGENERATE}",
        ),
        (lambda t: (t / LOCK).unlink(), f"{LOCK} is missing; make it with: bash scripts/lock.sh"),
    ],
    ids=[
        "included file edited",
        "own file edited",
        "pin outside its range",
        "pin dropped",
        "hash dropped",
        "no inputs line",
        "lock missing",
    ],
)
def test_a_lock_out_of_step_is_named_with_the_command_that_mends_it(tree, spoil, message):
    spoil(tree)
    with pytest.raises(locks.LockError) as caught:
        locks.check_lock(tree, "3.11", "test")
    assert str(caught.value) == message


def test_the_installer_lock_is_checked_like_the_others(tmp_path):
    shutil.copytree(ROOT / "requirements", tmp_path / "requirements")
    assert locks.check(tmp_path) == []
    with open(tmp_path / "requirements" / "uv.in", "a") as edited:
        edited.write("# edited\n")
    assert locks.check(tmp_path) == [
        f"requirements/uv.in changed since requirements/uv.txt was made; {REGENERATE}"
    ]


def test_the_check_says_in_one_line_which_file_to_regenerate(tmp_path):
    shutil.copytree(ROOT / "requirements", tmp_path / "requirements")
    with open(tmp_path / "requirements" / "test.in", "a") as edited:
        edited.write("rich>=13\n")
    result = subprocess.run(
        [sys.executable, SCRIPT, "--root", tmp_path, "check"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f"locks: requirements/test.in changed since requirements/py{locks.PYTHONS[0]}/test.txt "
        f"was made; {REGENERATE} ({len(locks.PYTHONS) - 1} more lock(s) out of step)"
    ]
