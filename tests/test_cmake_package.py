"""The native libraries as another CMake project consumes them.

Installed with `cmake --install` and found with find_package, and embedded with
add_subdirectory and FetchContent: each way, a tiny program links
vorne::vorne_sim, runs the kinematic conformance scenario and must print the
reference hash (it can only when the package carries the determinism flags).
Embedding must build no tests, benchmarks, examples or Python module, need no
GoogleTest or Google Benchmark, leave the parent's build type alone and install
nothing of the Python module.

The build folders persist under build/downstream, so a re-run is incremental.
"""

import json
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
WORK = ROOT / "build" / "downstream"
DOWNSTREAM = ROOT / "tests" / "downstream"
# Refuse to find the test and benchmark frameworks, so depending on them fails.
NO_TEST_FRAMEWORKS = [
    "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
    "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
]

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")


def cmake(*args, cwd=ROOT):
    result = subprocess.run(["cmake", *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert result.returncode == 0, (
        f"cmake {' '.join(map(str, args))}\n{result.stdout}\n{result.stderr}"
    )
    return result.stdout


def build_and_install(source, build, prefix, *options):
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    cmake("-S", source, "-B", build, *generator, f"-DCMAKE_INSTALL_PREFIX={prefix}", *options)
    cmake("--build", build, "--parallel", "2")
    if prefix.exists():
        shutil.rmtree(prefix)
    cmake("--install", build)


def cache_value(build, name):
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


def run_downstream(prefix):
    result = subprocess.run([str(prefix / "bin" / "downstream")], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().endswith("L0 rk4 cf6aba9e280a24b9")


def compile_flags_of_main(build):
    commands = json.loads((build / "compile_commands.json").read_text())
    return next(c["command"] for c in commands if c["file"].endswith("main.cpp"))


@pytest.fixture(scope="module")
def installed_prefix():
    """vorne configured on its own with only the libraries, then installed."""
    prefix = WORK / "prefix"
    build_and_install(
        ROOT,
        WORK / "vorne",
        prefix,
        "-DVORNE_BUILD_TESTS=OFF",
        "-DVORNE_BUILD_BENCHMARKS=OFF",
        "-DVORNE_BUILD_EXAMPLES=OFF",
        "-DVORNE_BUILD_PYTHON=OFF",
        *NO_TEST_FRAMEWORKS,
    )
    return prefix


def test_install_lays_out_headers_libraries_and_a_versioned_package(installed_prefix):
    lib = next(p for p in (installed_prefix / "lib", installed_prefix / "lib64") if p.exists())
    assert {p.name for p in lib.glob("libvorne_*.a")} == {
        "libvorne_core.a",
        "libvorne_sim.a",
        "libvorne_batch.a",
    }
    assert (installed_prefix / "include/vorne/vehicle_model.hpp").is_file()
    assert (installed_prefix / "include/vorne/sim/simulation.hpp").is_file()
    assert (installed_prefix / "include/vorne/batch/batch.hpp").is_file()
    package = lib / "cmake" / "vorne"
    assert {"vorneConfig.cmake", "vorneConfigVersion.cmake", "vorneTargets.cmake"} <= {
        p.name for p in package.iterdir()
    }
    targets = (package / "vorneTargets.cmake").read_text()
    assert all(f"vorne::vorne_{name}" in targets for name in ("core", "sim", "batch"))
    assert "-ffp-contract=off" in targets
    # Nothing of the build tree or the Python modules leaks into the prefix.
    assert not list(installed_prefix.rglob("_vorne*"))
    assert str(ROOT) not in targets


def test_find_package_builds_and_runs_a_consumer(installed_prefix):
    build, prefix = WORK / "via-package", WORK / "via-package-prefix"
    build_and_install(
        DOWNSTREAM,
        build,
        prefix,
        "-DVORNE_VIA=package",
        f"-DCMAKE_PREFIX_PATH={installed_prefix}",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
    )
    run_downstream(prefix)
    assert "-ffp-contract=off" in compile_flags_of_main(build)


def test_find_package_refuses_another_minor_version(installed_prefix, tmp_path):
    project = tmp_path / "wants_0_1"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(p LANGUAGES CXX)\n"
        "find_package(vorne 0.1 CONFIG REQUIRED)\n"
    )
    result = subprocess.run(
        ["cmake", "-S", project, "-B", tmp_path / "b", f"-DCMAKE_PREFIX_PATH={installed_prefix}"],
        capture_output=True,
        text=True,
    )
    assert result.returncode != 0 and "vorne" in result.stderr


@pytest.mark.parametrize("via", ["subdirectory", "fetchcontent"])
def test_embedding_builds_only_the_libraries_and_leaves_the_parent_alone(via):
    build, prefix = WORK / f"via-{via}", WORK / f"via-{via}-prefix"
    build_and_install(
        DOWNSTREAM,
        build,
        prefix,
        f"-DVORNE_VIA={via}",
        f"-DVORNE_SOURCE_DIR={ROOT}",
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
        *NO_TEST_FRAMEWORKS,
    )
    run_downstream(prefix)
    assert "-ffp-contract=off" in compile_flags_of_main(build)
    assert cache_value(build, "CMAKE_BUILD_TYPE") == ""
    for option in ("TESTS", "BENCHMARKS", "EXAMPLES", "PYTHON"):
        assert cache_value(build, f"VORNE_BUILD_{option}") == "OFF"
    targets = cmake("--build", build, "--target", "help")
    for absent in ("vorne_core_tests", "vorne_benchmarks", "l0_drive", "_vorne"):
        assert absent not in targets
    assert not list(prefix.rglob("_vorne*"))
