"""The leaderboard and the results verifier against what a stranger can hand them: results
signed by unknown or unregistered keys, a rival's name, files swapped while being checked,
hostile JSON, devices and FIFOs, folder names that are not UTF-8, and output folders that
cannot be written."""

import csv
import io
import os
import re
import zipfile
from pathlib import Path

import numpy as np
import pytest

import vorne.event.leaderboard as leaderboard
from vorne.event import verify_results
from vorne.event.leaderboard import build, collect
from vorne.event.registry import Registry, RegistryError, Team, load_registry
from vorne.event.signing import load_key
from vorne.cli import main

from signed_events import copy_dir, edit_results, hold, new_key, race_file


def run_cli(capsys, *args):
    status = main([os.fsdecode(a) if isinstance(a, bytes) else str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def season(tmp_path_factory):
    """One event held five ways: by Blue (signed), by the organiser (signed, with Blue's signed
    submission and a local entrant), by a rival under Blue's name (signed with an unregistered key),
    unsigned under Blue's name, and a signed run whose results were edited afterwards."""
    folder = tmp_path_factory.mktemp("season")
    blue, organiser, rival = (new_key(folder, n) for n in ("blue.key", "org.key", "rival.key"))
    trial = race_file(folder)
    own = hold(trial, folder / "blue", "Blue Bolt=vorne:PurePursuit,speed=5.0", key=blue)
    organised = hold(
        trial,
        folder / "organised",
        f"sub={own / 'record.zip'}",
        "Local Hero=vorne:PurePursuit,speed=5.5",
        key=organiser,
    )
    impostor = hold(trial, folder / "impostor", "Blue=vorne:PurePursuit,speed=6.0", key=rival)
    unsigned = hold(trial, folder / "unsigned", "Blue=vorne:PurePursuit,speed=6.0")
    edited = copy_dir(own, folder / "edited")
    edit_results(edited, lambda d: d["classification"][0].update(name="Local Hero"))
    registry = folder / "keys.toml"
    registry.write_text(
        f'''
[[team]]
name = "Blue"
key = "{load_key(blue).public.text}"

[[team]]
name = "Organiser"
key = "{load_key(organiser).public.text}"
organiser = true
''',
        encoding="utf-8",
    )
    paths = [own, organised, impostor, unsigned, edited]
    accepted, rejected = collect(paths)
    return {
        "folder": folder,
        "paths": paths,
        "registry": registry,
        "accepted": accepted,
        "rejected": rejected,
        "rival": load_key(rival).public,
    }


def test_with_a_registry_entrants_are_merged_by_key_and_strangers_listed_apart(
    season, tmp_path, capsys
):
    board_dir = tmp_path / "board"
    status, out, err = run_cli(
        capsys,
        "leaderboard",
        *season["paths"],
        "--registry",
        season["registry"],
        "--out",
        board_dir,
    )
    assert status == 0, err
    # Blue's own run and its signed submission are one entrant, whatever names they raced under; the
    # organiser vouches for the local entrant's name; the impostor and the unsigned run rank
    # nowhere.
    assert [(r["rank"], r["entrant"], r["points"]) for r in rows(board_dir / "standings.csv")] == [
        ("1", "Local Hero", "25"),
        ("2", "Blue", "18"),
    ]
    events = {r["entrant"]: r for r in rows(board_dir / "events.csv")}
    assert events["Blue"]["raced_as"] in ("Blue Bolt", "sub") and events["Local Hero"]["key"] == ""
    unranked = {
        (os.path.basename(r["source"]), r["entrant"]): r["reason"]
        for r in rows(board_dir / "unranked.csv")
    }
    assert unranked == {
        ("impostor", "Blue"): f"unknown key {season['rival'].fingerprint}",
        ("unsigned", "Blue"): "unsigned",
    }
    rejected = {
        os.path.basename(r["source"]): r["reason"] for r in rows(board_dir / "rejected.csv")
    }
    assert list(rejected) == ["edited"] and "signature" in rejected["edited"]
    assert "2 verified result(s) not ranked" in out
    page = (board_dir / "index.html").read_text(encoding="utf-8")
    assert "Not ranked" in page and "unknown key" in page and "merged by key" in page


def test_where_names_are_trusted_or_there_is_no_registry_unsigned_results_rank_by_name(season):
    registry = load_registry(season["registry"])
    trusting = Registry(registry.teams, trust_names=True)
    board = build(season["accepted"], season["rejected"], trusting)
    # The unsigned run named Blue counts for Blue now; the unknown key still does not.
    assert [(s.entrant, s.points) for s in board.standings] == [("Blue", 25), ("Local Hero", 18)]
    assert [(u.entrant, u.reason) for u in board.unranked] == [
        ("Blue", f"unknown key {season['rival'].fingerprint}")
    ]
    # A team key of the organiser's, not an organiser's: its signature claims its entrants as its
    # own.
    plain = Registry([Team(t.name, t.key, False) for t in registry.teams])
    assert [s.entrant for s in build(season["accepted"], [], plain).standings] == [
        "Organiser",
        "Blue",
    ]
    # No registry: everyone by name, as before keys existed.
    board = build(season["accepted"], season["rejected"])
    assert [(s.entrant, s.points) for s in board.standings] == [
        ("Blue", 25),
        ("Local Hero", 18),
        ("Blue Bolt", 15),
        ("sub", 12),
    ]
    assert board.unranked == []


def test_the_results_ranked_are_the_bytes_verified(season, tmp_path, monkeypatch):
    folder = copy_dir(season["paths"][3], tmp_path / "swapped")
    verify = leaderboard.verify_results

    def verify_then_swap(path, **kwargs):
        report = verify(path, **kwargs)
        # Someone swaps the file between the check and the ranking.
        edit_results(folder, lambda d: d["classification"][0].update(name="Swapped In"))
        return report

    monkeypatch.setattr(leaderboard, "verify_results", verify_then_swap)
    accepted, rejected = collect([folder])
    assert rejected == [] and [s.entrant for s in build(accepted, []).standings] == ["Blue"]


def _deep(folder):
    (folder / "results.json").write_text("[" * 100_000 + "]" * 100_000)


def _long_number(folder):
    text = (folder / "results.json").read_text()
    (folder / "results.json").write_text(
        text.replace('"laps": 1,', '"laps": 1' + "0" * 5000 + ",", 1)
    )


def _fifo(folder):
    (folder / "results.json").unlink()
    os.mkfifo(folder / "results.json")


def _device(folder):
    (folder / "results.json").unlink()
    os.symlink("/dev/zero", folder / "results.json")


def _huge(folder):
    with open(folder / "results.json", "r+b") as f:
        f.truncate(65 * 1024 * 1024)  # sparse: its size is what is refused, nothing is read


def _folder(folder):
    (folder / "results.json").unlink()
    (folder / "results.json").mkdir()


def _record_fifo(folder):
    (folder / "record.zip").unlink()
    os.mkfifo(folder / "record.zip")


@pytest.mark.parametrize(
    "damage, reason",
    [
        (_deep, "key [0][0][0][0][0][0][0][0]...: nested deeper than 64 levels"),
        (_long_number, "key race.laps: a whole number of 5001 digits"),
        (_fifo, "is a FIFO, not a results file (a regular file)"),
        (_device, "is a character device, not a results file (a regular file)"),
        (_huge, "more than the 67108864 a results file may hold"),
        (_folder, "is a folder, not a results file"),
        (_record_fifo, "record.zip: is a FIFO, not a run record (a regular file)"),
    ],
    ids=["deep", "long-number", "fifo", "device", "huge", "folder", "record-fifo"],
)
def test_hostile_results_files_are_one_line_and_the_board_is_still_made(
    season, tmp_path, capsys, damage, reason
):
    bad = copy_dir(season["paths"][3], tmp_path / "bad")
    damage(bad)
    status, out, err = run_cli(capsys, "results", "verify", bad)
    assert status == 2 and reason in err and str(bad) in err, err
    assert err.count("\n") == 1 and "Traceback" not in err
    status, out, err = run_cli(
        capsys, "leaderboard", season["paths"][3], bad, "--out", tmp_path / "board"
    )
    assert status == 0, err
    rejected = rows(tmp_path / "board" / "rejected.csv")
    assert len(rejected) == 1 and reason in rejected[0]["reason"]
    assert [r["entrant"] for r in rows(tmp_path / "board" / "standings.csv")] == ["Blue"]


def test_a_results_folder_whose_name_is_not_utf8_is_shown_escaped(season, tmp_path, capsys):
    odd = os.fsencode(tmp_path) + b"/caf\xe9"
    copy_dir(season["paths"][3], Path(os.fsdecode(odd)))
    status, out, err = run_cli(capsys, "results", "verify", odd)
    assert status == 0 and "caf\\xe9: AGREE" in out
    status, out, err = run_cli(
        capsys, "leaderboard", odd, tmp_path / "missing", "--out", tmp_path / "board"
    )
    assert status == 0, err
    assert [r["source"].endswith("caf\\xe9") for r in rows(tmp_path / "board" / "events.csv")] == [
        True
    ]
    assert "caf\\xe9" in (tmp_path / "board" / "index.html").read_text(encoding="utf-8")


def test_leaderboard_output_folders(season, tmp_path, capsys):
    result = season["paths"][3]
    # A folder above the board that does not exist yet is made.
    status, _, err = run_cli(
        capsys, "leaderboard", result, "--out", tmp_path / "out" / "season" / "board"
    )
    assert status == 0 and (tmp_path / "out" / "season" / "board" / "index.html").is_file(), err
    (tmp_path / "file").write_text("x")
    for target in ("/proc/board", "/sys/vorne/board", tmp_path / "file" / "board"):
        status, out, err = run_cli(capsys, "leaderboard", result, "--out", target)
        assert (
            status == 2 and err.startswith(f"vorne leaderboard: {target}") and err.count("\n") == 1
        ), err
        assert "Traceback" not in err and out == ""


@pytest.mark.parametrize(
    "text, problem",
    [
        ("trust_names = 1\n", "key 'trust_names': expected true or false"),
        ("trusted = true\n", "key 'trusted': unknown"),
        (
            "[[team]]\nkey = 'AAAA'\n",
            "team[0].name: expected the team's name: a name must be non-empty text",
        ),
        (
            '[[team]]\nname = "A\\u0007"\nkey = "AAAA"\n',
            "team[0].name: expected the team's name: a name cannot hold",
        ),
        (
            "[[team]]\nname = 'A'\nkey = 'AAAA'\n",
            "team[0].key: an ed25519 public key is 32 bytes, this one is 3",
        ),
        ("[[team]]\nname = 'A'\nkey = '!!'\n", "team[0].key: '!!' is not base64 text"),
        (
            "[[team]]\nname = 'A'\nkey = '{k}'\n[[team]]\nname = 'B'\nkey = '{k}'\n",
            "team[1].key: key",
        ),
        ("[[team]]\nname = 'A'\nkey = '{k}'\nrole = 'x'\n", "team[0].role: unknown key"),
        ("[[team]\n", "not TOML"),
    ],
    ids=["trust", "unknown", "name", "control", "short-key", "base64", "twice", "extra", "toml"],
)
def test_a_registry_that_cannot_be_used_is_one_line(season, tmp_path, capsys, text, problem):
    path = tmp_path / "keys.toml"
    path.write_text(text.replace("{k}", season["rival"].text), encoding="utf-8")
    with pytest.raises(RegistryError, match="keys.toml"):
        load_registry(path)
    status, _, err = run_cli(
        capsys, "leaderboard", season["paths"][3], "--registry", path, "--out", tmp_path / "b"
    )
    assert status == 2 and problem in err and err.count("\n") == 1, err
    assert not (tmp_path / "b").exists()


def _counted(text):
    """The findings a DIFFER report lists: its items, headings left out, "and N more" as N."""
    count = 0
    for line in text.splitlines()[1:]:
        item = line.lstrip("- ").strip()
        if not line.startswith("- ") or item.endswith("does not verify:"):
            continue
        more = re.fullmatch(r"and (\d+) more .*", item)
        count += int(more.group(1)) if more else 1
    return count


def _many_keys(folder):
    edit_results(folder, lambda d: d.update({f"extra{k}": k for k in range(20)}))


def _edited_inputs(folder):
    with zipfile.ZipFile(folder / "record.zip") as z:
        members = {name: z.read(name) for name in z.namelist()}
    inputs = np.load(io.BytesIO(members["inputs.npy"]))
    inputs[::50, 0, 1] += 0.25
    out = io.BytesIO()
    np.save(out, inputs)
    members["inputs.npy"] = out.getvalue()
    with zipfile.ZipFile(folder / "record.zip", "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)


@pytest.mark.parametrize("damage", [_many_keys, _edited_inputs], ids=["results", "record"])
def test_the_verifiers_header_counts_every_finding_it_reports(season, tmp_path, damage):
    folder = copy_dir(season["paths"][3], tmp_path / "many")
    damage(folder)
    report = verify_results(folder)
    header = re.match(r"results .*: DIFFER \((\d+) finding\(s\)\):", report.text())
    assert report.status == 1 and header, report.text()
    assert int(header.group(1)) == _counted(report.text()) == report.findings > 1
