"""``python -m vorne verify RECORD``: replay a run record and say where it parts.

Exit status 0 when everything matches, 1 when something differs (the report
says what), 2 when the file is not a readable record (damaged, truncated, of an
unknown version), names a maths backend this build lacks, or cannot be opened.
"""

from __future__ import annotations

import argparse
import sys


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("record", help="run record file (vorne.save_record)")
    parser.add_argument(
        "--no-rerun",
        action="store_true",
        help="after a difference, do not re-run the later stretches from their "
        "recorded starting states",
    )


def run(args: argparse.Namespace) -> int:
    from vorne.maths import MissingBackendError
    from vorne.run_record import RecordFormatError
    from vorne.verify import verify

    try:
        report = verify(args.record, rerun_stretches=not args.no_rerun)
    except RecordFormatError as error:
        print(f"vorne verify: {error}", file=sys.stderr)
        return 2
    except MissingBackendError as error:
        print(f"vorne verify: {args.record}: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(f"vorne verify: {args.record}: cannot be read ({error})", file=sys.stderr)
        return 2
    except MemoryError:
        print(
            f"vorne verify: {args.record}: the record's arrays do not fit in this machine's memory",
            file=sys.stderr,
        )
        return 2
    except KeyboardInterrupt:
        print("vorne verify: interrupted", file=sys.stderr)
        return 130
    print(report.text())
    return report.status
