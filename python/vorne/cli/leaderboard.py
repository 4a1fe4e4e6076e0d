"""``python -m vorne leaderboard RESULTS... --out BOARD``: standings from verified results.

Every RESULTS (a race's output folder, or its results.json) is read once and
verified by replaying its record; those that agree are merged into standings
per event and overall, the others are listed apart with the reason and never
ranked. With ``--registry KEYS.toml`` (the organiser's registry of team keys)
entrants are merged by key, and unsigned or unknown-key results are listed
apart, unranked. Writes ``BOARD/index.html``, ``standings.csv``,
``events.csv``, ``unranked.csv`` and ``rejected.csv``, all or nothing
(BOARD's parent folders are made when missing). Exit status 0 when the board
is written (rejections included), 2 for a usage error, a registry that cannot
be read or an output folder that cannot be used.
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "results", nargs="+", metavar="RESULTS", help="race output folders (or results.json files)"
    )
    parser.add_argument(
        "--out", required=True, metavar="BOARD", help="folder to write the leaderboard to"
    )
    parser.add_argument(
        "--registry",
        metavar="KEYS.toml",
        help="the organiser's registry of team keys: merge entrants by key",
    )


def run(args: argparse.Namespace) -> int:
    from vorne.progress_bar import progress_bar

    from vorne.event.leaderboard import FILES, build, collect, printable, write_board
    from vorne.event.output_dir import OutputDir, OutputError
    from vorne.event.registry import RegistryError, load_registry

    shown = printable(os.fsdecode(args.out))

    def usage(message: str) -> int:
        print(f"vorne leaderboard: {printable(message)}", file=sys.stderr)
        return 2

    registry = None
    if args.registry is not None:
        try:
            registry = load_registry(args.registry)
        except RegistryError as error:
            return usage(str(error))
    try:
        # The docs' examples write to out/board: make the folders above it.
        Path(args.out).parent.mkdir(parents=True, exist_ok=True)
        out = OutputDir(args.out, FILES)
    except OutputError as error:
        return usage(str(error))
    except OSError as error:
        return usage(f"{shown}: its folder cannot be made ({error.strerror or error})")
    try:
        with out:
            with progress_bar(
                total=len(args.results),
                unit="result",
                desc="verifying",
                leave=False,
                dynamic_ncols=True,
            ) as bar:

                def advance(source: str) -> None:
                    bar.set_postfix_str(source[-40:], refresh=False)
                    if bar.n < bar.total:
                        bar.update(1)

                accepted, rejected = collect(args.results, advance)
            board = build(accepted, rejected, registry)
            write_board(board, out.path)
            out.commit()
    except KeyboardInterrupt:
        print("vorne leaderboard: interrupted; nothing written", file=sys.stderr)
        return 130
    except OSError as error:
        return usage(f"{shown}: cannot be written ({error.strerror or error}); nothing written")
    for r in board.rejected:
        print(f"rejected {r.source}: {r.reason}", file=sys.stderr)
    print(
        f"{len(accepted)} result(s) accepted, {len(rejected)} rejected; {len(board.standings)} "
        f"entrant(s) in {len(board.events)} event(s)"
    )
    if board.unranked:
        print(
            f"{len(board.unranked)} verified result(s) not ranked (unsigned or unknown key): see "
            "unranked.csv"
        )
    for s in board.standings[:10]:
        print(f"{s.rank:>3}. {s.entrant}  {s.points} point(s)")
    print(f"wrote {printable(str(Path(shown) / 'index.html'))} and the CSV files beside it")
    return 0
