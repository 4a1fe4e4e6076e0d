"""``python -m vorne conformance``: each backend's six hashes against its published ones, on
this machine as it is, with glibc's FMA code masked, and under every lane kernel it runs.

The portable hashes must not move with any of these; the libm ones move when glibc's FMA
code is masked, and the command says so with exit status 1 and the machine's identity.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from vorne.cli import conformance

MASK_FMA = "glibc.cpu.hwcaps=-AVX2,-FMA"
HAS_FMA = {"fma", "avx2"} <= conformance.cpu_flags()

try:
    from vorne import _vorne_portable  # noqa: F401

    HAS_PORTABLE = True
except ImportError:
    HAS_PORTABLE = False

needs_portable = pytest.mark.skipif(
    not HAS_PORTABLE, reason="this build has no portable maths backend"
)


def run_command(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    full_env = {
        k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "VORNE_LANE_KERNEL")
    }
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "vorne", "conformance", *args],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=120,
    )


def hashes_of(result: subprocess.CompletedProcess[str]) -> dict[tuple[str, str], str]:
    return {(r["tier"], r["integrator"]): r["hash"] for r in json.loads(result.stdout)["runs"]}


@needs_portable
@pytest.mark.parametrize(
    "env",
    [
        {},
        {"GLIBC_TUNABLES": MASK_FMA},
        {"VORNE_LANE_KERNEL": "portable"},
        {"VORNE_LANE_KERNEL": "avx2"},
        {"VORNE_LANE_KERNEL": "avx512"},
    ],
    ids=["as-is", "fma-masked", "kernel-portable", "kernel-avx2", "kernel-avx512"],
)
def test_the_portable_six_are_the_published_ones_whatever_the_machine_variant(env):
    result = run_command("--math", "portable", "--json", env=env)
    assert result.returncode == 0, result.stderr
    assert hashes_of(result) == conformance.PUBLISHED["portable"]
    machine = json.loads(result.stdout)["machine"]
    assert machine["maths"] == "portable"
    assert machine["fma_masked"] is ("GLIBC_TUNABLES" in env)
    if "VORNE_LANE_KERNEL" in env and machine["lane_kernel"] != env["VORNE_LANE_KERNEL"]:
        pytest.skip(f"this machine has no {env['VORNE_LANE_KERNEL']} lane kernel")


def test_the_libm_six_agree_here_and_move_with_glibcs_fma_code_masked():
    plain = run_command("--json")
    assert plain.returncode == 0, plain.stderr
    assert hashes_of(plain) == conformance.PUBLISHED["libm"]
    if not HAS_FMA:
        pytest.skip("this processor has no FMA: glibc takes its other code already")
    masked = run_command(env={"GLIBC_TUNABLES": MASK_FMA})
    assert masked.returncode == 1
    # Every one of the six moves, the table says so, the last line names them, and the
    # machine line says why.
    assert masked.stdout.count("DIFFERS") == 6
    assert (
        "masked by GLIBC_TUNABLES" in masked.stdout
        and "glibc maths variant no-fma" in masked.stdout
    )
    assert masked.stderr.strip().splitlines() == [
        "vorne conformance: 6 of 6 hashes differ from the published libm ones: "
        + ", ".join(f"{t} {i}" for t, i in conformance.PUBLISHED["libm"])
    ]


@pytest.mark.parametrize(
    "args, line",
    [
        (
            ["--math", "fast"],
            "vorne conformance: unknown maths backend 'fast'; choose from libm, portable",
        ),
        (["--math", ""], "vorne conformance: unknown maths backend ''; choose from libm, portable"),
        (
            ["--math", "LIBM"],
            "vorne conformance: unknown maths backend 'LIBM'; choose from libm, portable",
        ),
    ],
)
def test_an_unknown_backend_gets_one_line_and_exit_2(args, line):
    result = run_command(*args)
    assert result.returncode == 2
    assert result.stderr.strip().splitlines() == [line]
    assert result.stdout == ""


@pytest.mark.parametrize(
    "tunables, masked",
    [
        ("", False),
        (MASK_FMA, True),
        ("glibc.cpu.hwcaps=-FMA", True),
        ("glibc.cpu.hwcaps=-AVX2_Usable", True),
        ("glibc.cpu.hwcaps=-AVX512F", False),
        ("glibc.malloc.check=3:glibc.cpu.hwcaps=-AVX512F,-FMA", True),
        ("glibc.cpu.x86_fma=0", False),
    ],
)
def test_which_tunables_mask_glibcs_fma_code(tunables, masked):
    assert conformance.masks_fma(tunables) is masked


def test_a_published_hash_that_is_not_met_is_named_and_fails(monkeypatch, capsys):
    import argparse

    wrong = dict(conformance.PUBLISHED["libm"])
    wrong[("L1_Bicycle", "RK4")] = "0000000000000000"
    monkeypatch.setitem(conformance.PUBLISHED, "libm", wrong)
    assert conformance.run(argparse.Namespace(math="libm", json=False)) == 1
    out, err = capsys.readouterr()
    assert out.count("DIFFERS") == 1
    assert (
        err.strip()
        == "vorne conformance: 1 of 6 hashes differ from the published libm ones: L1_Bicycle RK4"
    )


def test_a_build_without_the_portable_backend_says_so_in_one_line(monkeypatch, capsys):
    import argparse

    monkeypatch.setitem(sys.modules, "vorne._vorne_portable", None)  # import raises
    monkeypatch.delattr("vorne._vorne_portable", raising=False)
    assert conformance.run(argparse.Namespace(math="portable", json=True)) == 2
    out, err = capsys.readouterr()
    assert out == ""
    assert err.strip().splitlines() == [
        "vorne conformance: this build has no portable maths backend (built without SLEEF)"
    ]
