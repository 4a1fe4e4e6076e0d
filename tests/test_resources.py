"""Resources at the Python surface: a long run driven by Python policies holds
its memory flat, logging costs about the log and no more, and a manifest write
that fails says so through its result without raising."""

import ctypes
import gc
import os
import subprocess
import sys
import tempfile

import pytest

import _vorne as v
from vorne_tiers import built_tiers

MIB = 1 << 20
KIB = 1 << 10


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


_libc = ctypes.CDLL(None)
HAVE_MALLINFO2 = hasattr(_libc, "mallinfo2")
if HAVE_MALLINFO2:
    _libc.mallinfo2.restype = _Mallinfo2


def heap_in_use():
    """Bytes the C allocator has handed out and not had back: every native
    object, unlike the resident size, which also keeps freed pages."""
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


needs_proc = pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
needs_mallinfo2 = pytest.mark.skipif(
    not HAVE_MALLINFO2, reason="needs the GNU C library's mallinfo2"
)


def crowd(count, policy):
    sim = v.Simulation()
    tiers = built_tiers()
    for i in range(count):
        spec = v.AgentSpec()
        spec.tier = tiers[i % len(tiers)]
        spec.initial_state.vel_body.x = 1.0 + 0.1 * i
        spec.policy = policy
        sim.add_agent(spec)
    return sim


def drive(state, t, rng):
    return v.DriveInput(rng.uniform(-0.2, 0.2), v.hold_speed(state, 3.0))


@needs_proc
@needs_mallinfo2
def test_long_python_driven_run_keeps_memory_flat():
    # Every step converts a state, a stream and a result per agent; keeping
    # any of them would grow by megabytes over this run.
    sim = crowd(24, drive)
    sim.run(300)
    gc.collect()
    resident, native = resident_bytes(), heap_in_use()
    sim.run(3000)
    sim.reset()
    sim.run(1000)
    gc.collect()
    assert heap_in_use() - native < 64 * KIB
    assert resident_bytes() - resident < 2 * MIB
    assert sim.input_log() == []


@needs_mallinfo2
def test_logging_costs_the_log_alone():
    sim = crowd(30, None)
    sim.set_input_logging(True)
    before = heap_in_use()
    sim.run(20000)
    assert sim.step_count * sim.agent_count == 20000 * 30
    log_bytes = 20000 * 30 * 16  # two doubles an entry
    # One block holding the log, with at most as much again of amortised headroom.
    grown = heap_in_use() - before
    assert log_bytes <= grown <= 2 * log_bytes + 64 * KIB
    # Logging off, nothing grows; a reset empties the log and keeps its block
    # for the next run. (The interpreter's own small allocations are allowed for.)
    sim.set_input_logging(False)
    sim.run(5000)
    assert abs(heap_in_use() - before - grown) < 64 * KIB
    sim.reset()
    assert abs(heap_in_use() - before - grown) < 64 * KIB


@needs_mallinfo2
def test_runs_whose_policies_refer_to_their_simulation_keep_memory_flat():
    # The natural way to read other agents: a closure over the simulation. Each
    # run forms a cycle simulation -> policy -> closure -> simulation and keeps
    # a log of 4000 steps x 4 agents (256 KiB); a cycle the collector cannot
    # see keeps every one of them.
    def one_run():
        sim = crowd(0, None)
        for i in range(4):
            spec = v.AgentSpec()
            spec.policy = lambda s, t, r: v.DriveInput(0.0, v.hold_speed(sim.state(0), 3.0))
            sim.add_agent(spec)
        sim.set_input_logging(True)
        sim.run(4000)

    for _ in range(5):
        one_run()
    gc.collect()
    before = heap_in_use()
    for _ in range(40):
        one_run()
    gc.collect()
    assert heap_in_use() - before < 1 * MIB


# Each case runs in a child process, which may drop its privileges or cap the
# size of the files it writes; the child prints what write() did.
CHILD = r"""
import os, resource, sys
import _vorne as v
mode, path = sys.argv[1], sys.argv[2]
sim = v.make_conformance_run()
sim.run(10)
m = sim.manifest()
if mode.startswith("limit="):
    limit = int(mode[6:])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
if mode == "unprivileged" and os.geteuid() == 0:
    try:
        os.setgid(65534)
        os.setuid(65534)
    except PermissionError:
        print("cannot-drop-privileges 0")
        sys.exit(0)
try:
    print(m.write(path), len(m.to_json()))
except BaseException as error:
    print("raised", type(error).__name__)
"""


def write_in_child(mode, path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run(
        [sys.executable, "-B", "-c", CHILD, mode, path],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    return out[0], int(out[1]) if len(out) > 1 and out[1].isdigit() else None


def test_failed_writes_return_false_and_raise_nothing():
    with tempfile.TemporaryDirectory() as folder:
        os.chmod(folder, 0o755)
        m = v.make_conformance_run().manifest()
        assert m.write(os.path.join(folder, "missing", "manifest.json")) is False
        assert m.write(folder) is False
        if os.path.exists("/dev/full"):
            assert m.write("/dev/full") is False

        locked = os.path.join(folder, "locked")
        os.mkdir(locked, 0o555)
        os.chmod(locked, 0o555)
        result = write_in_child("unprivileged", os.path.join(locked, "manifest.json"))[0]
        if result != "cannot-drop-privileges":  # root that may not become anyone else
            assert result == "False"
        assert os.listdir(locked) == []

        # A file-size cap stands in for a device that fills up part way.
        path = os.path.join(folder, "capped.json")
        _, size = write_in_child("limit=100000", path)
        for limit, expected in [(0, "False"), (100, "False"), (size - 1, "False"), (size, "True")]:
            if os.path.exists(path):
                os.remove(path)
            assert write_in_child(f"limit={limit}", path)[0] == expected, limit
            assert os.path.getsize(path) == min(limit, size)
