"""The leaderboard: verified results merged into standings, as HTML and CSV.

Every results folder given is read once (in bounded memory), and what was
read is verified (``verify_results``) and ranked; one that does not agree, or
cannot be read, is listed apart with the reason and ranked nowhere. A
signature that fails counts as not agreeing.

Who an entrant is: with a registry of keys (``vorne.event.registry``), an
entrant whose submitted run is signed, or one run as code by a holder who
signed the results, is the team its key is registered to, whatever name it
raced under; a key not in the registry is an *unknown key*, and a result
nobody signed is *unsigned*: both are listed apart, unranked. Unsigned
results are ranked by entrant name only where the organiser says so: the
registry's ``trust_names``, or results signed by a key registered as an
organiser's (which vouches for the names in them). Without a registry every
entrant is ranked by its name, as nobody vouches for any name.

The accepted results are grouped by event (their rules' digest: the
same track, laps, cars, start and stewarding). Within an event each entrant
keeps its best result (finished before unfinished; then the shorter race
time, or more laps and progress), and the entrants are ranked by it;
finishers score ``POINTS`` by position. The overall standings add the points
up (ties broken by wins, then second places, and so on, then by name).

Files: ``index.html`` (self-contained, no script), ``standings.csv``,
``events.csv``, ``unranked.csv`` and ``rejected.csv`` (a text cell that a spreadsheet would take
for a formula gets a leading ``'``).
"""

from __future__ import annotations

import csv
import html
import io
import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from _vorne import core_version

from vorne.event.registry import Registry
from vorne.event.results import ResultsFormatError, load_results
from vorne.event.signing import PublicKey
from vorne.event.verification import results_paths, verify_results

PathLike = Union[str, "os.PathLike[str]"]

POINTS = (25, 18, 15, 12, 10, 8, 6, 4, 2, 1)
FILES = ("index.html", "standings.csv", "events.csv", "unranked.csv", "rejected.csv")


@dataclass
class Rejected:
    """A results folder ranked nowhere: it did not verify or could not be read."""

    source: str
    reason: str


@dataclass
class Accepted:
    """A results document that verified, with who signed what in it."""

    source: str
    document: Dict[str, Any]
    signer: Optional[PublicKey] = None  #: whose signature the results carry
    entrant_keys: Dict[str, PublicKey] = field(default_factory=dict)  #: checked signed submissions
    holder_entrants: List[str] = field(default_factory=list)  #: entrants the holder ran as code


@dataclass
class Unranked:
    """A verified result left out of the standings: nobody it can be credited to."""

    event: str
    entrant: str
    status: str
    race_time: Optional[float]
    reason: str  #: "unsigned", or "unknown key <fingerprint>"
    source: str


@dataclass
class EventRow:
    """One entrant's best result in one event."""

    position: int
    entrant: str  #: the team (by key) or the entrant's name (where names are trusted)
    status: str
    race_time: Optional[float]
    best_lap: Optional[float]
    laps: int
    penalty_time: float
    points: int
    source: str
    raced_as: str = ""  #: the name on the results
    key: str = ""  #: fingerprint of the key it is credited by, if any


@dataclass
class Event:
    digest: str
    name: str
    track: str
    laps: int
    format: str
    rows: List[EventRow] = field(default_factory=list)


@dataclass
class Standing:
    rank: int
    entrant: str
    points: int
    events: int
    finishes: List[int]  #: finishing positions, best first

    @property
    def wins(self) -> int:
        return self.finishes.count(1)


@dataclass
class Leaderboard:
    standings: List[Standing]
    events: List[Event]
    rejected: List[Rejected]
    unranked: List[Unranked] = field(default_factory=list)
    by_key: bool = False  #: a registry was given: entrants are merged by key
    trust_names: bool = True  #: unsigned results are ranked by name


def printable(text: str) -> str:
    """``text`` as it can always be printed and written: bytes of a file name that are not
    UTF-8 (held as surrogates) shown as ``\\xff`` escapes."""
    try:
        return os.fsencode(text).decode("utf-8", "backslashreplace")
    except UnicodeEncodeError:  # a surrogate no file name decodes to
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


@dataclass(frozen=True)
class _Credit:
    """Whom a result row counts for: ``identity`` merges rows; None with a reason: unranked."""

    identity: Optional[str]
    reason: str = ""
    key: str = ""


def _credit(item: Accepted, name: str, registry: Optional[Registry]) -> _Credit:
    submitted = item.entrant_keys.get(name)
    by_holder = submitted is None and item.signer is not None and name in item.holder_entrants
    key = submitted if submitted is not None else (item.signer if by_holder else None)
    fingerprint = key.fingerprint if key is not None else ""
    if registry is None:
        return _Credit(name, key=fingerprint)
    holder = registry.team_of(item.signer)
    organiser = holder is not None and holder.organiser
    # An organiser runs other teams' code: its signature vouches for their names, not its own.
    if key is not None and not (by_holder and organiser):
        team = registry.team_of(key)
        if team is None:
            return _Credit(None, f"unknown key {fingerprint}", fingerprint)
        return _Credit(team.name, key=fingerprint)
    if registry.trust_names or organiser:
        return _Credit(name)
    if item.signer is None:
        return _Credit(None, "unsigned")
    return _Credit(None, f"unsigned (the results are signed by key {item.signer.fingerprint})")


def _rank_key(row: Dict[str, Any]) -> Tuple[Any, ...]:
    if row["status"] == "finished":
        return (0, row["race_time"], 0.0, row["name"])
    return (1, -row["laps"], -row["progress"], row["name"])


def build(
    accepted: Sequence[Union[Accepted, Tuple[str, Dict[str, Any]]]],
    rejected: Sequence[Rejected],
    registry: Optional[Registry] = None,
) -> Leaderboard:
    """Standings from the accepted results (see the module's note); ``registry``: merge by key."""
    best: Dict[str, Dict[str, Tuple[Dict[str, Any], str, _Credit]]] = {}
    events: Dict[str, Event] = {}
    unranked: List[Unranked] = []
    for item in accepted:
        if not isinstance(item, Accepted):
            item = Accepted(*item)
        race = item.document["race"]
        digest = race["event_digest"]
        events.setdefault(
            digest, Event(digest, race["name"], race["track"]["name"], race["laps"], race["format"])
        )
        table = best.setdefault(digest, {})
        for row in item.document["classification"]:
            credit = _credit(item, row["name"], registry)
            if credit.identity is None:
                unranked.append(
                    Unranked(
                        race["name"],
                        row["name"],
                        row["status"],
                        row["race_time"],
                        credit.reason,
                        item.source,
                    )
                )
                continue
            held = table.get(credit.identity)
            if held is None or _rank_key(row) < _rank_key(held[0]):
                table[credit.identity] = (row, item.source, credit)
    totals: Dict[str, Standing] = {}
    for digest, event in events.items():
        ordered = sorted(best[digest].items(), key=lambda item: (_rank_key(item[1][0]), item[0]))
        for position, (identity, (row, source, credit)) in enumerate(ordered, start=1):
            finished = row["status"] == "finished"
            points = POINTS[position - 1] if finished and position <= len(POINTS) else 0
            event.rows.append(
                EventRow(
                    position,
                    identity,
                    row["status"],
                    row["race_time"],
                    row["best_lap"]["time"] if row["best_lap"] else None,
                    row["laps"],
                    row["penalty_time"],
                    points,
                    source,
                    row["name"],
                    credit.key,
                )
            )
            standing = totals.setdefault(identity, Standing(0, identity, 0, 0, []))
            standing.points += points
            standing.events += 1
            if finished:
                standing.finishes.append(position)
    for standing in totals.values():
        standing.finishes.sort()
    depth = max((len(s.finishes) for s in totals.values()), default=0)

    def key(s: Standing) -> Tuple[Any, ...]:
        counts = [-s.finishes.count(p) for p in range(1, max(depth, 1) + 1)]
        return (-s.points, *counts, s.entrant)

    standings = sorted(totals.values(), key=key)
    for place, standing in enumerate(standings, start=1):
        # Entrants level on points and on every count of finishes share a rank.
        level = place > 1 and key(standings[place - 2])[:-1] == key(standing)[:-1]
        standing.rank = standings[place - 2].rank if level else place
    ordered_events = sorted(events.values(), key=lambda e: (e.name, e.track, e.digest))
    unranked.sort(key=lambda u: (u.event, u.entrant, u.source))
    return Leaderboard(
        standings,
        ordered_events,
        list(rejected),
        unranked,
        registry is not None,
        registry is None or registry.trust_names,
    )


def collect(
    paths: Iterable[PathLike], on_item: Optional[Callable[[str], None]] = None
) -> Tuple[List[Accepted], List[Rejected]]:
    """Read and verify every results folder; (accepted, rejected). Each results file is read
    once: the bytes verified are the bytes ranked."""
    accepted: List[Accepted] = []
    rejected: List[Rejected] = []
    seen = set()
    for path in paths:
        source = printable(os.fsdecode(path))
        if on_item is not None:
            on_item(source)
        try:
            key = Path(path).resolve()
        except (OSError, RuntimeError) as error:  # a symlink loop, say
            rejected.append(Rejected(source, f"damaged: {source}: cannot be read ({error})"))
            continue
        if key in seen:
            continue
        seen.add(key)
        results_file, _ = results_paths(path)
        try:
            document = load_results(results_file) if Path(path).exists() else None
        except ResultsFormatError as error:
            rejected.append(Rejected(source, f"damaged: {printable(str(error))}"))
            continue
        if document is None:
            rejected.append(Rejected(source, f"damaged: {source}: no such folder or file"))
            continue
        report = verify_results(path, recorded=document)
        if report.status != 0:
            kind = "damaged" if report.status == 2 else "does not verify"
            reason = "; ".join(p.strip() for p in report.problems[:3])
            more = f" (and {len(report.problems) - 3} more)" if len(report.problems) > 3 else ""
            rejected.append(Rejected(source, printable(f"{kind}: {reason}{more}")))
            continue
        accepted.append(
            Accepted(source, document, report.signer, report.entrant_keys, report.holder_entrants)
        )
    return accepted, rejected


def _cell(text: str) -> str:
    """A text cell a spreadsheet will not take for a formula."""
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") else text


def _time(value: Optional[float]) -> str:
    return "" if value is None else f"{value:.3f}"


def standings_csv(board: Leaderboard) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["rank", "entrant", "points", "events", "wins", "best_finish"])
    for s in board.standings:
        writer.writerow(
            [
                s.rank,
                _cell(s.entrant),
                s.points,
                s.events,
                s.wins,
                s.finishes[0] if s.finishes else "",
            ]
        )
    return out.getvalue()


def events_csv(board: Leaderboard) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(
        [
            "event",
            "track",
            "laps",
            "format",
            "event_digest",
            "position",
            "entrant",
            "status",
            "race_time",
            "best_lap",
            "laps_completed",
            "penalty_time",
            "points",
            "source",
            "raced_as",
            "key",
        ]
    )
    for e in board.events:
        for r in e.rows:
            writer.writerow(
                [
                    _cell(e.name),
                    _cell(e.track),
                    e.laps,
                    e.format,
                    e.digest,
                    r.position,
                    _cell(r.entrant),
                    r.status,
                    _time(r.race_time),
                    _time(r.best_lap),
                    r.laps,
                    r.penalty_time,
                    r.points,
                    _cell(r.source),
                    _cell(r.raced_as),
                    r.key,
                ]
            )
    return out.getvalue()


def unranked_csv(board: Leaderboard) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["event", "entrant", "status", "race_time", "reason", "source"])
    for u in board.unranked:
        writer.writerow(
            [
                _cell(u.event),
                _cell(u.entrant),
                u.status,
                _time(u.race_time),
                u.reason,
                _cell(u.source),
            ]
        )
    return out.getvalue()


def rejected_csv(board: Leaderboard) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["source", "reason"])
    for r in board.rejected:
        writer.writerow([_cell(r.source), _cell(r.reason)])
    return out.getvalue()


_STYLE = """
body { margin: 0 auto; max-width: 1000px; padding: 16px; background: #111418; color: #e6e8eb;
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 24px 0 6px; }
p.dim, .dim { color: #9aa2ad; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #2c323b; vertical-align: top; }
th { color: #9aa2ad; font-weight: 600; } .num { text-align: right; white-space: nowrap; }
tr.first td { font-weight: 600; }
.rejected td { color: #ffb4ae; } code { font-size: 12px; overflow-wrap: anywhere; }
"""  # noqa: E501  (the page's style sheet, served as it stands)


def _merging(board: Leaderboard) -> str:
    if not board.by_key:
        return (
            "Entrants are merged by name: no registry of keys was given, so nobody vouches for a "
            "name."
        )
    if board.trust_names:
        return (
            "Entrants are merged by key where signed, and by name where not (the organiser "
            "trusts names)."
        )
    return "Entrants are merged by key; unsigned results and unknown keys are not ranked."


def render_html(board: Leaderboard) -> str:
    """The leaderboard as one HTML page; every text from the results is escaped."""
    e = html.escape
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; style-src '
        "'unsafe-inline'\">",
        "<title>Leaderboard</title>",
        f"<style>{_STYLE}</style></head><body>",
        "<h1>Leaderboard</h1>",
        f'<p class="dim">{len(board.events)} event(s), {len(board.standings)} entrant(s), '
        f"{len(board.rejected)} result(s) rejected. Every result shown was verified by replaying "
        f"its run record with vorne {e(core_version)}. Points by position: "
        f"{', '.join(map(str, POINTS))}. {_merging(board)}</p>",
        "<h2>Standings</h2>",
        '<table><tr><th class="num">#</th><th>entrant</th><th class="num">points</th>'
        '<th class="num">events</th><th class="num">wins</th><th class="num">best finish</th></tr>',
    ]
    for s in board.standings:
        row_class = ' class="first"' if s.rank == 1 else ""
        parts.append(
            f'<tr{row_class}><td class="num">{s.rank}</td><td>{e(s.entrant)}</td><td '
            f'class="num">{s.points}</td><td class="num">{s.events}</td><td '
            f'class="num">{s.wins}</td><td '
            f'class="num">{s.finishes[0] if s.finishes else "–"}</td></tr>'
        )
    parts.append("</table>")
    for ev in board.events:
        kind = "time trial" if ev.format == "time_trial" else "race"
        parts.append(
            f'<h2>{e(ev.name)}</h2><p class="dim">{kind}, {ev.laps} lap(s) of {e(ev.track)} · '
            f"event <code>{e(ev.digest[:16])}</code></p>"
        )
        parts.append(
            '<table><tr><th class="num">#</th><th>entrant</th><th>status</th><th '
            'class="num">race time [s]</th><th class="num">best lap [s]</th><th '
            'class="num">laps</th><th class="num">penalties [s]</th><th '
            'class="num">points</th><th>from</th></tr>'
        )
        for r in ev.rows:
            alias = (
                f' <span class="dim">as {e(r.raced_as)}</span>'
                if r.raced_as and r.raced_as != r.entrant
                else ""
            )
            parts.append(
                f'<tr><td class="num">{r.position}</td><td>{e(r.entrant)}{alias}</td>'
                f"<td>{e(r.status)}</td>"
                f'<td class="num">{_time(r.race_time) or "–"}</td>'
                f'<td class="num">{_time(r.best_lap) or "–"}</td><td class="num">{r.laps}</td>'
                f'<td class="num">{r.penalty_time:g}</td><td class="num">{r.points}</td>'
                f"<td><code>{e(r.source)}</code></td></tr>"
            )
        parts.append("</table>")
    if board.unranked:
        parts.append(
            '<h2>Not ranked</h2><p class="dim">Verified, but credited to nobody: unsigned, or '
            'signed by a key the registry does not list.</p><table class="dim"><tr><th>event</th>'
            '<th>entrant</th><th>status</th><th class="num">race time [s]</th><th>why</th>'
            "<th>from</th></tr>"
        )
        parts += [
            f"<tr><td>{e(u.event)}</td><td>{e(u.entrant)}</td><td>{e(u.status)}</td>"
            f'<td class="num">{_time(u.race_time) or "–"}</td><td>{e(u.reason)}</td>'
            f"<td><code>{e(u.source)}</code></td></tr>"
            for u in board.unranked
        ]
        parts.append("</table>")
    parts.append("<h2>Rejected results</h2>")
    if board.rejected:
        parts.append(
            '<p class="dim">Not ranked: these did not verify or could not be read.</p>'
            '<table class="rejected"><tr><th>results</th><th>reason</th></tr>'
        )
        parts += [
            f"<tr><td><code>{e(r.source)}</code></td><td>{e(r.reason)}</td></tr>"
            for r in board.rejected
        ]
        parts.append("</table>")
    else:
        parts.append('<p class="dim">None.</p>')
    parts.append("</body></html>\n")
    return "\n".join(parts)


def write_board(board: Leaderboard, folder: Path) -> None:
    """Write the board's files (``FILES``) into ``folder``."""
    (folder / "index.html").write_text(render_html(board), encoding="utf-8")
    (folder / "standings.csv").write_text(standings_csv(board), encoding="utf-8")
    (folder / "events.csv").write_text(events_csv(board), encoding="utf-8")
    (folder / "unranked.csv").write_text(unranked_csv(board), encoding="utf-8")
    (folder / "rejected.csv").write_text(rejected_csv(board), encoding="utf-8")
