"""The entrant's side of an isolated entrant: ``python -m vorne.event.entrant_host READ_FD
WRITE_FD PID``.

Started by ``vorne.event.entrant_process`` in an empty folder of its own. It
reads its set-up, loads what the entrant needs, puts its limits on itself and
only then imports the entrant's module: nothing of the entrant runs before
the limits hold. From then on it answers each step
with the policy's command, or with why there is none, and ends after the
first failure: the organiser retires the car and stops the process.
"""

from __future__ import annotations

import json
import os
import signal
import sys
from typing import Any, Dict, Optional, Tuple

from vorne.event import entrant_wire as wire

MIB = 1 << 20


def _describe(error: BaseException) -> str:
    try:
        said = str(error)
    except BaseException:  # an entrant's exception may fail even to say what it is
        said = "(its message could not be read)"
    text = f"{type(error).__name__}: {said}"
    return text if len(text) <= 300 else text[:297] + "..."


def apply_limits(limits: Dict[str, Any]) -> None:
    """Address space, CPU time and open files as given; no file may grow (so the entrant cannot
    write a byte into any file) and no core is dumped. Soft and hard limits alike, so the
    entrant cannot lift them again (an unprivileged process cannot raise a hard limit)."""
    import resource

    memory = int(limits["memory"]) * MIB
    cpu = max(1, int(limits["cpu_time"] + 0.999))
    files = int(limits["open_files"])
    for which, value in (
        (resource.RLIMIT_AS, (memory, memory)),
        # A second past the soft limit SIGKILL follows SIGXCPU.
        (resource.RLIMIT_CPU, (cpu, cpu + 1)),
        (resource.RLIMIT_NOFILE, (files, files)),
        (resource.RLIMIT_FSIZE, (0, 0)),
        (resource.RLIMIT_CORE, (0, 0)),
    ):
        resource.setrlimit(which, value)


# Linux capability numbers and the capability interface version the kernel takes.
_CAP_SYS_RESOURCE = 24
_PR_CAPBSET_DROP = 24
_CAPABILITY_VERSION_3 = 0x20080522


def drop_limit_lifting() -> bool:
    """Give up the capability to raise hard limits (held by a process of root): without it
    root's entrant is held to its limits as anyone else's. False where it could not be done."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        return True
    import ctypes

    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [
            ("effective", ctypes.c_uint32),
            ("permitted", ctypes.c_uint32),
            ("inheritable", ctypes.c_uint32),
        ]

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        # Out of the bounding set first, or a program the entrant starts would get it back.
        libc.prctl(_PR_CAPBSET_DROP, _CAP_SYS_RESOURCE, 0, 0, 0)
        header, data = Header(_CAPABILITY_VERSION_3, 0), (Data * 2)()
        if libc.capget(ctypes.byref(header), data) != 0:
            return False
        mask = ~(1 << _CAP_SYS_RESOURCE) & 0xFFFFFFFF
        for field in ("effective", "permitted", "inheritable"):
            setattr(data[0], field, getattr(data[0], field) & mask)
        return bool(libc.capset(ctypes.byref(header), data) == 0)
    except (OSError, AttributeError):
        return False


def _set_up(setup: Dict[str, Any]) -> Tuple[Any, Optional[str]]:
    """The entrant's policy, or None and why not."""
    from vorne.event.entrants import EntrantError, EntrantSpec, load_policy
    from vorne.event.rules import rules_from_dict

    rules = rules_from_dict(setup["rules"])
    entrant = setup["entrant"]
    spec = EntrantSpec(entrant["name"], entrant["kind"], entrant["source"], entrant["options"])
    drop_limit_lifting()
    try:
        apply_limits(setup["limits"])
    except (
        ValueError,
        OSError,
    ) as error:  # a limit this system does not take: never race without it
        return None, f"its process could not put its limits on itself ({_describe(error)})"
    sys.path[:] = list(setup["path"])
    try:
        return load_policy(spec, rules.track, rules.car, rules.dt), None
    except EntrantError as error:
        return None, str(error)
    except BaseException as error:  # an interrupt raised by the entrant's own import
        return None, f"{spec.source!r} could not be set up: {_describe(error)}"


def serve(read_fd: int, write_fd: int) -> None:
    reader = wire.Reader(read_fd)
    head = reader.message()
    if head[:1] != wire.SETUP:
        return
    setup = json.loads(head[1:].decode("utf-8"))

    import numpy as np

    import _vorne

    from vorne.arrays import STATE_SIZE, array_to_state
    from vorne.event.entrants import command_of

    def send(kind: bytes, body: bytes = b"") -> None:
        wire.write_all(write_fd, wire.frame(kind, body))

    policy, reason = _set_up(setup)
    if policy is None:
        send(wire.FAILED, (reason or "could not be set up").encode("utf-8"))
        return
    send(wire.READY)
    head_size = wire.STEP_HEAD.size
    while True:
        try:
            message = reader.message()
        except wire.WireError:
            return  # the organiser is done with this entrant
        if message[:1] != wire.STEP:
            return
        step, time, seed = wire.STEP_HEAD.unpack_from(message, 1)
        values = np.frombuffer(message, dtype=np.float64, count=STATE_SIZE, offset=1 + head_size)
        state = array_to_state(values.copy())  # aligned, as the state's reader needs
        try:
            result = policy(state, time, _vorne.Rng(seed))
        except (
            BaseException
        ) as error:  # whatever the entrant raises ends its race, never this loop's
            text = _describe(error)
            if isinstance(error, MemoryError):
                text += f" (its address space is limited to {setup['limits']['memory']} MiB)"
            send(wire.FAILED, f"raised {text}".encode("utf-8"))
            return
        try:
            steer, accel = command_of(result)
        except ValueError as error:
            send(wire.FAILED, str(error).encode("utf-8"))
            return
        send(wire.COMMAND, wire.COMMAND_BODY.pack(steer, accel))


_PR_SET_PDEATHSIG = 1


def die_with(organiser: int) -> bool:
    """Be killed when the organiser dies, however it dies (its own session would outlive it
    otherwise); False when it is gone already."""
    if sys.platform.startswith("linux"):
        import ctypes

        try:
            ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            pass
    return os.getppid() == organiser


def main(argv: list[str]) -> int:
    # Ctrl-C is the organiser's to handle; a file that may not grow fails the write, not the
    # process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    read_fd, write_fd, organiser = int(argv[1]), int(argv[2]), int(argv[3])
    if not die_with(organiser):
        return 1
    try:
        serve(read_fd, write_fd)
    except wire.WireError:
        return 1
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv))
