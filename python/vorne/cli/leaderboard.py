"""``python -m vorne leaderboard RESULTS... --out BOARD``: standings from verified results.

Every RESULTS (a race's output folder, or its results.json) is verified by
replaying its record; those that agree are merged into standings per event
and overall, the others are listed apart with the reason and never ranked.
Writes ``BOARD/index.html``, ``standings.csv``, ``events.csv`` and
``rejected.csv``, all or nothing. Exit status 0 when the board is written
(rejections included), 2 for a usage error or an output folder that cannot be
used.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("results", nargs="+", metavar="RESULTS", help="race output folders (or results.json files)")
    parser.add_argument("--out", required=True, metavar="BOARD", help="folder to write the leaderboard to")


def run(args: argparse.Namespace) -> int:
    from vorne.progress_bar import progress_bar

    from vorne.event.leaderboard import FILES, build, collect, write_board
    from vorne.event.output_dir import OutputDir, OutputError

    try:
        out = OutputDir(args.out, FILES)
    except OutputError as error:
        print(f"vorne leaderboard: {error}", file=sys.stderr)
        return 2
    try:
        with out:
            with progress_bar(total=len(args.results), unit="result", desc="verifying", leave=False,
                              dynamic_ncols=True) as bar:
                def advance(source: str) -> None:
                    bar.set_postfix_str(source[-40:], refresh=False)
                    if bar.n < bar.total:
                        bar.update(1)

                accepted, rejected = collect(args.results, advance)
            board = build(accepted, rejected)
            write_board(board, out.path)
            out.commit()
    except KeyboardInterrupt:
        print("vorne leaderboard: interrupted; nothing written", file=sys.stderr)
        return 130
    target = Path(args.out)
    for r in board.rejected:
        print(f"rejected {r.source}: {r.reason}", file=sys.stderr)
    print(f"{len(accepted)} result(s) accepted, {len(rejected)} rejected; {len(board.standings)} entrant(s) "
          f"in {len(board.events)} event(s)")
    for s in board.standings[:10]:
        print(f"{s.rank:>3}. {s.entrant}  {s.points} point(s)")
    print(f"wrote {target / 'index.html'} and the CSV files beside it")
    return 0
