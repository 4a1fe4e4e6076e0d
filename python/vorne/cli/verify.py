"""``python -m vorne verify RECORD [OTHER]``: replay a run record and say where it parts, or
compare two records of one configuration.

Exit status 0 when everything matches, 1 when something differs (the report
says what; two records of two maths backends or of two setups are reported in
one line, with status 1 too, since the records do not agree), 2 when a file is
not a readable record (damaged, truncated, of an unknown version), names a
maths backend this build lacks, or cannot be opened.
"""

from __future__ import annotations

import argparse
import sys
from typing import Callable, Optional, TypeVar

T = TypeVar("T")

_EPILOG = (
    "With one record: rebuild the run, replay its inputs and compare with what was recorded. "
    "With two: compare the two runs as recorded, neither replayed: MATCH when the setups, "
    "inputs, per-step state hashes, shared checkpoint states and trajectory hashes are the "
    "same; DIFFER naming the first step and agent where they part and the fields that differ; "
    "OTHER BACKENDS or OTHER CONFIGURATIONS in one line for records of two maths backends or "
    "two setups. Exit status: 0 match, 1 differ (the one-line outcomes included), 2 a file "
    "that is not a readable record, names a backend this build lacks, or cannot be read."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.epilog = _EPILOG
    parser.add_argument("record", help="run record file (vorne.save_record)")
    parser.add_argument(
        "other",
        nargs="?",
        metavar="other_record",
        help="a second run record of the same configuration: compare the two as recorded "
        "instead of replaying one",
    )
    parser.add_argument(
        "--no-rerun",
        action="store_true",
        help="after a difference, do not re-run the later stretches from their "
        "recorded starting states (one record only)",
    )


def _guarded(path: str, call: Callable[[], T]) -> Optional[T]:
    """``call()``, or ``None`` after one line on stderr saying what is wrong with ``path``."""
    from vorne.maths import MissingBackendError
    from vorne.run_record import RecordFormatError

    try:
        return call()
    except RecordFormatError as error:
        print(f"vorne verify: {error}", file=sys.stderr)
    except MissingBackendError as error:
        print(f"vorne verify: {path}: {error}", file=sys.stderr)
    except OSError as error:
        print(f"vorne verify: {path}: cannot be read ({error})", file=sys.stderr)
    except MemoryError:
        print(
            f"vorne verify: {path}: the record's arrays do not fit in this machine's memory",
            file=sys.stderr,
        )
    return None


def _compare(args: argparse.Namespace) -> int:
    from vorne.compare import compare_records
    from vorne.maths import check_math
    from vorne.run_record import RunRecord, load_record

    def checked(path: str) -> Callable[[], RunRecord]:
        def read() -> RunRecord:
            rec = load_record(path)
            check_math(rec.maths, "record.json: maths")  # a backend this build lacks
            return rec

        return read

    first = _guarded(args.record, checked(args.record))
    if first is None:
        return 2
    second = _guarded(args.other, checked(args.other))
    if second is None:
        return 2
    report = compare_records(first, second, names=(args.record, args.other))
    print(report.text())
    return report.status


def run(args: argparse.Namespace) -> int:
    from vorne.verify import verify

    try:
        if args.other is not None:
            if args.no_rerun:
                print(
                    "vorne verify: --no-rerun applies to one record; two records are compared "
                    "as recorded, neither replayed",
                    file=sys.stderr,
                )
                return 2
            return _compare(args)
        report = _guarded(
            args.record, lambda: verify(args.record, rerun_stretches=not args.no_rerun)
        )
    except KeyboardInterrupt:
        print("vorne verify: interrupted", file=sys.stderr)
        return 130
    if report is None:
        return 2
    print(report.text())
    return report.status
