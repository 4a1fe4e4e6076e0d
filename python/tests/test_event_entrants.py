"""Entrants given on the command line (vorne.event.entrants.parse_entrant)."""

import pytest

from vorne.event import parse_entrant
from vorne.event.entrants import EntrantSpec


@pytest.mark.parametrize(
    "text, expected",
    [
        (
            "a=vorne:PurePursuit,speed=5.2,offset=-0.3,name=x",
            EntrantSpec(
                "a", "python", "vorne:PurePursuit", {"speed": 5.2, "offset": -0.3, "name": "x"}
            ),
        ),
        ("<b>x</b>=pkg.mod:Cls.make", EntrantSpec("<b>x</b>", "python", "pkg.mod:Cls.make", {})),
        ("me=out/run.zip", EntrantSpec("me", "record", "out/run.zip", {})),
        ('<i a="b">=m:f,k=1', EntrantSpec('<i a="b">', "python", "m:f", {"k": 1})),
    ],
)
def test_entrants_from_the_command_line(text, expected):
    assert parse_entrant(text) == expected


@pytest.mark.parametrize(
    "text",
    [
        "noequals",
        "=vorne:PurePursuit",
        "a=",
        "a=vorne:PurePursuit,speed",
        "a=vorne:PurePursuit,speed=inf",
        "\x07=vorne:PurePursuit",
    ],
)
def test_bad_entrants_from_the_command_line_are_refused(text):
    with pytest.raises(ValueError, match="--entrant"):
        parse_entrant(text)
