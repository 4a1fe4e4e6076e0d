"""The race's commands (``vorne race``, ``vorne replay``): the files they write or, on a user
error or Ctrl-C, nothing (the replay page in a browser is test_event_replay_page.py)."""

import json

from event_samples import RACE, copy_dir, run_cli, write


def test_race_command_writes_its_files_or_nothing(race_dir, tmp_path, capsys, entrant_module):
    assert sorted(p.name for p in race_dir.iterdir()) == [
        "record.zip",
        "replay.html",
        "results.json",
    ]
    results = json.loads((race_dir / "results.json").read_text())
    assert results["race"]["name"] == "Test <race> & co"
    race = write(tmp_path, "race.toml", RACE)
    # Usage errors: one line, exit 2, nothing written.
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "notes.txt").write_text("mine")
    cases = [
        (["race", race, "--out", busy], "holds other files (notes.txt)"),
        (
            [
                "race",
                write(tmp_path, "bad.toml", "[race]\ntrack = 'oval'\n"),
                "--out",
                tmp_path / "o1",
            ],
            "race.laps: missing",
        ),
        (
            ["race", race, "--entrant", "fast=vorne:PurePursuit,speed=3", "--out", tmp_path / "o2"],
            "'fast' is given more than once",
        ),
        (
            [
                "race",
                write(
                    tmp_path, "empty.toml", "[race]\ntrack = 'oval'\nlaps = 1\ntime_limit = 5.0\n"
                ),
                "--out",
                tmp_path / "o3",
            ],
            "no entrants",
        ),
    ]
    for args, message in cases:
        status, _, err = run_cli(capsys, *args)
        assert status == 2 and message in err and err.count("\n") == 1, err
    assert [p.name for p in busy.iterdir()] == ["notes.txt"]
    # Ctrl-C inside the race: nothing written, no partial folder left.
    status, _, err = run_cli(
        capsys,
        "race",
        race,
        "--entrant",
        "stop=bad_entrants:interrupts",
        "--out",
        tmp_path / "stopped",
    )
    assert status == 130 and "interrupted; nothing written" in err
    assert (
        sorted(p.name for p in tmp_path.iterdir() if p.name.startswith((".stopped", "stopped")))
        == []
    )
    # Run again into its own earlier output: replaced whole.
    again = copy_dir(race_dir, tmp_path / "again")
    status, _, _ = run_cli(capsys, "race", race, "--out", again)
    assert status == 0
    assert json.loads((again / "results.json").read_text())["classification"][0]["name"] == "fast"
    assert sorted(p.name for p in again.iterdir()) == ["record.zip", "replay.html", "results.json"]


def test_replay_html_refuses_a_missing_record_and_writes_nothing(tmp_path, capsys):
    status, _, err = run_cli(
        capsys, "replay", tmp_path / "absent.zip", "--html", tmp_path / "page.html"
    )
    assert status == 2 and "no such file" in err and "Traceback" not in err
    status, _, err = run_cli(capsys, "replay", tmp_path / "absent.zip")
    assert (
        status == 2
        and "give --plot OUT.png, --html OUT.html, --rrd OUT.rrd or --mcap OUT.mcap" in err
    )
    assert list(tmp_path.iterdir()) == []
