"""The portable maths backend's conformance hashes on another processor: the hash printers
cross-built for aarch64 with Debian's cross compiler and arm64 SLEEF (multiarch), run under
qemu-aarch64, print the portable six this machine prints, while the C library's six may
differ (aarch64's glibc has other maths code: its L0 hashes differ from x86-64's).

Needs g++-aarch64-linux-gnu, qemu-user and libsleef-dev:arm64 (after
``dpkg --add-architecture arm64``); skipped, naming what is missing, without them. The cross
build and the runs take about 7 s on this machine with two compile jobs, more on a loaded one,
so the quick loop leaves them out."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[1]
SYSROOT = Path("/usr/aarch64-linux-gnu")
ARM_SLEEF = Path("/usr/lib/aarch64-linux-gnu/libsleef.so.3")

PORTABLE_SIX = [
    "L0_Kinematic rk4 53c196a1002f4e64",
    "L0_Kinematic semi_implicit_euler 680d150f44e122c2",
    "L1_Bicycle rk4 c0e45fb28b7725e6",
    "L1_Bicycle semi_implicit_euler fe411b9598abb3e4",
    "L2_DoubleTrack rk4 97d07fe77204262e",
    "L2_DoubleTrack semi_implicit_euler 6a642f3e4839a5ef",
]


def missing_tools() -> list[str]:
    missing = [
        tool
        for tool in ("aarch64-linux-gnu-g++", "qemu-aarch64", "cmake", "ninja")
        if shutil.which(tool) is None
    ]
    if not ARM_SLEEF.exists():
        missing.append("libsleef-dev:arm64")
    return missing


def hash_lines(program: Path) -> list[str]:
    out = subprocess.run(
        ["qemu-aarch64", "-L", str(SYSROOT), str(program)],
        check=True,
        capture_output=True,
        text=True,
        timeout=300,
    ).stdout
    return [line for line in out.splitlines() if not line.startswith("#")]


@pytest.fixture(scope="module")
def arm_build(tmp_path_factory) -> Path:
    missing = missing_tools()
    if missing:
        pytest.skip("the aarch64 cross build needs " + ", ".join(missing))
    build = tmp_path_factory.mktemp("aarch64")
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "CFLAGS", "CXXFLAGS")}
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'aarch64-linux-gnu.cmake'}",
            "-DVORNE_BUILD_TESTS=OFF",
            "-DVORNE_BUILD_BENCHMARKS=OFF",
            "-DVORNE_BUILD_PYTHON=OFF",
            "-DVORNE_BUILD_EXAMPLES=OFF",
            "-DVORNE_INSTALL=OFF",
            "-DVORNE_BUILD_HASH_PROGRAMS=ON",
            "-DVORNE_PORTABLE_MATH=ON",
        ],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    subprocess.run(
        [
            "cmake",
            "--build",
            str(build),
            "--parallel",
            "2",
            "--target",
            "vorne_conformance_hashes",
            "vorne_portable_conformance_hashes",
        ],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    return build / "tests" / "reliability"


def test_the_portable_six_on_aarch64_under_qemu_are_this_machines(arm_build):
    lines = hash_lines(arm_build / "vorne_portable_conformance_hashes")
    assert lines == PORTABLE_SIX


def test_the_cross_built_programs_are_aarch64_ones(arm_build):
    # A host build slipped in would prove nothing.
    header = (arm_build / "vorne_portable_conformance_hashes").read_bytes()[:20]
    assert header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == 183  # EM_AARCH64
    libm = hash_lines(arm_build / "vorne_conformance_hashes")
    assert [line.rsplit(" ", 1)[0] for line in libm] == [
        line.rsplit(" ", 1)[0] for line in PORTABLE_SIX
    ]
