"""The leaderboard (vorne.event.leaderboard and ``vorne leaderboard``): verified results ranked,
the others listed apart, and nothing from a results file taken as markup or a formula."""

import csv
import io
import json
from pathlib import Path

from event_samples import copy_dir, run_cli
from vorne.event.results import results_text


def test_leaderboard_ranks_verified_results_and_lists_the_others_apart(
    race_dir, submission, tmp_path, capsys
):
    _, own, path = submission
    trial = tmp_path / "trial"
    trial.mkdir()
    own.record.save(trial / "record.zip")
    (trial / "results.json").write_text(results_text(own.results))
    forged = copy_dir(race_dir, tmp_path / "forged")
    results = json.loads((forged / "results.json").read_text())
    results["classification"][0]["name"], results["classification"][1]["name"] = "slow", "fast"
    (forged / "results.json").write_text(json.dumps(results))
    markup = copy_dir(race_dir, tmp_path / "markup")
    results = json.loads((markup / "results.json").read_text())
    results["classification"][0]["name"] = "=cmd|' /C calc'!A0 <script>alert(1)</script>"
    (markup / "results.json").write_text(json.dumps(results))
    board = tmp_path / "board"
    status, out, err = run_cli(
        capsys, "leaderboard", race_dir, trial, forged, markup, tmp_path / "gone", "--out", board
    )
    assert status == 0, err
    with open(board / "standings.csv", newline="") as f:
        standings = list(csv.DictReader(f))
    assert [(r["rank"], r["entrant"], r["points"]) for r in standings] == [
        ("1", "fast", "25"),
        ("1", "team", "25"),
        ("3", "slow", "18"),
        ("4", "raises", "0"),
    ]
    with open(board / "rejected.csv", newline="") as f:
        rejected = {Path(r["source"]).name: r["reason"] for r in csv.DictReader(f)}
    assert set(rejected) == {"forged", "markup", "gone"}
    assert rejected["forged"].startswith("does not verify: classification[0].name")
    assert rejected["gone"].startswith("damaged:")
    page = (board / "index.html").read_text()
    assert "<script>" not in page and "&lt;script&gt;alert(1)&lt;/script&gt;" in page
    assert "Test &lt;race&gt; &amp; co" in page


def test_csv_cells_that_look_like_formulas_are_defused():
    from vorne.event.leaderboard import Leaderboard, Rejected, rejected_csv

    text = rejected_csv(
        Leaderboard([], [], [Rejected('=HYPERLINK("x")', "+1"), Rejected("plain", "ok")])
    )
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[1] == ['\'=HYPERLINK("x")', "'+1"] and rows[2] == ["plain", "ok"]
