"""The distribution: one version everywhere, the re-exported module, the bundled data."""

import importlib.metadata
import re
from pathlib import Path

import _vorne

import vorne

ROOT = Path(__file__).resolve().parents[2]


def test_one_version_for_cmake_the_wheel_and_the_package():
    header = (ROOT / "core/vorne_core/include/vorne/version.hpp").read_text(encoding="utf-8")
    in_header = re.search(r'kVersion = "([^"]+)"', header).group(1)
    # CMake's project() takes the same constant by the same expression.
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    assert "project(vorne VERSION ${_vorne_version}" in cmake
    assert (
        vorne.__version__ == importlib.metadata.version("vorne") == in_header == _vorne.__version__
    )


def test_every_public_name_of_the_module_is_reexported_unchanged():
    public = {name for name in dir(_vorne) if not name.startswith("_")}
    assert public <= set(vorne.__all__)
    for name in public:
        assert getattr(vorne, name) is getattr(_vorne, name)
    for name in vorne.__all__:
        assert hasattr(vorne, name)
    model = vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, vorne.VehicleParams())
    assert model.tier == vorne.Tier.L2_DoubleTrack


def test_importing_the_package_adds_nothing_to_the_module():
    import subprocess
    import sys

    probe = (
        "import _vorne; a = sorted(vars(_vorne)); import vorne; print(a == sorted(vars(_vorne)))"
    )
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"


def test_implemented_tiers_are_those_the_factory_builds_in_enumeration_order():
    # L3_Extended is declared but refused by the factory.
    assert vorne.implemented_tiers() == [
        vorne.Tier.L0_Kinematic,
        vorne.Tier.L1_Bicycle,
        vorne.Tier.L2_DoubleTrack,
    ]
