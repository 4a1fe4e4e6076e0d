"""The command line: one module per command.

A command module inside ``vorne.cli`` defines ``add_arguments(parser)`` and
``run(args) -> int`` (the exit status), and is listed in ``COMMANDS`` under the
word that follows ``python -m vorne``. It keeps its heavy and optional imports
inside ``run``, so a command whose optional dependencies are missing does not
break the others.
"""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import Optional, Sequence

# Command word -> (module inside vorne.cli, one-line help).
COMMANDS: dict[str, tuple[str, str]] = {
    "verify": (
        "verify",
        "replay a run record and say where it parts from the recorded run, or compare two records",
    ),
    "replay": (
        "replay",
        "draw a run record: paths, speeds and yaw rates per agent; a page, Rerun or MCAP file",
    ),
    "sweep": ("sweep", "run a sweep of manoeuvre runs on serial, processes, Ray or Dask"),
    "identify": ("identify", "fit car parameters to driving logs: CSV files or ROS 2 bags"),
    "race": (
        "race",
        "hold a race: run the entrants, judge them, write the record, results and replay page",
    ),
    "results": ("results", "check a race's results against its run record"),
    "leaderboard": ("leaderboard", "merge verified race results into standings (HTML and CSV)"),
    "keys": ("keys", "make a team's signing key pair for race records and results"),
    "conformance": (
        "conformance",
        "run the conformance scenario and compare its six hashes with the published ones",
    ),
}


def build_parser() -> argparse.ArgumentParser:
    from vorne import __version__

    parser = argparse.ArgumentParser(prog="python -m vorne", description="vorne command line")
    parser.add_argument("--version", action="version", version=f"vorne {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for word, (module_name, help_text) in COMMANDS.items():
        module = importlib.import_module(f"vorne.cli.{module_name}")
        module.add_arguments(sub.add_parser(word, help=help_text, description=help_text))
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    from vorne._optional import MissingExtra, missing_message

    args = build_parser().parse_args(argv)
    module = importlib.import_module(f"vorne.cli.{COMMANDS[args.command][0]}")
    try:
        return int(module.run(args))
    except MissingExtra as error:
        print(f"vorne {args.command}: {error}", file=sys.stderr)
        return 2
    except ModuleNotFoundError as error:
        # An optional module imported without going through require().
        message = missing_message(error.name or "", f"vorne {args.command}")
        if message is None:
            raise
        print(message, file=sys.stderr)
        return 2
