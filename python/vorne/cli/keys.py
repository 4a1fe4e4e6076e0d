"""``python -m vorne keys new KEY``: make a team's signing key pair.

Writes the private key to ``KEY`` (PEM, readable by its owner alone, mode
0600) and the public key to ``KEY.pub`` (one line of base64: what the team
gives the organiser for the registry), and prints the public key and its
fingerprint. An existing file is never overwritten. Exit status 0 when the
pair was written, 2 when it could not be (the file exists, the folder is
missing or not writable, the sign extra is not installed).
"""

from __future__ import annotations

import argparse
import sys


def add_arguments(parser: argparse.ArgumentParser) -> None:
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    new = actions.add_parser(
        "new",
        help="make a key pair: KEY (private, mode 0600) and KEY.pub",
        description="make a key pair: KEY (private, mode 0600) and KEY.pub",
    )
    new.add_argument(
        "key", metavar="KEY", help="the private key file to write (KEY.pub is written beside it)"
    )


def run(args: argparse.Namespace) -> int:
    from vorne.event.signing import SigningError, new_key, public_key_path

    try:
        key = new_key(args.key)
    except SigningError as error:
        print(f"vorne keys new: {error}", file=sys.stderr)
        return 2
    except OSError as error:
        print(
            f"vorne keys new: {args.key}: cannot be written ({error.strerror or error})",
            file=sys.stderr,
        )
        return 2
    print(f"public key  {key.public.text}")
    print(f"fingerprint {key.public.fingerprint}")
    print(f"wrote {args.key} (private: keep it to yourself) and {public_key_path(args.key)}")
    return 0
