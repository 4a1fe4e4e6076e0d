"""``python -m vorne conformance [--math libm|portable] [--json]``: the conformance check.

Runs the conformance scenario (5000 steps of the step-steer manoeuvre) on every tier and
integrator in one maths backend, prints each trajectory hash beside the one published for
that backend, and the machine's identity: the C library and its version, the processor
features glibc's maths picks its code by (FMA and AVX2, and whether ``GLIBC_TUNABLES``
masks them), and the lane kernel batches use. Exit status 0 when all six agree, 1 naming
those that do not, 2 for an unknown backend or one this build lacks.

The libm hashes follow the C library and the processor: glibc on x86-64 takes FMA code
where the processor has it, and other libraries have other code. The portable backend's
hashes are the same on every IEEE-754 machine.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from dataclasses import asdict, dataclass
from typing import Any, Callable, Optional

MATHS = ("libm", "portable")

# (tier, integrator) -> hash, per backend, as README.md and docs/reliability.md publish them.
# The libm six are glibc 2.36's on x86-64 with its FMA code.
PUBLISHED: dict[str, dict[tuple[str, str], str]] = {
    "libm": {
        ("L0_Kinematic", "RK4"): "cf6aba9e280a24b9",
        ("L0_Kinematic", "SemiImplicitEuler"): "4cb3269ec5ba7ac3",
        ("L1_Bicycle", "RK4"): "0d8f69a1e3b58038",
        ("L1_Bicycle", "SemiImplicitEuler"): "2649495a464deb0b",
        ("L2_DoubleTrack", "RK4"): "1bbccc8a6af12ae0",
        ("L2_DoubleTrack", "SemiImplicitEuler"): "893d57a524b12892",
    },
    "portable": {
        ("L0_Kinematic", "RK4"): "53c196a1002f4e64",
        ("L0_Kinematic", "SemiImplicitEuler"): "680d150f44e122c2",
        ("L1_Bicycle", "RK4"): "c0e45fb28b7725e6",
        ("L1_Bicycle", "SemiImplicitEuler"): "fe411b9598abb3e4",
        ("L2_DoubleTrack", "RK4"): "97d07fe77204262e",
        ("L2_DoubleTrack", "SemiImplicitEuler"): "6a642f3e4839a5ef",
    },
}


@dataclass(frozen=True)
class ConformanceRun:
    """One tier and integrator's run: its hash and the published one for the backend."""

    tier: str
    integrator: str
    hash: str
    expected: str
    agrees: bool


@dataclass(frozen=True)
class MachineIdentity:
    """What decides the libm bits on this machine, for the reader of a disagreement."""

    maths: str  # the backend the runs used
    libc: str  # e.g. "glibc 2.36"; "unknown" where the library does not say
    processor: str  # os.uname().machine
    fma: bool  # the processor has FMA (from /proc/cpuinfo)
    avx2: bool
    tunables: str  # GLIBC_TUNABLES as set, "" when not
    fma_masked: bool  # GLIBC_TUNABLES hides FMA or AVX2 from glibc
    glibc_maths_variant: str  # "fma" or "no-fma": the code glibc's sin, pow, ... take here
    lane_kernel: str  # portable, avx2 or avx512


def add_arguments(parser: argparse.ArgumentParser) -> None:
    # Checked in run rather than by choices=, so a wrong name gets one line.
    parser.add_argument(
        "--math",
        default="libm",
        metavar="BACKEND",
        help="the maths backend to run: libm (the default) or portable",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help='print {"runs": [...], "machine": {...}} instead of the table',
    )


def libc_identity() -> str:
    try:
        text = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError, AttributeError):
        text = None
    return text or "unknown"


def cpu_flags(cpuinfo: str = "/proc/cpuinfo") -> set[str]:
    try:
        with open(cpuinfo, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.partition(":")[2].split())
    except OSError:
        pass
    return set()


def masks_fma(tunables: str) -> bool:
    """Whether GLIBC_TUNABLES hides FMA or AVX2 from glibc's choice of maths code."""
    for item in tunables.split(":"):
        name, _, value = item.partition("=")
        if name.strip() == "glibc.cpu.hwcaps":
            masked = {v.strip().lstrip("-") for v in value.split(",") if v.strip().startswith("-")}
            if masked & {"AVX2", "FMA", "AVX2_Usable", "FMA_Usable"}:
                return True
    return False


def machine_identity(maths: str, lane_kernel: str) -> MachineIdentity:
    flags = cpu_flags()
    tunables = os.environ.get("GLIBC_TUNABLES", "")
    fma, avx2 = "fma" in flags, "avx2" in flags
    masked = masks_fma(tunables)
    variant = "fma" if fma and avx2 and not masked else "no-fma"
    return MachineIdentity(
        maths=maths,
        libc=libc_identity(),
        processor=os.uname().machine,
        fma=fma,
        avx2=avx2,
        tunables=tunables,
        fma_masked=masked,
        glibc_maths_variant=variant,
        lane_kernel=lane_kernel,
    )


def scenario_factory(maths: str) -> tuple[Optional[Callable[[Any], Any]], str]:
    """make_conformance_run of the backend, or None and why this build cannot run it."""
    if maths == "libm":
        import vorne

        return vorne.make_conformance_run, ""
    try:
        from vorne import _vorne_portable
    except ModuleNotFoundError:
        return None, "this build has no portable maths backend (built without SLEEF)"
    except ImportError as error:  # built with it, but its library is missing here
        return None, f"the portable maths backend cannot be loaded: {error}"
    return _vorne_portable.make_conformance_run, ""


def run_all(maths: str, make_run: Callable[[Any], Any]) -> list[ConformanceRun]:
    import vorne

    runs = []
    for (tier, integrator), expected in PUBLISHED[maths].items():
        spec = vorne.ConformanceSpec()
        spec.tier = getattr(vorne.Tier, tier)
        spec.integrator = getattr(vorne.Integrator, integrator)
        sim = make_run(spec)
        sim.run_for(spec.duration)
        got = sim.trajectory_hash()
        runs.append(ConformanceRun(tier, integrator, got, expected, got == expected))
    return runs


def lane_kernel() -> str:
    from vorne import _vorne_batch

    return str(_vorne_batch.lane_kernel())


def run(args: argparse.Namespace) -> int:
    maths = args.math
    if maths not in MATHS:
        print(
            f"vorne conformance: unknown maths backend {maths!r}; choose from {', '.join(MATHS)}",
            file=sys.stderr,
        )
        return 2
    make_run, why_not = scenario_factory(maths)
    if make_run is None:
        print(f"vorne conformance: {why_not}", file=sys.stderr)
        return 2
    runs = run_all(maths, make_run)
    machine = machine_identity(maths, lane_kernel())
    if args.json:
        print(json.dumps({"runs": [asdict(r) for r in runs], "machine": asdict(machine)}, indent=2))
    else:
        print(f"maths backend {maths}")
        for r in runs:
            mark = "agrees" if r.agrees else "DIFFERS"
            print(f"  {r.tier:<15} {r.integrator:<18} {r.hash}  published {r.expected}  {mark}")
        masked = " (masked by GLIBC_TUNABLES)" if machine.fma_masked else ""
        print(
            f"machine: {machine.libc}, {machine.processor}, FMA {'yes' if machine.fma else 'no'}, "
            f"AVX2 {'yes' if machine.avx2 else 'no'}{masked}; glibc maths variant "
            f"{machine.glibc_maths_variant}; lane kernel {machine.lane_kernel}"
        )
    differing = [f"{r.tier} {r.integrator}" for r in runs if not r.agrees]
    if differing:
        print(
            f"vorne conformance: {len(differing)} of {len(runs)} hashes differ from the published "
            f"{maths} ones: {', '.join(differing)}",
            file=sys.stderr,
        )
        return 1
    return 0
