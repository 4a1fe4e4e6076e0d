"""The organiser's side of an isolated entrant: its process, and the driver that asks it for
commands.

Each ``module:attribute`` entrant gets a process of its own
(``python -m vorne.event.entrant_host``, see there), started in a new
session, in an empty temporary folder outside the race's output, with a
short environment of its own (none of the organiser's variables) and its
limits (``vorne.event.isolation.Isolation``). Before each step the runner
hands every such driver its car's state (``prepare``); the driver sends it at
once, so all entrants work on the step side by side, and the command is
collected when the race asks for it. A reply later than the step deadline, a
process that ends, a reply that is not a finite command, or a failure the
entrant's side reports retires the car with the reason, and its process (its
whole session) is killed.
"""

from __future__ import annotations

import json
import math
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
from time import monotonic, sleep
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import _vorne

from vorne.arrays import state_to_array
from vorne.event import entrant_wire as wire
from vorne.event.drivers import Driver, StepClock, parked_command
from vorne.event.entrants import EntrantSpec
from vorne.event.isolation import Isolation

FloatArray = npt.NDArray[np.float64]

# The environment an entrant's process starts with: enough to run Python, nothing of the
# organiser's.
_KEPT_VARIABLES = ("PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "SYSTEMROOT")
# One thread each for the numerical libraries: the cores are the race's, not one entrant's.
_THREADS = {name: "1" for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")}


def _own_path() -> List[str]:
    """The folders this installation of vorne and its compiled core are imported from."""
    import vorne

    found: List[str] = []
    for module in (vorne, _vorne):
        where = getattr(module, "__file__", None)
        if where:
            folder = os.path.dirname(os.path.abspath(where))
            folder = os.path.dirname(folder) if module is vorne else folder
            if folder not in found:
                found.append(folder)
    return found


def _shown(data: bytes, at_most: int = 340) -> str:
    """An entrant's own words, fit for a terminal and a page: no control characters, bounded."""
    text = data.decode("utf-8", "replace")[:at_most]
    return "".join(c if c.isprintable() else "\ufffd" for c in text)


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class EntrantProcess:
    """One entrant's process; every method keeps to its deadline and never raises for anything
    the entrant did (``failure`` holds why it cannot go on, once it cannot)."""

    def __init__(
        self,
        spec: EntrantSpec,
        rules_plain: Dict[str, Any],
        search_path: Sequence[str],
        isolation: Isolation,
    ) -> None:
        self.spec = spec
        self.isolation = isolation
        self.failure: Optional[str] = None
        self._asked = 0.0
        self._process: Optional[subprocess.Popen[bytes]] = None
        self._to_child = self._from_child = -1
        self.folder = ""
        self._setup = {
            "rules": rules_plain,
            "entrant": spec.to_dict(),
            "path": list(search_path),
            "limits": {
                "memory": isolation.memory,
                "cpu_time": isolation.cpu_time,
                "open_files": isolation.open_files,
            },
        }
        try:
            self.folder = tempfile.mkdtemp(prefix="vorne-entrant-")
            to_child, self._to_child = os.pipe()
            self._from_child, from_child = os.pipe()
            os.set_blocking(self._to_child, False)
        except OSError as error:
            self.close()
            self.failure = f"its process could not be started ({error.strerror or error})"
            return
        env = {k: os.environ[k] for k in _KEPT_VARIABLES if k in os.environ}
        # The process finds vorne where this one did; the entrant's folders join its path only
        # once its limits hold, so no module of theirs can stand in for one vorne loads first.
        env.update(
            _THREADS,
            HOME=self.folder,
            TMPDIR=self.folder,
            PYTHONDONTWRITEBYTECODE="1",
            PYTHONNOUSERSITE="1",
            PYTHONPATH=os.pathsep.join(_own_path()),
        )
        self._started = monotonic()
        who: Dict[str, Any] = {}
        try:
            if isolation.user:
                import pwd

                account = pwd.getpwnam(isolation.user)
                os.chown(self.folder, account.pw_uid, account.pw_gid)
                who = {"user": account.pw_uid, "group": account.pw_gid, "extra_groups": []}
            self._process = subprocess.Popen(
                [
                    sys.executable,
                    "-s",
                    "-m",
                    "vorne.event.entrant_host",
                    str(to_child),
                    str(from_child),
                    str(os.getpid()),
                ],
                cwd=self.folder,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                pass_fds=(to_child, from_child),
                start_new_session=True,
                close_fds=True,
                **who,
            )
        except (OSError, KeyError) as error:
            self._process = None
            detail = error.strerror if isinstance(error, OSError) and error.strerror else error
            self.failure = f"its process could not be started ({detail})"
        finally:
            os.close(to_child)
            os.close(from_child)

    # -- talking ------------------------------------------------------------------------------

    def _send(self, kind: bytes, body: bytes, deadline: float) -> str:
        """Write one message by ``deadline`` (the pipe is non-blocking: an entrant that does not
        read cannot hold the organiser); "" when written, else "late" or "closed"."""
        view = memoryview(wire.frame(kind, body))
        try:  # a step's question fits the pipe at once: no wait at all
            view = view[os.write(self._to_child, view) :]
        except BlockingIOError:
            pass
        except OSError:
            return "closed"
        while view:
            remaining = max(0.0, deadline - monotonic())
            _, ready, _ = select.select([], [self._to_child], [], remaining)
            if not ready:
                if monotonic() >= deadline:
                    return "late"
                continue
            try:
                view = view[os.write(self._to_child, view) :]
            except BlockingIOError:
                continue
            except OSError:
                return "closed"
        return ""

    def _receive(self, deadline: float) -> Tuple[Optional[bytes], str]:
        """One message by ``deadline`` (a monotonic time), or None and why not: "late", "closed"
        (the pipe) or "garbled" (not a message)."""
        buffer = b""
        while True:
            # Past the deadline still look once: the reply may have come in time while the
            # organiser was waiting on another entrant.
            remaining = max(0.0, deadline - monotonic())
            ready, _, _ = select.select([self._from_child], [], [], remaining)
            if not ready:
                if monotonic() >= deadline:
                    return None, "late"
                continue
            # One reply per question: whatever is read past it is the entrant's garbage.
            chunk = os.read(self._from_child, wire.MAX_REPLY + 4)
            if not chunk:
                return None, "closed"
            buffer += chunk
            if len(buffer) < 4:
                continue
            length = int.from_bytes(buffer[:4], "little")
            if length == 0 or length > wire.MAX_REPLY:
                return None, "garbled"
            need = 4 + length
            if len(buffer) >= need:
                return buffer[4:need], ""

    def _ended(self) -> Optional[str]:
        """How the process ended, if it has (it is not reaped here: its session is killed first)."""
        if self._process is None:
            return None
        try:
            info = os.waitid(os.P_PID, self._process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return "its process ended"
        if info is None:
            return None
        if info.si_code == os.CLD_EXITED:
            return f"its process exited with status {info.si_status}"
        if info.si_status == signal.SIGXCPU:
            return f"its process used up its CPU time ({self.isolation.cpu_time:g} s)"
        return f"its process was killed by {_signal_name(info.si_status)}"

    def _gone(self, why: str) -> str:
        """The reason for a pipe that closed or spoke nonsense: how the process ended, if it did."""
        for _ in range(50):  # the pipe closes a moment before the process is gone
            ended = self._ended()
            if ended is not None:
                return ended
            if why == "garbled":
                break
            sleep(0.01)
        return (
            "its process sent something that is not a reply"
            if why == "garbled"
            else "its process closed its pipe"
        )

    # -- the entrant's life -------------------------------------------------------------------

    def send_setup(self) -> None:
        """Hand the process its set-up (done for every entrant before waiting on any, so all
        start side by side)."""
        if self.failure is not None:
            return
        deadline = self._started + self.isolation.start_deadline
        why = self._send(wire.SETUP, json.dumps(self._setup).encode("utf-8"), deadline)
        if why == "late":
            self.failure = (
                f"it was not set up within the start deadline ({self.isolation.start_deadline:g} s)"
            )
        elif why:
            self.failure = f"{self._gone(why)} before it was set up"

    def wait_ready(self) -> Optional[str]:
        """None once the entrant is set up, else why it is not (and the process is stopped)."""
        if self.failure is not None:
            self.close()
            return self.failure
        limit = self.isolation.start_deadline
        reply, why = self._receive(self._started + limit)
        if reply is None:
            # A process it started may hold the pipe open after it ended: say how it ended, then.
            late = why == "late" and self._ended() is None
            self.failure = (
                f"it was not set up within the start deadline ({limit:g} s)"
                if late
                else f"{self._gone(why)} while it was being set up"
            )
        elif reply[:1] == wire.READY:
            return None
        elif reply[:1] == wire.FAILED:
            self.failure = _shown(reply[1:])
        else:
            self.failure = (
                "its process sent something that is not a reply while it was being set up"
            )
        self.close()
        return self.failure

    def ask(self, step: int, time: float, seed: int, state: FloatArray) -> bool:
        """Send one step's question; False (and ``failure``) when the process cannot take it."""
        self._asked = monotonic()
        head = wire.STEP_HEAD.pack(step, time, seed)
        body = head + np.ascontiguousarray(state, dtype=np.float64).tobytes()
        why = self._send(wire.STEP, body, self._asked + self.isolation.step_deadline)
        if not why:
            return True
        self.failure = (
            f"its controller took longer than the step deadline ({self.isolation.step_deadline:g} "
            "s)"
            if why == "late"
            else self._gone(why)
        )
        return False

    def answer(self) -> Optional[_vorne.DriveInput]:
        """The command asked for, or None (and ``failure``, without the time)."""
        limit = self.isolation.step_deadline
        reply, why = self._receive(self._asked + limit)
        if reply is None:
            late = why == "late" and self._ended() is None
            self.failure = (
                f"its controller took longer than the step deadline ({limit:g} s)"
                if late
                else self._gone(why)
            )
            return None
        kind, body = reply[:1], reply[1:]
        if kind == wire.COMMAND and len(body) == wire.COMMAND_BODY.size:
            steer, accel = wire.COMMAND_BODY.unpack(body)
            for label, value in (("steer_cmd", steer), ("accel_cmd", accel)):
                if not math.isfinite(value):
                    self.failure = f"its controller returned a non-finite {label} ({value!r})"
                    return None
            return _vorne.DriveInput(steer, accel)
        if kind == wire.FAILED:
            self.failure = f"its controller {_shown(body)}"
            return None
        self.failure = "its process sent something that is not a reply"
        return None

    def close(self) -> None:
        """Kill the process's whole session, reap it, close the pipes, remove its folder."""
        process, self._process = self._process, None
        if process is not None:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            process.wait()
        for name in ("_to_child", "_from_child"):
            fd = getattr(self, name, -1)
            if fd >= 0:
                os.close(fd)
                setattr(self, name, -1)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class ProcessDriver(Driver):
    """A car driven by an entrant's process (see the module's note)."""

    asks_ahead = True

    def __init__(
        self,
        params: _vorne.VehicleParams,
        clock: StepClock,
        process: EntrantProcess,
        reason: Optional[str] = None,
    ) -> None:
        super().__init__(params, clock)
        self.process = process
        self._asked: Optional[Tuple[int, float]] = None  #: (input row, time) asked ahead for
        self._seed = 0
        if reason is not None:
            self._stop(reason)

    def park(self) -> None:
        super().park()
        self.process.close()  # finished or retired by the steward: its entrant is done

    def prepare(self, state: _vorne.VehicleState, time: float, seed: int) -> None:
        if self.parked:
            return
        self._seed = seed
        if self.process.ask(self.clock.step, time, seed, state_to_array(state)):
            self._asked = (self.clock.step, time)
        else:
            self._fail(time)

    def _fail(self, time: float) -> None:
        self._stop(f"{self.process.failure} at t = {time:.6g} s")
        self.process.close()

    def __call__(
        self, state: _vorne.VehicleState, time: float, rng: _vorne.Rng
    ) -> _vorne.DriveInput:
        if self.parked:
            return parked_command(state, self.params)
        if self._asked != (self.clock.step, time):
            # Not asked ahead for this step (the runner always asks, with this very state): ask now.
            self.prepare(state, time, self._seed)
            if self.parked:
                return parked_command(state, self.params)
        self._asked = None
        command = self.process.answer()
        if command is None:
            self._fail(time)
            return parked_command(state, self.params)
        return command


def start_entrants(
    specs: Sequence[EntrantSpec],
    rules_plain: Dict[str, Any],
    search_path: Sequence[str],
    isolation: Isolation,
    clock: StepClock,
    params: _vorne.VehicleParams,
) -> List[ProcessDriver]:
    """A driver per entrant, every process started and set up side by side; one that cannot be
    set up parks from the start with the reason."""
    processes = [EntrantProcess(spec, rules_plain, search_path, isolation) for spec in specs]
    try:
        for process in processes:
            process.send_setup()
        reasons = [process.wait_ready() for process in processes]
    except BaseException:
        for process in processes:
            process.close()
        raise
    return [
        ProcessDriver(params, clock, process, reason) for process, reason in zip(processes, reasons)
    ]
