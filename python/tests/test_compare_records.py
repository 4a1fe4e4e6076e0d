"""Two run records compared: vorne.compare_records and ``python -m vorne verify A B``."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne import maths
from vorne.cli import conformance, main
from vorne.compare import DIFFER, MATCH, OTHER_BACKENDS, OTHER_CONFIGURATIONS
from vorne.run_record import machine_record
from vorne_tiers import built_tiers

STEPS = 3000
EVERY = 50
BUMP = (1234, 1)  # the input row and agent a second party's policy steers differently at
PARTED = 1500  # the step from which the record marked as made under other glibc code parts
YAW = vorne.STATE_FIELDS.index("yaw")
HERE = Path(__file__).resolve().parent
AGENTS = len(built_tiers())
# Which glibc maths code this machine takes, and the other one, marked on a record below.
OURS = machine_record()["glibc_maths_variant"]
THEIRS = "no-fma" if OURS == "fma" else "fma"

try:
    from vorne import _vorne_portable  # noqa: F401

    HAS_PORTABLE = True
except ImportError:
    HAS_PORTABLE = False


def make_run(math="libm", *, seed=5, steps=STEPS, bump=None, agents=None):
    """Every built tier, steered by arithmetic alone (no maths library call in the policy,
    so a libm run parts from another machine's in its states first, not in its inputs)."""
    config = vorne.SimulationConfig()
    config.master_seed = seed
    sim = maths.simulation(config, math)

    def policy(index):
        def drive(state, time, rng):
            k = sim.step_count
            steer = 0.004 * ((7 * k + 13 * index) % 50 - 25)
            if (k, index) == bump:
                steer += 0.01
            return vorne.DriveInput(steer, vorne.hold_speed(state, 2.5 + 0.5 * index))

        return drive

    for index, tier in enumerate(built_tiers()[:agents]):
        spec = vorne.AgentSpec()
        spec.name = f"car{index}"
        spec.tier = tier
        state = vorne.VehicleState()
        state.pos = vorne.Vec3(float(index), 0.0, 0.0)
        state.vel_body = vorne.Vec3(2.0, 0.0, 0.0)
        spec.initial_state = state
        spec.policy = policy(index)
        sim.add_agent(spec)
    sim.set_input_logging(True)
    sim.run(steps)
    return sim


def marked_other_glibc(record):
    """The record as another machine's libm run might leave it: made under glibc's other
    maths code, one agent's yaw a bit apart from step PARTED on."""
    record.extra["machine"] = dict(record.extra["machine"], glibc_maths_variant=THEIRS)
    record.state_hashes[PARTED:, 0] ^= np.uint64(1)
    later = record.checkpoint_steps > PARTED
    record.checkpoint_states[later, 0, YAW] = np.nextafter(
        record.checkpoint_states[later, 0, YAW], np.inf
    )
    return record


def with_zero_sign_flipped(record):
    """A state field that is +0.0 at a checkpoint made -0.0: the state hash takes both alike."""
    states = record.checkpoint_states
    c, index, column = (int(v) for v in np.argwhere(states[1:].view(np.uint64) == 0)[0])
    states[1 + c, index, column] = -0.0
    return record


def with_state_edited(record):
    """A checkpoint state moved by more than a zero's sign, its hashes left: not a run's state."""
    record.checkpoint_states[2, 0, 0] += 1.0
    return record


def with_input_edited(record):
    record.inputs[40, 0, 1] += 0.5
    return record


@pytest.fixture(scope="module")
def records(tmp_path_factory):
    folder = tmp_path_factory.mktemp("compare")
    paths = {}

    def save(name, run, every=EVERY):
        paths[name] = folder / f"{name}.zip"
        vorne.save_record(run, paths[name], checkpoint_every=every)

    save("a", make_run())
    save("again", make_run(), every=30)  # another party's run of the same setup, another K
    save("bumped", make_run(bump=BUMP))
    save("seed", make_run(seed=6))
    save("shorter", make_run(steps=2000))
    save("fewer", make_run(agents=-1))  # every built tier but the last
    # Parts at step 2000; the next state both hold would be at 2100 (K 50 and 30), past its end.
    save("short_bumped", make_run(steps=2010, bump=(2000, 1)), every=30)
    for name, change in (
        ("glibc", marked_other_glibc),
        ("zero", with_zero_sign_flipped),
        ("edited", with_input_edited),
        ("state_edited", with_state_edited),
    ):
        paths[name] = folder / f"{name}.zip"
        vorne.save_record(change(vorne.load_record(paths["a"])), paths[name])
    if HAS_PORTABLE:
        save("portable", make_run("portable"))
        save("portable_seed", make_run("portable", seed=6))
    return paths


needs_portable = pytest.mark.skipif(not HAS_PORTABLE, reason="no portable maths backend")

# (record B beside record A, outcome, what the report must say, further checks on it)
CASES = [
    pytest.param(
        "a",
        MATCH,
        [f"3000 steps of {AGENTS} agent(s)", "MATCH", "neither record was replayed"],
        None,
        id="same-record-twice",
    ),
    pytest.param("again", MATCH, ["MATCH"], None, id="two-runs-of-one-setup"),
    pytest.param(
        "bumped",
        DIFFER,
        [
            "the first state that differs is the one step 1234 ends in",
            "for agent 1 'car1'",
            "input row(s) differ, each agent's first: step 1234, agent 1 'car1' (A steer_cmd",
            "likely reason: the inputs part first, at step 1234 for agent 1 'car1'",
        ],
        lambda r: (
            r.divergence.step == BUMP[0]
            and r.divergence.agents == [(1, "car1")]
            and r.changed_inputs[0] == BUMP
            and r.divergence.compared_at == 1250
            and r.divergence.fields[1]
        ),
        id="one-input-changed-at-step-k",
    ),
    pytest.param(
        "portable",
        OTHER_BACKENDS,
        ["A was made with the libm maths backend, B with the portable one"],
        None,
        id="other-backend",
        marks=needs_portable,
    ),
    pytest.param(
        "seed",
        OTHER_CONFIGURATIONS,
        ["runs of different setups (configuration master_seed: A 5, B 6)"],
        lambda r: r.changed_fields == ["config.master_seed"],
        id="other-configuration",
    ),
    pytest.param(
        "portable_seed",
        OTHER_CONFIGURATIONS,
        ["configuration master_seed", "of two maths backends as well, libm and portable"],
        None,
        id="other-configuration-and-backend",
        marks=needs_portable,
    ),
    pytest.param(
        "glibc",
        DIFFER,
        [
            f"the first state that differs is the one step {PARTED} ends in",
            "fields differing at the next state both records hold, step count 1550: yaw A",
            f"likely reason: A was made where glibc took its {OURS} maths code, B where it "
            f"took its {THEIRS} code",
        ],
        lambda r: (
            r.divergence.agents == [(0, "car0")]
            and [f.field for f in r.divergence.fields[0]] == ["yaw"]
            and not r.changed_inputs
        ),
        id="other-glibc-variant-in-machine",
    ),
    pytest.param(
        "shorter",
        DIFFER,
        ["A 3000 steps, B 2000 steps", "lengths: A holds 3000 steps, B 2000; the first 2000"],
        lambda r: r.compared_steps == 2000 and r.divergence is None and len(r.problems) == 1,
        id="a-shorter-run",
    ),
    pytest.param(
        "short_bumped",
        DIFFER,
        [
            "lengths: A holds 3000 steps, B 2010",
            "agent 1 'car1' first differs in the state step 2000 ends in; no state both "
            "records hold follows it",
        ],
        lambda r: r.divergence.step == 2000 and r.divergence.compared_at is None,
        id="parting-after-the-last-state-both-hold",
    ),
    pytest.param(
        "fewer",
        OTHER_CONFIGURATIONS,
        [f"runs of different setups (A has {AGENTS} agent(s), B {AGENTS - 1})"],
        lambda r: r.changed_fields == [],
        id="other-number-of-agents",
    ),
    pytest.param(
        "edited",
        DIFFER,
        [
            "inputs: 1 input row differs: step 40, agent 0 'car0'",
            "while no state does",
            "no longer agree with the",
        ],
        lambda r: r.changed_inputs == [(40, 0)] and r.divergence is None,
        id="an-input-edited-in-the-record",
    ),
    pytest.param(
        "zero",
        DIFFER,
        ["differ where the state hash does not look (the sign of a zero)", "A 0.0 B -0.0"],
        lambda r: r.divergence is None,
        id="the-sign-of-a-zero",
    ),
    pytest.param(
        "state_edited",
        DIFFER,
        [
            "the states at step count 100 differ though every state hash agrees",
            "changed after its run",
            "pos.x A",
        ],
        lambda r: r.divergence is None and "sign of a zero" not in r.text(),
        id="a-checkpoint-state-edited-in-the-record",
    ),
]


@pytest.mark.parametrize("other, outcome, says, check", CASES)
def test_two_records_compared_in_python_and_on_the_command_line(
    records, capsys, other, outcome, says, check
):
    a, b = str(records["a"]), str(records[other])
    report = vorne.compare_records(a, b)
    text = report.text()
    assert report.outcome == outcome, text
    assert report.status == (0 if outcome == MATCH else 1)
    for fragment in says:
        assert fragment in text
    if outcome in (OTHER_BACKENDS, OTHER_CONFIGURATIONS):
        assert text.count("\n") == 0 and f": {outcome}: " in text
    else:
        assert text.startswith(f"records A = {a}, B = {b}: ")
    if check is not None:
        assert check(report), text
    # The same outcome either way round, and the command prints the report.
    assert vorne.compare_records(b, a).outcome == outcome
    assert main(["verify", a, b]) == report.status
    out, err = capsys.readouterr()
    assert out == text + "\n" and err == ""


def test_records_in_memory_compare_as_their_files_do(records):
    a, b = vorne.load_record(records["a"]), vorne.load_record(records["bumped"])
    report = vorne.compare_records(a, b)
    assert report.text().startswith("records A = <record 1>, B = <record 2>: ")
    named = vorne.compare_records(a, b, names=("ours", "theirs"))
    assert named.text().startswith("records A = ours, B = theirs: ")
    assert named.problems == vorne.compare_records(records["a"], records["bumped"]).problems
    for wrong in ("ours", ("ours",), ("a", "b", "c")):
        with pytest.raises(ValueError, match="names must be two texts"):
            vorne.compare_records(a, b, names=wrong)


@pytest.fixture
def bad_files(records, tmp_path):
    (tmp_path / "notes.txt").write_text("not a record\n")
    (tmp_path / "folder").mkdir()
    lacking = vorne.load_record(records["a"])
    lacking.maths = "portable"  # read as a record this build's backends do not cover, below
    vorne.save_record(lacking, tmp_path / "lacking.zip")
    return tmp_path


@pytest.mark.parametrize(
    "name, says",
    [
        ("missing.zip", "no such file"),
        ("notes.txt", "not a run record"),
        ("folder", "is a folder, not a run record"),
        ("lacking.zip", "this build has no portable maths backend"),
    ],
)
@pytest.mark.parametrize("position", [0, 1])
def test_a_bad_file_is_one_line_naming_it_and_exit_status_2(
    records, bad_files, monkeypatch, capsys, name, says, position
):
    monkeypatch.setattr(maths, "MATHS", ("libm",))
    bad = str(bad_files / name)
    pair = [str(records["a"]), bad] if position else [bad, str(records["a"])]
    assert main(["verify", *pair]) == 2
    out, err = capsys.readouterr()
    assert out == "" and len(err.splitlines()) == 1
    assert err.startswith("vorne verify: ") and bad in err and says in err
    with pytest.raises((vorne.RecordFormatError, maths.MissingBackendError), match=says) as raised:
        vorne.compare_records(*pair)
    assert bad in str(raised.value)


def test_no_rerun_with_two_records_is_refused_in_one_line(records, capsys):
    assert main(["verify", str(records["a"]), str(records["again"]), "--no-rerun"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.strip() == (
        "vorne verify: --no-rerun applies to one record; two records are compared as "
        "recorded, neither replayed"
    )


def test_help_tells_what_two_records_do():
    done = subprocess.run(
        [sys.executable, "-m", "vorne", "verify", "--help"], capture_output=True, text=True
    )
    assert done.returncode == 0
    for fragment in ("other_record", "OTHER BACKENDS", "OTHER CONFIGURATIONS", "Exit status"):
        assert fragment in done.stdout


MASK_FMA = "glibc.cpu.hwcaps=-AVX2,-FMA"


@pytest.mark.skipif(
    not {"fma", "avx2"} <= conformance.cpu_flags(),
    reason="this processor has no FMA: glibc takes its no-fma code already",
)
def test_records_made_under_glibcs_two_maths_codes(records, tmp_path):
    """The same runs made again with glibc's FMA code masked: the libm records part, and
    the comparison names the glibc code as the likely reason; portable records agree."""
    maths_names = ["libm"] + (["portable"] if HAS_PORTABLE else [])
    script = (
        "import sys; sys.path[:0] = sys.argv[1:3]\n"
        "import vorne, test_compare_records as t\n"
        "for math in sys.argv[4:]:\n"
        "    path = f'{sys.argv[3]}/{math}.zip'\n"
        "    vorne.save_record(t.make_run(math), path, checkpoint_every=t.EVERY)\n"
    )
    support = str(HERE.parents[1] / "tests" / "support")
    env = dict(os.environ, GLIBC_TUNABLES=MASK_FMA)
    done = subprocess.run(
        [sys.executable, "-c", script, str(HERE), support, str(tmp_path), *maths_names],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    libm = vorne.compare_records(records["a"], tmp_path / "libm.zip")
    if libm.outcome == MATCH:
        pytest.skip("glibc's two codes gave the same bits over this run on this machine")
    assert libm.outcome == DIFFER and libm.divergence is not None
    # The policy calls no maths library: the states part first, the inputs after them if at all.
    assert not libm.changed_inputs or libm.changed_inputs[0][0] > libm.divergence.step
    assert "took its fma maths code, B where it took its no-fma code" in libm.text()
    if HAS_PORTABLE:
        portable = vorne.compare_records(records["portable"], tmp_path / "portable.zip")
        assert portable.outcome == MATCH, portable.text()
        assert "machines differ: glibc_maths_variant A 'fma', B 'no-fma'" in portable.text()
