"""A run record checked by other builds of the libraries: the unoptimised and
sanitizer builds the test command makes have no Python module, so the record
is exported as plain text and replayed by their vorne_record_replay program,
which must reproduce every recorded state hash and the trajectory hash."""

import os
import struct
import subprocess
from pathlib import Path

import pytest

import vorne
from vorne import _digests
from vorne._value_fields import TYRE_COEFFICIENTS, VEHICLE_PARAMS

from test_run_records import make_run


def bits(value):
    return struct.pack("<d", value)[::-1].hex()


def param_words(params):
    words = []
    for name, kind in VEHICLE_PARAMS.items():
        value = getattr(params, name)
        if kind is float:
            words.append(bits(value))
        elif kind is vorne.TyreCoefficients:
            words.extend(bits(getattr(value, field)) for field in TYRE_COEFFICIENTS)
        else:
            words.append(str(int(value)))
    return words


def export(record, path):
    """The record's setup and inputs in the replay program's text form."""
    c = record.config
    lines = [
        "vorne-replay-input 1",
        f"{bits(c.dt)} {int(c.integrator)} {c.master_seed} {c.hash_stride}",
        str(len(record.agents)),
    ]
    for agent in record.agents:
        state = [bits(v) for v in vorne.state_to_array(agent.initial_state)]
        lines.append(" ".join([str(int(agent.tier)), *param_words(agent.params), *state]))
    lines.append(str(record.steps))
    words = record.inputs.astype("<f8").view("<u8").reshape(record.steps, -1)
    lines.extend(" ".join(f"{w:016x}" for w in row) for row in words)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def replay_programs():
    listed = os.environ.get("VORNE_HASH_PROGRAMS")
    if not listed:
        pytest.skip("VORNE_HASH_PROGRAMS is not set; scripts/test.sh sets it")
    return [Path(p).with_name("vorne_record_replay") for p in listed.split(os.pathsep)]


@pytest.mark.parametrize("integrator", list(vorne.Integrator.__members__.values()))
def test_record_replays_alike_in_every_native_build(tmp_path, integrator):
    programs = replay_programs()
    path = tmp_path / "run.zip"
    vorne.save_record(make_run(steps=300, integrator=integrator), path, checkpoint_every=64)
    record = vorne.load_record(path)
    export(record, tmp_path / "run.txt")
    digest = _digests.Fnv1a().update_bytes(record.state_hashes.astype("<u8").tobytes()).hex()
    expected = [f"steps_digest {digest}", f"trajectory_hash {record.trajectory_hash}"]

    described = set()
    for program in programs:
        assert program.is_file(), f"{program} was not built"
        out = subprocess.run(
            [str(program), str(tmp_path / "run.txt")],
            check=True,
            capture_output=True,
            text=True,
            timeout=300,
        ).stdout.splitlines()
        described.add(out[0])
        assert out[1:] == expected, f"{program} ({out[0]}) does not reproduce the record"
    assert len(described) == len(programs)  # really different builds
    assert vorne.verify(path).status == 0
