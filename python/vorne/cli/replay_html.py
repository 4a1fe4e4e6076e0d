"""The viewer half of ``python -m vorne replay``: ``--html OUT.html`` (and ``--rrd OUT.rrd``,
``--mcap OUT.mcap``).

Any run record gets a page of its cars; a race's record gets its track, laps,
incidents and results too (judged again from the replay). With ``--verify``
the record is verified first and the page marks the first step where the
replay parts from it. ``--mcap`` writes the run with ROS 2 messages, for
Foxglove and RViz (``vorne.ros.mcap_export``). Exit status 0 when the replay
reproduces the recorded trajectory hash, 1 when it does not, 2 when the record
cannot be read or an output cannot be written (nothing is left half-written).
"""

from __future__ import annotations

import argparse
import sys


def add_page_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--html", metavar="OUT.html", help="write the replay page (one self-contained file)"
    )
    parser.add_argument(
        "--verify",
        action="store_true",
        help="verify the record first; the page marks where the replay parts from it",
    )
    parser.add_argument(
        "--rrd", metavar="OUT.rrd", help="write a recording for the Rerun viewer (the rerun extra)"
    )
    parser.add_argument(
        "--mcap",
        metavar="OUT.mcap",
        help="write the run as MCAP of ROS 2 messages for Foxglove and RViz (the ros extra)",
    )


def write_page_from_args(args: argparse.Namespace) -> int:
    from vorne._optional import MissingExtra, require
    from vorne.event.replay_page import Scene, race_scene, record_scene, write_page
    from vorne.event.runner import RaceRun
    from vorne.event.results import build_results
    from vorne.event.verification import RaceRecordError, judge_record, read_definition
    from vorne.run_record import RecordFormatError, load_record
    from vorne.verify import VerifyReport, verify_record

    def fail(message: str) -> int:
        print(f"vorne replay: {message}", file=sys.stderr)
        return 2

    if args.rrd is not None:
        try:
            import rerun  # noqa: F401
        except ImportError:
            return fail("--rrd needs rerun-sdk (pip install 'vorne[rerun]')")
    if args.mcap is not None:
        try:
            for module in ("rosbags", "mcap"):
                require(module, "--mcap")
        except MissingExtra as error:
            return fail(str(error))
    try:
        record = load_record(args.record)
    except RecordFormatError as error:
        return fail(str(error))
    except OSError as error:
        return fail(f"cannot read {args.record}: {error}")
    from vorne.maths import MissingBackendError
    from vorne.run_record import record_config

    try:
        record_config(record)
    except MissingBackendError as error:
        return fail(f"{args.record}: {error}")
    page = args.html is not None or args.rrd is not None
    try:
        report: "VerifyReport | None" = verify_record(record, args.record) if args.verify else None
        scene: "Scene | None" = None
        run: "RaceRun | None" = None
        replayed: "str | None" = None  # a plain record with no page: the MCAP export replays it
        try:
            definition = read_definition(record, args.record)
        except RaceRecordError:
            if page:
                scene, replayed = record_scene(record, args.record, report)
        else:
            run = judge_record(record, definition)
            if page:
                results = build_results(run, record, definition.section)
                scene = race_scene(run, record, results, args.record, report)
            replayed = (
                run.simulation.trajectory_hash()
                if run.steps == record.steps
                else "(the race ended early)"
            )
    except ValueError as error:
        return fail(f"the run cannot be rebuilt from {args.record}: {error}")
    except KeyboardInterrupt:
        print("vorne replay: interrupted", file=sys.stderr)
        return 130
    written = []
    try:
        if args.html is not None and scene is not None:
            size = write_page(scene, args.html)
            written.append(f"{args.html} ({size / 1e6:.2f} MB)")
        if args.rrd is not None and scene is not None:
            from vorne.event.rerun_export import export_rrd

            export_rrd(scene, args.rrd)
            written.append(args.rrd)
        if args.mcap is not None:
            from vorne.ros.mcap_export import export_mcap

            try:
                exported = export_mcap(record, args.mcap, run=run, source=args.record)
            except ValueError as error:
                return fail(f"the run cannot be rebuilt from {args.record}: {error}")
            written.append(f"{args.mcap} ({exported.size / 1e6:.2f} MB)")
            replayed = replayed or exported.trajectory_hash
    except OSError as error:
        return fail(f"cannot write {error.filename or 'the output'}: {error.strerror or error}")
    except KeyboardInterrupt:
        print("vorne replay: interrupted", file=sys.stderr)
        return 130
    same = replayed == record.trajectory_hash
    print(f"{record.steps} steps of {len(record.agents)} agent(s) shown in {' and '.join(written)}")
    print(
        f"recorded trajectory hash {record.trajectory_hash}, replayed {replayed}: "
        + ("the same" if same else "DIFFERENT (python -m vorne verify says where)")
    )
    if report is not None:
        print(report.text())
    return 0 if same else 1
