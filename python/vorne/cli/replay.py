"""``python -m vorne replay RECORD --plot OUT.png``: draw a recorded run.

Replays the record's inputs and draws each agent's path, speed and yaw rate;
``--html OUT.html`` writes the replay page instead or as well, ``--rrd OUT.rrd``
a Rerun recording and ``--mcap OUT.mcap`` an MCAP file of ROS 2 messages (see
``vorne.cli.replay_html``).
Exit status 0 when the replay reproduces the recorded trajectory hash, 1 when
it does not (``python -m vorne verify`` says where), 2 when the file is not a
readable record or the plot cannot be written.
"""

from __future__ import annotations

import argparse
import sys

from vorne.cli.replay_html import add_page_arguments, write_page_from_args


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("record", help="run record file (vorne.save_record)")
    parser.add_argument("--plot", metavar="OUT.png", help="image to write")
    parser.add_argument(
        "--samples", type=int, default=5000, help="states drawn per agent (default 5000)"
    )
    add_page_arguments(parser)


def run(args: argparse.Namespace) -> int:
    from vorne._optional import require

    if args.plot is None and args.html is None and args.rrd is None and args.mcap is None:
        print(
            "vorne replay: give --plot OUT.png, --html OUT.html, --rrd OUT.rrd or --mcap OUT.mcap",
            file=sys.stderr,
        )
        return 2
    if args.plot is not None:
        require("matplotlib", "vorne replay --plot")
        from vorne.replay_plot import check_plot_path

        try:
            check_plot_path(args.plot)
        except ValueError as error:
            print(f"vorne replay: --plot {args.plot!r}: {error}", file=sys.stderr)
            return 2
    if args.html is not None or args.rrd is not None or args.mcap is not None:
        status = write_page_from_args(args)
        if status != 0 or args.plot is None:
            return status
    from vorne.replay_plot import plot_record
    from vorne.run_record import RecordFormatError, load_record

    try:
        record = load_record(args.record)
    except RecordFormatError as error:
        print(f"vorne replay: {error}", file=sys.stderr)
        return 2
    except OSError as error:  # unreadable for the system's own reasons, e.g. permissions
        print(f"vorne replay: cannot read {args.record}: {error}", file=sys.stderr)
        return 2
    except MemoryError:
        print(
            f"vorne replay: {args.record}: the record's arrays do not fit in this machine's memory",
            file=sys.stderr,
        )
        return 2
    from vorne.maths import MissingBackendError
    from vorne.run_record import record_config

    try:
        record_config(record)
    except MissingBackendError as error:
        print(f"vorne replay: {args.record}: {error}", file=sys.stderr)
        return 2
    try:
        replayed = plot_record(record, args.plot, args.samples)
    except ValueError as error:
        print(
            f"vorne replay: the run cannot be rebuilt from {args.record}: {error}", file=sys.stderr
        )
        return 1
    except OSError as error:
        print(f"vorne replay: cannot write {args.plot}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("vorne replay: interrupted", file=sys.stderr)
        return 130
    same = replayed == record.trajectory_hash
    print(f"{record.steps} steps of {len(record.agents)} agent(s) drawn to {args.plot}")
    print(
        f"recorded trajectory hash {record.trajectory_hash}, replayed {replayed}: "
        + ("the same" if same else "DIFFERENT (python -m vorne verify says where)")
    )
    return 0 if same else 1
