"""``python -m vorne results verify DIR``: check a race's results against its run record.

Replays the record, judges the replay under the rules the record holds, and
compares what that gives with ``results.json``. Exit status 0 when they agree,
1 when they differ (the report says what), 2 when something cannot be read
(the folder, the results, the record, or the race file given with ``--race``).
"""

from __future__ import annotations

import argparse
import sys


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    verify = actions.add_parser(
        "verify",
        help="replay a race's record and check its results",
        description="replay a race's record and check its results",
    )
    verify.add_argument(
        "results", metavar="DIR", help="the race's output folder (or its results.json)"
    )
    verify.add_argument(
        "--race",
        metavar="RACE.toml",
        help="the announced race file: the record's rules must be its rules",
    )


def run(args: argparse.Namespace) -> int:
    from vorne.progress_bar import progress_bar

    from vorne.event.race_file import RaceFileError, load_race_file
    from vorne.event.leaderboard import printable
    from vorne.event.verification import verify_results

    rules = None
    if args.race is not None:
        try:
            rules = load_race_file(args.race).rules
        except RaceFileError as error:
            print(f"vorne results verify: {error}", file=sys.stderr)
            return 2
    bar = progress_bar(unit="step", desc="replaying", leave=False, dynamic_ncols=True)

    def progress(steps: int) -> None:
        if steps - bar.n >= 200:
            bar.update(steps - bar.n)

    def sized(record: object) -> None:
        bar.total = getattr(record, "steps", None)
        bar.refresh()

    try:
        with bar:
            report = verify_results(
                args.results, rules=rules, on_progress=progress, on_record=sized
            )
    except KeyboardInterrupt:
        print("vorne results verify: interrupted", file=sys.stderr)
        return 130
    # A folder name that is not UTF-8 is shown escaped: printing it must not fail.
    text = printable(report.text())
    print(text, file=sys.stderr if report.status == 2 else sys.stdout)
    return report.status
