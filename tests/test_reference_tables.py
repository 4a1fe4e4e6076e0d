"""The bit patterns the native tests include are generated from the
independent references; a committed table that the reference no longer
produces is stale, and this fails until it is regenerated."""

import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parents[1] / "core" / "vorne_core" / "tests"

# (generator in reference/, the file it writes beside the native tests)
TABLES = [("l2_reference_cases.py", "l2_conformance_expected.inc")]


def check(generator, table):
    return subprocess.run([sys.executable, generator, "--check", str(table)], cwd=TESTS / "reference",
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("generator, table", TABLES, ids=[t for _, t in TABLES])
def test_committed_tables_are_what_the_reference_generates(generator, table):
    result = check(generator, TESTS / table)
    assert result.returncode == 0, result.stdout + result.stderr


def test_a_stale_table_is_reported(tmp_path):
    generator, table = TABLES[0]
    stale = tmp_path / table
    text = (TESTS / table).read_text()
    # One bit of one pattern changed, as an edit to the model would leave it.
    stale.write_text(text.replace("0x3fc15318c5ecc9d1ULL", "0x3fc15318c5ecc9d0ULL", 1))
    result = check(generator, stale)
    assert result.returncode == 1
    assert "is stale: regenerate it with" in result.stdout
