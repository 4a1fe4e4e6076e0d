"""``python -m vorne race RACE.toml --entrant NAME=module:attribute ... --out DIR``: hold a race.

Writes ``DIR/record.zip`` (the run record, with the race's definition in it),
``DIR/results.json`` and ``DIR/replay.html``, all or nothing. Entrants come
from the race file's ``[[entrant]]`` tables and from ``--entrant``:
``NAME=module:attribute[,key=value...]`` (a controller, imported from the
current folder, the installed packages or the race file's folder, and run in a
process of its own unless ``--trusted-entrants`` or the race file's
``[isolation] trusted`` says otherwise) or ``NAME=RECORD`` (a submitted run
record, for time trials). ``--time-trial`` leaves out the race file's
``[[entrant]]`` tables: a team holds the announced time trial alone to make
its submission. ``--sign KEY`` signs the record and the results with a key
from ``vorne keys new``. The output folder is resolved and checked before any
entrant starts, and written only after the race. Exit status 0 when
the race was held and written (whatever became of the cars), 1 when it could
not be (no entrant could race, or writing failed after it ran), 2 for a usage
error, an unreadable race file, a race that could not be recorded as asked (a
grid the entrants overlap on, a definition too large for its record) or an
output folder that cannot be used; all of these but the failed write are
found before the race runs. Folders on the way to ``DIR`` are made.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("race_file", metavar="RACE.toml", help="the race file")
    parser.add_argument(
        "--entrant",
        action="append",
        default=[],
        metavar="NAME=TARGET",
        help="NAME=module:attribute[,key=value...] or NAME=RECORD; repeat for each entrant",
    )
    parser.add_argument("--out", required=True, metavar="DIR", help="folder to write the race to")
    parser.add_argument(
        "--checkpoint-every",
        type=int,
        default=100,
        metavar="K",
        help="full-state checkpoint stride of the run record (default 100)",
    )
    parser.add_argument(
        "--sign",
        metavar="KEY",
        help="sign the record and the results with this private key "
        "(made by python -m vorne keys new)",
    )
    parser.add_argument(
        "--rrd",
        action="store_true",
        help="also write DIR/race.rrd for the Rerun viewer (needs the rerun extra)",
    )
    parser.add_argument(
        "--trusted-entrants",
        action="store_true",
        help="run module:attribute entrants in this process (only for code you trust; "
        "by default each runs in a process of its own, with limits)",
    )
    parser.add_argument(
        "--time-trial",
        action="store_true",
        help="leave out the race file's [[entrant]] tables: hold the announced time trial "
        "with the --entrant ones alone, to make a submission",
    )


def run(args: argparse.Namespace) -> int:
    import dataclasses
    import os

    from vorne.progress_bar import progress_bar

    from vorne.event.entrants import parse_entrant
    from vorne.event.organiser import MAX_CHECKPOINT_EVERY, RaceError, entry_problem, hold_race
    from vorne.event.output_dir import OutputDir, OutputError
    from vorne.event.race_file import RaceFileError, load_race_file
    from vorne.event.race_folder import FOLDER_FILES, write_race_folder
    from vorne.event.results import PAGE_FILE, RECORD_FILE, RESULTS_FILE, summary

    def usage(message: str) -> int:
        print(f"vorne race: {message}", file=sys.stderr)
        return 2

    if args.checkpoint_every < 1:
        return usage(f"--checkpoint-every must be at least 1, got {args.checkpoint_every}")
    if args.checkpoint_every > MAX_CHECKPOINT_EVERY:
        return usage(
            f"--checkpoint-every must be at most {MAX_CHECKPOINT_EVERY} (the longest race's "
            f"steps), got {args.checkpoint_every}"
        )
    try:
        race_file = load_race_file(args.race_file)
        extra = [parse_entrant(text) for text in args.entrant]
    except (RaceFileError, ValueError) as error:
        return usage(str(error))
    if args.time_trial and race_file.rules.format != "time_trial":
        return usage(
            f"--time-trial: {args.race_file} holds a {race_file.rules.format!r}; "
            "submitted records enter time trials only"
        )
    entrants = ([] if args.time_trial else race_file.entrants) + extra
    names = [e.name for e in entrants]
    twice = sorted({n for n in names if names.count(n) > 1})
    if twice:
        return usage(f"entrant {twice[0]!r} is given more than once")
    if not entrants:
        return usage(
            "no entrants: give --entrant NAME=module:attribute (or [[entrant]] tables in the "
            "race file)"
        )
    problem = entry_problem(race_file.rules, entrants, args.checkpoint_every)
    if problem is not None:
        return usage(f"{race_file.path}: {problem}")
    if args.rrd:
        try:
            import rerun  # noqa: F401
        except ImportError:
            return usage("--rrd needs rerun-sdk (pip install 'vorne[rerun]')")
    key = None
    if args.sign is not None:
        from vorne.event.signing import SigningError, load_key

        try:
            key = load_key(args.sign)
        except SigningError as error:
            return usage(f"--sign: {error}")
    # Fixed before any entrant runs: a trusted entrant may change this process's folder.
    try:
        out = OutputDir(os.path.abspath(args.out), FOLDER_FILES)
    except OutputError as error:
        return usage(str(error))
    rules = race_file.rules
    isolation = race_file.isolation
    if args.trusted_entrants:
        isolation = dataclasses.replace(isolation, trusted=True)
    try:
        with progress_bar(
            total=rules.max_steps,
            unit="step",
            desc=rules.name[:30],
            leave=False,
            dynamic_ncols=True,
        ) as bar:

            def progress(steps: int) -> None:
                if steps - bar.n >= 200:
                    bar.update(steps - bar.n)

            held = hold_race(
                rules,
                entrants,
                checkpoint_every=args.checkpoint_every,
                on_progress=progress,
                isolation=isolation,
                race_folder=race_file.path.parent,
            )
        if key is not None:
            from vorne.event.signing import sign_race

            sign_race(held.record, held.results, key)
        try:
            size = write_race_folder(held, out, rrd=args.rrd).page_size
        except OutputError as error:
            raise RaceError(f"the race was held but not written: {error}") from None
    except RaceError as error:
        print(f"vorne race: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("vorne race: interrupted; nothing written", file=sys.stderr)
        return 130
    except OSError as error:
        print(
            f"vorne race: {args.out}: could not be written ({error.strerror or error}); nothing "
            "written",
            file=sys.stderr,
        )
        return 1
    shown = Path(args.out)
    print(summary(held.results))
    for refused in held.refused:
        print(f"refused: {refused['name']}: {refused['reason']}")
    print(
        f"wrote {shown / RECORD_FILE}, {shown / RESULTS_FILE} and {shown / PAGE_FILE} "
        f"({size / 1e6:.2f} MB)"
    )
    return 0
