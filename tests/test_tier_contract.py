"""The per-tier contract through the module: each row's untouched, zeroed and
NaN fields over a table of starts and commands, and the Python rows held to
the native ones."""

import math
import pathlib
import re
import struct

import pytest

import _vorne as v
from vorne_tiers import CONTRACTS, built_tiers, contract_of, contract_violation, names_known

NATIVE_ROWS = pathlib.Path(__file__).parent / "support" / "tier_contract.hpp"


def every_field_set():
    s = v.VehicleState()
    s.pos.z, s.pitch, s.roll = 1.5, 0.1, -0.2
    s.vel_body = v.Vec3(2.0, 0.1, 7.0)
    s.rates = v.Vec3(3.0, 4.0, 0.2)
    s.omega_w, s.steer_rate, s.soc, s.pack_v = [1.0, 2.0, 3.0, 4.0], 9.0, 0.5, 10.0
    s.Fz, s.alpha_lag = [5.0, 6.0, 7.0, 8.0], [0.1, 0.2, 0.3, 0.4]
    return s


def with_payload(s):
    s.pitch = struct.unpack("<d", struct.pack("<Q", 0x7FF8DEADBEEF0001))[0]
    return s


CASES = {
    "cornering": (every_field_set, 0.2, 1.0, 0.01),
    "braking": (every_field_set, -0.3, -6.0, 0.005),
    "nan_commands": (every_field_set, math.nan, math.nan, 0.01),
    "huge_commands": (every_field_set, 1e300, -1e300, 0.01),
    "nan_payload_kept": (lambda: with_payload(every_field_set()), 0.1, 2.0, 0.01),
}


@pytest.mark.parametrize("row", CONTRACTS, ids=[row.tier for row in CONTRACTS])
@pytest.mark.parametrize("integrator", list(v.Integrator.__members__.values()), ids=str)
@pytest.mark.parametrize("case", list(CASES), ids=str)
def test_steps_keep_the_tier_contract(row, integrator, case):
    assert names_known(row)
    tier = v.Tier.__members__[row.tier]
    if tier not in built_tiers():
        pytest.skip("not built")
    model = v.VehicleModel.create(tier, v.VehicleParams(), integrator)
    make, steer, accel, dt = CASES[case]
    state = make()
    d = v.StepDiagnostics()
    for step in range(3):
        before = state.copy()
        model.step(state, v.DriveInput(steer, accel), dt, d)
        assert contract_violation(row, before, state, d) is None, f"step {step}"
        if math.isnan(steer):
            assert d.steer_saturated
        if math.isnan(accel):
            assert d.accel_saturated


def test_every_built_tier_has_one_row():
    built = built_tiers()
    assert built
    assert all(sum(row.tier == tier.name for row in CONTRACTS) == 1 for tier in built)


def native_rows():
    """The rows of kTierContracts as the header writes them, adjacent string
    literals joined."""
    text = NATIVE_ROWS.read_text()
    block = text[text.index("kTierContracts[] = {") :]
    block = block[: block.index("\n};")]
    rows = []
    for match in re.finditer(r"\{Tier::(\w+),((?:\s*(?:\"[^\"]*\"\s*)+,?)+)\}", block):
        parts = []
        for literal_group in re.split(r",\s*(?=\")", match.group(2).strip().rstrip(",")):
            parts.append("".join(re.findall(r"\"([^\"]*)\"", literal_group)))
        rows.append((match.group(1), *parts))
    return rows


def test_python_rows_say_what_the_native_rows_say():
    assert native_rows() == [tuple(row) for row in CONTRACTS]


def test_the_checker_names_what_broke_the_promise():
    row = contract_of("L0_Kinematic")
    before = every_field_set()
    d = v.StepDiagnostics()
    model = v.VehicleModel.create(v.Tier.L0_Kinematic, v.VehicleParams())
    after = before.copy()
    model.step(after, v.DriveInput(0.1, 1.0), 0.01, d)
    assert contract_violation(row, before, after, d) is None
    broken = after.copy()
    broken.soc = 0.25
    assert (
        contract_violation(row, before, broken, d)
        == "untouched state field soc is 0x1.0000000000000p-2, was 0x1.0000000000000p-1"
    )
    broken = after.copy()
    broken.rates = v.Vec3(-0.0, 0.0, after.rates.z)
    assert contract_violation(row, before, broken, d) == "zeroed state field rates.x is -0x0.0p+0"
    other = v.StepDiagnostics()
    v.VehicleModel.create(v.Tier.L2_DoubleTrack, v.VehicleParams()).step(
        after.copy(), v.DriveInput(), 0.01, other
    )
    assert contract_violation(row, before, after, other) == "diagnostics tier is not the model's"
    assert not names_known(row._replace(untouched="pich"))
