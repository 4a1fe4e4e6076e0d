"""Signatures on a race's record and results: ed25519 keys, their fingerprints, and the bytes
a signature covers.

A team's key is an ed25519 key pair (``new_key``): the private key a PEM file
only its owner can read, the public key 32 bytes written as base64, and the
*fingerprint* the first 16 hex digits of the public key's SHA-256 (for people
to read; every check compares whole public keys).

A signature is a *statement* ``{"key": fingerprint, "public_key": base64,
"signature": base64}`` over canonical bytes: a purpose line (so a record's
signature can never pass for a results' one) and then the signed data as
canonical JSON (sorted keys, no spaces, ASCII). Two things are signed:

- a run record of a race (``record_payload``): the race's event digest (its
  rules, the race's name among them), the configuration and setup digests,
  the step count, the trajectory hash and each car's name and SHA-256 of its
  inputs. The statement is ``record.json``'s ``signature``. Submitted to
  another race (other rules, another name), it no longer matches.
- a race's results: the whole results document but its ``signature`` key,
  which holds the statement. It names the race's event and definition digests
  and the record's trajectory hash, so an edited results file, or one moved
  onto another race, no longer verifies.

A submitted record's statement travels into the organiser's record (the race
section's ``signatures``, with the signed data beside it, ``signed``), so
anyone can check later that the car was driven by the inputs the team signed.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import os
import stat
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, Mapping, Optional, Union

import numpy as np

from vorne._optional import require
from vorne.event.rules import digest
from vorne.input_files import InputFileError, open_input
from vorne.run_record import RunRecord

PathLike = Union[str, "os.PathLike[str]"]

SIGNATURE = "signature"  #: the key of the statement, in record.json and in results.json
PURPOSES = {
    "record": b"vorne signed race record 1\n",
    "results": b"vorne signed race results 1\n",
}
FINGERPRINT_DIGITS = 16
# A PEM ed25519 private key is 119 bytes; anything far larger is not one.
_KEY_FILE_AT_MOST = 4096


class SigningError(ValueError):
    """A key or signature that cannot be used or does not verify; the message says which and why."""


@dataclass(frozen=True)
class PublicKey:
    """An ed25519 public key: its 32 bytes; ``text`` and ``fingerprint`` as shown to people."""

    raw: bytes

    @property
    def text(self) -> str:
        return base64.b64encode(self.raw).decode("ascii")

    @property
    def fingerprint(self) -> str:
        return hashlib.sha256(self.raw).hexdigest()[:FINGERPRINT_DIGITS]


def _crypto() -> Any:
    """The parts of ``cryptography`` signing uses (the sign extra), imported when first needed."""
    require("cryptography", "signing")
    from cryptography import exceptions
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519

    return SimpleNamespace(
        serialization=serialization, ed25519=ed25519, InvalidSignature=exceptions.InvalidSignature
    )


def parse_public_key(text: Any, where: str) -> PublicKey:
    """A public key from its base64 text; ``SigningError`` names ``where`` when it is not one."""
    if not isinstance(text, str):
        raise SigningError(
            f"{where}: expected a public key (base64 text), got {type(text).__name__}"
        )
    try:
        raw = base64.b64decode(text.strip(), validate=True)
    except (binascii.Error, ValueError):
        raise SigningError(f"{where}: {text!r:.60} is not base64 text") from None
    if len(raw) != 32:
        raise SigningError(f"{where}: an ed25519 public key is 32 bytes, this one is {len(raw)}")
    return PublicKey(raw)


def canonical_bytes(purpose: str, data: Any) -> bytes:
    """What a signature for ``purpose`` covers: the purpose line, then ``data`` as canonical
    JSON."""
    text = json.dumps(
        data, sort_keys=True, separators=(",", ":"), ensure_ascii=True, allow_nan=False
    )
    return PURPOSES[purpose] + text.encode("ascii")


class SigningKey:
    """A private key, loaded (``load_key``) or made (``new_key``)."""

    def __init__(self, private: Any) -> None:
        self._private = private
        serialization = _crypto().serialization
        self.public = PublicKey(
            private.public_key().public_bytes(
                serialization.Encoding.Raw, serialization.PublicFormat.Raw
            )
        )

    def sign(self, purpose: str, data: Any) -> Dict[str, str]:
        """The statement of this key over ``data`` for ``purpose``."""
        signature = self._private.sign(canonical_bytes(purpose, data))
        return {
            "key": self.public.fingerprint,
            "public_key": self.public.text,
            "signature": base64.b64encode(signature).decode("ascii"),
        }


def public_key_path(path: PathLike) -> Path:
    """Where ``new_key`` writes the public key beside the private one."""
    target = Path(path)
    return target.with_name(target.name + ".pub")


def new_key(path: PathLike) -> SigningKey:
    """Make a key pair: the private key into ``path`` (mode 0600), the public key into
    ``path.pub``. Neither file may exist: a key is never overwritten."""
    crypto = _crypto()
    serialization = crypto.serialization
    target, public_path = Path(path), public_key_path(path)
    for existing in (target, public_path):
        if os.path.lexists(existing):
            raise SigningError(
                f"{existing}: exists; a key is never overwritten (choose another name, "
                "or move the old key away first)"
            )
    key = SigningKey(crypto.ed25519.Ed25519PrivateKey.generate())
    pem = key._private.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    # O_EXCL: a file that appeared since the check above is not overwritten either.
    made = []
    try:
        for file, mode, content in (
            (target, 0o600, pem),
            (public_path, 0o644, key.public.text.encode() + b"\n"),
        ):
            descriptor = os.open(file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            made.append(file)
            with os.fdopen(descriptor, "wb") as out:
                out.write(content)
    except BaseException:
        for file in made:  # no half pair left behind
            file.unlink()
        raise
    return key


def load_key(path: PathLike) -> SigningKey:
    """The private key in ``path``; ``SigningError`` when it is not one, or others can read it."""
    source = Path(path)
    try:
        handle = open_input(source, "key file", _KEY_FILE_AT_MOST)
    except IsADirectoryError:
        raise SigningError(f"{source}: not a key file (a folder)") from None
    except InputFileError as error:
        raise SigningError(str(error)) from None
    except OSError as error:
        raise SigningError(f"{source}: cannot be read ({error.strerror or error})") from None
    with handle:
        mode = os.fstat(handle.fileno()).st_mode
        if mode & 0o077:
            raise SigningError(
                f"{source}: others can read this private key (mode "
                f"{stat.S_IMODE(mode):04o}); chmod 600 it"
            )
        data = handle.read(_KEY_FILE_AT_MOST + 1)
    if len(data) > _KEY_FILE_AT_MOST:
        raise SigningError(f"{source}: not a key file (over {_KEY_FILE_AT_MOST} bytes)")
    crypto = _crypto()
    try:
        private = crypto.serialization.load_pem_private_key(data, password=None)
    except (ValueError, TypeError) as error:
        raise SigningError(f"{source}: not an unencrypted PEM private key ({error})") from None
    if not isinstance(private, crypto.ed25519.Ed25519PrivateKey):
        raise SigningError(f"{source}: not an ed25519 key (a {type(private).__name__})")
    return SigningKey(private)


def check_statement(statement: Any, purpose: str, data: Any, where: str) -> PublicKey:
    """The key whose valid signature ``statement`` is over ``data``; ``SigningError`` otherwise."""
    if not isinstance(statement, Mapping):
        raise SigningError(f"{where}: expected a table with key, public_key and signature")
    public = parse_public_key(statement.get("public_key"), f"{where}.public_key")
    if statement.get("key") != public.fingerprint:
        raise SigningError(
            f"{where}.key: {statement.get('key')!r:.40} is not the fingerprint of its "
            f"public key ({public.fingerprint})"
        )
    text = statement.get("signature")
    try:
        signature = base64.b64decode(text if isinstance(text, str) else "", validate=True)
    except (binascii.Error, ValueError):
        signature = b""
    if len(signature) != 64:
        raise SigningError(f"{where}.signature: expected a 64-byte ed25519 signature in base64")
    try:
        signed = canonical_bytes(purpose, data)
    except (TypeError, ValueError) as error:  # NaN, a number too long to write: never signed so
        raise SigningError(f"{where}: what it signs has no canonical form ({error})") from None
    crypto = _crypto()
    try:
        crypto.ed25519.Ed25519PublicKey.from_public_bytes(public.raw).verify(signature, signed)
    except crypto.InvalidSignature:
        raise SigningError(
            f"{where}: the signature of key {public.fingerprint} does not match what it "
            "signs (edited, or signed for something else)"
        ) from None
    return public


# --- what is signed -----------------------------------------------------------------------------


def inputs_digest(inputs: Any) -> str:
    """SHA-256 of one car's inputs (rows of steer and accel commands, float64 little-endian)."""
    return hashlib.sha256(np.ascontiguousarray(inputs, dtype="<f8").tobytes()).hexdigest()


def record_payload(record: RunRecord) -> Dict[str, Any]:
    """What a record's signature covers (see the module's note)."""
    section = record.extra.get("race")
    rules = section.get("rules") if isinstance(section, dict) else None
    return {
        "event_digest": digest(rules) if rules is not None else None,
        "configuration_digest": record.manifest.get("configuration_digest"),
        "fingerprints": dict(record.fingerprints),
        "steps": record.steps,
        "trajectory_hash": record.trajectory_hash,
        "cars": [
            {"name": agent.name, "inputs_sha256": inputs_digest(record.inputs[:, k, :])}
            for k, agent in enumerate(record.agents)
        ],
    }


def results_payload(document: Mapping[str, Any]) -> Dict[str, Any]:
    """What a results signature covers: the document but its signature."""
    return {k: v for k, v in document.items() if k != SIGNATURE}


def sign_record(record: RunRecord, key: SigningKey) -> None:
    """Put ``key``'s signature into ``record`` (after its race section is in place)."""
    record.extra.pop(SIGNATURE, None)
    record.extra[SIGNATURE] = key.sign("record", record_payload(record))


def sign_results(document: Dict[str, Any], key: SigningKey) -> None:
    """Put ``key``'s signature into the results ``document``."""
    document[SIGNATURE] = key.sign("results", results_payload(document))


def sign_race(record: RunRecord, results: Dict[str, Any], key: SigningKey) -> None:
    """Sign a race as held: its record and its results, both by ``key``."""
    sign_record(record, key)
    sign_results(results, key)


def record_signer(record: RunRecord, where: str) -> Optional[PublicKey]:
    """Who signed ``record`` (None if nobody did); ``SigningError`` for a signature that fails."""
    if SIGNATURE not in record.extra:
        return None
    return check_statement(
        record.extra[SIGNATURE], "record", record_payload(record), f"{where}: {SIGNATURE}"
    )


def results_signer(document: Mapping[str, Any], where: str) -> Optional[PublicKey]:
    """Who signed the results ``document`` (None if nobody did); ``SigningError`` if it fails."""
    if SIGNATURE not in document:
        return None
    return check_statement(
        document[SIGNATURE], "results", results_payload(document), f"{where}: {SIGNATURE}"
    )


def submission_statement(
    record: RunRecord, where: str, event_digest: str
) -> Optional[Dict[str, Any]]:
    """A submitted record's signature, checked and fit for the race of ``event_digest``: the
    statement with what it signed (``signed``), as the organiser's record keeps it; None when
    the record is unsigned. ``SigningError`` when the signature fails or is for another race."""
    signer = record_signer(record, where)
    if signer is None:
        return None
    payload = record_payload(record)
    if payload["event_digest"] != event_digest:
        signed_for = payload["event_digest"]
        raise SigningError(
            f"{where}: signed by key {signer.fingerprint} for another race (event "
            f"{str(signed_for)[:16]}, this race is {event_digest[:16]})"
        )
    statement = record.extra[SIGNATURE]
    return {
        "key": statement["key"],
        "public_key": statement["public_key"],
        "signature": statement["signature"],
        "signed": payload,
    }


def check_entrant_statement(
    statement: Any, record: RunRecord, car: int, event_digest: str, where: str
) -> PublicKey:
    """The key of a submission's statement kept in an organiser's record, checked: its signature,
    its race, and that car ``car`` was driven by the inputs the team signed."""
    if not isinstance(statement, Mapping) or not isinstance(statement.get("signed"), Mapping):
        raise SigningError(f"{where}: expected a signature with what it signed ('signed')")
    payload = statement["signed"]
    public = check_statement(statement, "record", payload, where)
    if payload.get("event_digest") != event_digest:
        raise SigningError(f"{where}: key {public.fingerprint} signed a run of another race")
    cars, steps = payload.get("cars"), payload.get("steps")
    if not (
        isinstance(cars, list)
        and len(cars) == 1
        and isinstance(cars[0], Mapping)
        and isinstance(steps, int)
        and not isinstance(steps, bool)
        and 0 <= steps
    ):
        raise SigningError(f"{where}: a submission signs one car's run")
    driven = record.inputs[:steps, car, :]
    if steps > record.steps or inputs_digest(driven) != cars[0].get("inputs_sha256"):
        raise SigningError(
            f"{where}: the car's inputs are not the {steps} rows key {public.fingerprint} signed"
        )
    return public


def entrant_keys(section: Mapping[str, Any]) -> Dict[str, str]:
    """Entrant name -> fingerprint of the signed submissions a race section keeps."""
    kept = section.get("signatures")
    if not isinstance(kept, Mapping):
        return {}
    return {str(name): str(s.get("key")) for name, s in kept.items() if isinstance(s, Mapping)}
