"""Writes every table of expected bit patterns that the native tests include,
from the independent references, or checks that the committed ones are current.

Usage (from any directory):
    python3 core/vorne_core/tests/reference/generate_tables.py            # refresh the committed tables
    python3 core/vorne_core/tests/reference/generate_tables.py --out DIR  # write them into DIR
    python3 core/vorne_core/tests/reference/generate_tables.py --check DIR
        # regenerate into a temporary directory and compare with DIR's copies;
        # exit 1 naming every stale or missing table

A tier with a table adds one line to TABLES: the file name and the function of
its cases module that returns the text.
"""  # noqa: E501  (commands to copy, comments aligned)

import argparse
import filecmp
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import l1_reference_cases  # noqa: E402
import l2_reference_cases  # noqa: E402

# The directory of the native tests that include the tables.
NATIVE_TESTS = os.path.dirname(HERE)

TABLES = [
    (l1_reference_cases.TABLE, l1_reference_cases.expected_inc),
    (l2_reference_cases.TABLE, l2_reference_cases.expected_inc),
]

REFRESH = "python3 core/vorne_core/tests/reference/generate_tables.py"


def write(directory):
    for name, text in TABLES:
        with open(os.path.join(directory, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text())


def check(directory):
    """Names of the tables in `directory` that differ from a fresh generation."""
    with tempfile.TemporaryDirectory() as fresh:
        write(fresh)
        return [
            name
            for name, _ in TABLES
            if not os.path.isfile(os.path.join(directory, name))
            or not filecmp.cmp(
                os.path.join(fresh, name), os.path.join(directory, name), shallow=False
            )
        ]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--out", metavar="DIR", help="write the tables into DIR")
    group.add_argument("--check", metavar="DIR", help="compare DIR's tables with fresh ones")
    args = parser.parse_args(argv[1:])
    if args.check is not None:
        stale = check(args.check)
        for name in stale:
            print("%s is stale: regenerate it with %s" % (os.path.join(args.check, name), REFRESH))
        return 1 if stale else 0
    write(args.out if args.out is not None else NATIVE_TESTS)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
