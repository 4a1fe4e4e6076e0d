"""Signed race events: team keys, signed records and results, signed submissions bound to their
race and their car, and what verification says about every kind of tampering."""

import base64
import hashlib
import json
import os

import pytest

import vorne
from vorne.event import verify_results
from vorne.event.signing import SIGNATURE, load_key, sign_results, submission_statement

from signed_events import copy_dir, edit_record_json, edit_results, hold, new_key, race_file
from vorne.cli import main


def run_cli(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture(scope="module")
def team(tmp_path_factory):
    """Blue's and a rival's keys, and a time trial Blue held and signed (its submission)."""
    folder = tmp_path_factory.mktemp("signed")
    blue, rival = new_key(folder, "blue.key"), new_key(folder, "rival.key")
    trial = race_file(folder)
    own = hold(trial, folder / "own", "team=vorne:PurePursuit,speed=5.0", key=blue)
    return {"folder": folder, "blue": blue, "rival": rival, "trial": trial, "own": own}


def fingerprint(key_path):
    return load_key(key_path).public.fingerprint


def test_keys_new_writes_an_owner_only_private_key_and_never_overwrites(tmp_path, capsys):
    key = tmp_path / "team.key"
    status, out, _ = run_cli(capsys, "keys", "new", key)
    assert status == 0
    assert os.stat(key).st_mode & 0o777 == 0o600
    public = (tmp_path / "team.key.pub").read_text().strip()
    raw = base64.b64decode(public)
    assert len(raw) == 32 and f"public key  {public}" in out
    assert f"fingerprint {hashlib.sha256(raw).hexdigest()[:16]}" in out
    assert load_key(key).public.text == public
    before = key.read_bytes()
    # Neither half of a pair is ever overwritten, nor a half pair left behind.
    (tmp_path / "other.key.pub").write_text("someone's\n")
    for target, message in (
        (key, "team.key: exists"),
        (tmp_path / "other.key", "other.key.pub: exists"),
        (tmp_path / "missing" / "k.key", "cannot be written"),
    ):
        status, _, err = run_cli(capsys, "keys", "new", target)
        assert status == 2 and message in err and err.count("\n") == 1, err
    assert key.read_bytes() == before and not (tmp_path / "other.key").exists()
    assert (tmp_path / "other.key.pub").read_text() == "someone's\n"


def test_race_sign_refuses_a_key_it_cannot_use(team, tmp_path, capsys):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    shared = tmp_path / "shared.key"
    shared.write_bytes(team["blue"].read_bytes())
    shared.chmod(0o644)
    garbage = tmp_path / "garbage.key"
    garbage.write_text("not a key\n")
    garbage.chmod(0o600)
    other = tmp_path / "ec.key"
    other.write_bytes(
        ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    other.chmod(0o600)
    cases = [
        (tmp_path / "absent.key", "cannot be read"),
        (shared, "others can read this private key"),
        (garbage, "not an unencrypted PEM private key"),
        (other, "not an ed25519 key"),
        (tmp_path, "not a key file"),
    ]
    for key, message in cases:
        status, _, err = run_cli(
            capsys,
            "race",
            team["trial"],
            "--entrant",
            "x=vorne:PurePursuit,speed=5",
            "--sign",
            key,
            "--out",
            tmp_path / "out",
        )
        assert status == 2 and message in err and err.count("\n") == 1, (key, err)
    assert not (tmp_path / "out").exists()


def _resign(key_path):
    key = load_key(key_path)

    def edit(document):
        del document[SIGNATURE]
        sign_results(document, key)

    return edit


def _swap_key(key_path):
    public = load_key(key_path).public

    def edit(document):
        document[SIGNATURE].update(key=public.fingerprint, public_key=public.text)

    return edit


def _set(field, value):
    def edit(document):
        document[SIGNATURE][field] = value

    return edit


def _edit_time(document):
    document["classification"][0]["race_time"] += 1.0


@pytest.mark.parametrize(
    "edit, status, signer, found",
    [
        (None, 0, "blue", "signed by key"),
        (_edit_time, 1, None, "does not match what it signs"),
        (
            lambda d: d.pop(SIGNATURE),
            0,
            None,
            "AGREE",
        ),  # unsigned: verifies as unsigned results always did
        (
            "rival-resigns",
            0,
            "rival",
            "signed by key",
        ),  # a valid signature: the rival's, not Blue's
        ("swap-key", 1, None, "does not match what it signs"),
        (
            _set("signature", base64.b64encode(bytes(64)).decode()),
            1,
            None,
            "does not match what it signs",
        ),
        (_set("signature", "c2hvcnQ="), 1, None, "expected a 64-byte ed25519 signature"),
        (_set("key", "0123456789abcdef"), 1, None, "is not the fingerprint of its public key"),
        (_set("public_key", "not base64!"), 1, None, "is not base64 text"),
    ],
    ids=[
        "unchanged",
        "edited",
        "unsigned",
        "resigned",
        "swapped-key",
        "forged",
        "short",
        "fingerprint",
        "key-text",
    ],
)
def test_results_signature_every_tampering_is_found(team, tmp_path, edit, status, signer, found):
    folder = copy_dir(team["own"], tmp_path / "copy")
    if edit == "rival-resigns":
        edit = _resign(team["rival"])
    elif edit == "swap-key":
        edit = _swap_key(team["rival"])
    if edit is not None:
        edit_results(folder, edit)
    report = verify_results(folder)
    assert report.status == status and found in report.text(), report.text()
    expected = fingerprint(team[signer]) if signer else None
    assert (report.signer.fingerprint if report.signer else None) == expected


def test_a_record_signature_that_was_tampered_with_is_found(team, tmp_path):
    rival = load_key(team["rival"]).public
    folder = copy_dir(team["own"], tmp_path / "copy")
    edit_record_json(
        folder / "record.zip",
        lambda d: d[SIGNATURE].update(key=rival.fingerprint, public_key=rival.text),
    )
    report = verify_results(folder)
    assert report.status == 1 and "record.zip: signature: the signature of key" in report.text()


@pytest.fixture(scope="module")
def organised(team, tmp_path_factory):
    """The organiser's time trial: Blue's signed record and a controller run on the spot."""
    folder = tmp_path_factory.mktemp("organised")
    out = hold(
        team["trial"],
        folder / "org",
        f"sub={team['own'] / 'record.zip'}",
        "live=vorne:PurePursuit,speed=4",
    )
    return out


def test_a_signed_submission_races_under_its_key(team, organised):
    results = json.loads((organised / "results.json").read_text())
    assert results["entrant_keys"] == {"sub": fingerprint(team["blue"])}
    assert SIGNATURE not in results  # the organiser did not sign
    report = verify_results(organised)
    assert report.status == 0, report.text()
    assert {n: k.fingerprint for n, k in report.entrant_keys.items()} == {
        "sub": fingerprint(team["blue"])
    }
    assert report.holder_entrants == ["live"]
    assert (
        f"entrant 'sub': submitted a run signed by key {fingerprint(team['blue'])}" in report.text()
    )


def test_a_submission_replayed_into_another_race_or_with_a_swapped_key_is_refused(
    team, tmp_path, capsys
):
    own = team["own"] / "record.zip"
    swapped = tmp_path / "swapped.zip"
    swapped.write_bytes(own.read_bytes())
    rival = load_key(team["rival"]).public
    edit_record_json(
        swapped, lambda d: d[SIGNATURE].update(key=rival.fingerprint, public_key=rival.text)
    )
    stripped = tmp_path / "stripped.zip"
    stripped.write_bytes(own.read_bytes())
    edit_record_json(stripped, lambda d: d.pop(SIGNATURE))
    # The same cars, track and laps under another name: another event.
    other = race_file(tmp_path, "Trial 2")
    out = hold(
        other,
        tmp_path / "other",
        f"replayed={own}",
        f"swapped={swapped}",
        f"stripped={stripped}",
        "live=vorne:PurePursuit,speed=4",
    )
    results = json.loads((out / "results.json").read_text())
    refused = {r["name"]: r["reason"] for r in results["refused"]}
    assert set(refused) == {"replayed", "swapped"}
    assert f"signed by key {fingerprint(team['blue'])} for another race" in refused["replayed"]
    assert "does not match what it signs" in refused["swapped"]
    # An unsigned record still races as it always did (the inputs are the same), just unsigned.
    assert [r["name"] for r in results["classification"]] == ["stripped", "live"]
    assert "entrant_keys" not in results
    assert verify_results(out).status == 0


def test_the_organisers_record_binds_each_submission_signature_to_its_car(
    team, organised, tmp_path
):
    # Blue signs a second, slower run of the same event: valid, for this race, but not what 'sub'
    # drove.
    second = hold(
        team["trial"], tmp_path / "second", "team=vorne:PurePursuit,speed=4.5", key=team["blue"]
    )
    event = json.loads((organised / "results.json").read_text())["race"]["event_digest"]
    statement = submission_statement(vorne.load_record(second / "record.zip"), "second", event)
    cases = [
        (lambda d: d["race"]["signatures"].update(sub=statement), "the car's inputs are not the"),
        (
            lambda d: d["race"]["signatures"].update(live=d["race"]["signatures"]["sub"]),
            "not an entrant that raced a submitted record",
        ),
        (
            lambda d: d["race"]["signatures"]["sub"]["signed"].update(steps=1),
            "does not match what it signs",
        ),
    ]
    for k, (edit, found) in enumerate(cases):
        folder = copy_dir(organised, tmp_path / f"case{k}")
        edit_record_json(folder / "record.zip", edit)
        report = verify_results(folder)
        assert report.status == 1 and found in report.text(), report.text()


def test_a_signed_results_file_holding_what_json_cannot_sign_is_a_finding(team, tmp_path):
    folder = copy_dir(team["own"], tmp_path / "nan")
    text = (folder / "results.json").read_text()
    (folder / "results.json").write_text(
        text.replace('"penalty_time": 0.0', '"penalty_time": NaN', 1)
    )
    report = verify_results(folder)
    assert report.status == 1 and "what it signs has no canonical form" in report.text(), (
        report.text()
    )
