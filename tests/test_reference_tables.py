"""The bit patterns the native tests include are generated from the
independent references by one script; a committed table that the references
no longer produce is stale, and this fails until it is regenerated."""

import pathlib
import shutil
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1] / "core" / "vorne_core" / "tests"
GENERATOR = TESTS / "reference" / "generate_tables.py"
sys.path.insert(0, str(GENERATOR.parent))

import generate_tables  # noqa: E402

TABLES = [name for name, _ in generate_tables.TABLES]
REFRESH = "python3 core/vorne_core/tests/reference/generate_tables.py"


def check(directory):
    return subprocess.run(
        [sys.executable, str(GENERATOR), "--check", str(directory)],
        capture_output=True,
        text=True,
        timeout=600,
    )


def test_committed_tables_are_what_the_references_generate():
    result = check(TESTS)
    assert result.returncode == 0, result.stdout + result.stderr


def flip_one_bit(path, pattern):
    text = path.read_text()
    assert pattern in text
    # The last digit of one pattern changed, as an edit to a model would leave it.
    path.write_text(text.replace(pattern, pattern[:-1] + ("0" if pattern[-1] != "0" else "1"), 1))


@pytest.mark.parametrize(
    "table, spoil",
    [
        ("l2_conformance_expected.inc", lambda p: flip_one_bit(p, "0x3fc15318c5ecc9d1")),
        ("l1_bicycle_expected.inc", lambda p: flip_one_bit(p, "0x1.886a80db6f1e0")),
        ("l1_bicycle_expected.inc", lambda p: p.unlink()),
    ],
    ids=["l2 pattern", "l1 value", "l1 missing"],
)
def test_a_stale_table_is_named_with_the_command_that_refreshes_it(tmp_path, table, spoil):
    for name in TABLES:
        shutil.copy(TESTS / name, tmp_path / name)
    spoil(tmp_path / table)
    result = check(tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "%s is stale: regenerate it with %s" % (tmp_path / table, REFRESH)
    ]
