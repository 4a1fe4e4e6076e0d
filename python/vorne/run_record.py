"""Run records: one file that rebuilds a simulation run anywhere.

``save_record(sim, path, checkpoint_every=K)`` writes the run a simulation made
(with input logging on from its first step); ``load_record(path)`` reads it
back as a ``RunRecord``; ``vorne.verify(path)`` replays it and says where a
replay parts from it. The format is described in full in
``docs/run-records.md``; in short, a record is a ZIP file (``unzip``,
``zipfile`` and ``numpy.load`` read every member) holding

- ``record.json``: format name and version, the step count and checkpoint
  stride, the configuration, every agent's name, tier, integrator, parameters
  and initial state (``vorne.to_dict`` forms), a digest of every one of those
  fields (``fingerprints``), and the results: final states and trajectory
  hashes. Doubles are written by ``repr`` and read back bit for bit.
- ``manifest.json``: the run's manifest, the text ``RunManifest.to_json`` made.
- ``inputs.npy``: float64 (steps, agents, 2), ``(steer_cmd, accel_cmd)``.
- ``input_crc.npy``: uint16 (steps, agents), CRC-16 of each input row.
- ``state_hashes.npy``: uint64 (steps, agents), the FNV-1a hash of each agent's
  state after each step.
- ``checkpoint_steps.npy``: uint64 (checkpoints,), 0, K, 2K, ... and the last step.
- ``checkpoint_states.npy``: float64 (checkpoints, agents, 28), full states
  there, columns in ``STATE_FIELDS`` order.

Steps are counted as the simulation counts them: input row ``k`` drives the
step from ``step_count == k`` to ``step_count == k + 1``, and
``state_hashes[k]`` is taken after it.
"""

from __future__ import annotations

import io
import json
import os
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import _vorne
from vorne import _digests
from vorne import _vorne_run_trace
from vorne import json_guard
from vorne.arrays import STATE_SIZE, array_to_state, state_to_array
from vorne.input_files import InputFileError
from vorne.json_guard import JsonProblem
from vorne.record_archive import Archive, ArchiveProblem, ArrayHeader
from vorne.value_dicts import PlainDataError, from_dict, to_dict
from vorne.replaced_file import replacing

PathLike = Union[str, "os.PathLike[str]"]

FORMAT = "vorne-run-record"
VERSION = 1
DEFAULT_CHECKPOINT_EVERY = 100

# The longest stretch stepped natively in one call, so Ctrl-C is seen promptly.
_MAX_CHUNK = 2000

MEMBERS = (
    "record.json",
    "manifest.json",
    "inputs.npy",
    "input_crc.npy",
    "state_hashes.npy",
    "checkpoint_steps.npy",
    "checkpoint_states.npy",
)


class RecordFormatError(ValueError):
    """A file that is not a readable run record: damaged, truncated, or of an unknown version."""


@dataclass
class RecordedAgent:
    """One agent of a recorded run, as it was built."""

    name: str
    tier: _vorne.Tier
    integrator: _vorne.Integrator
    params: _vorne.VehicleParams
    initial_state: _vorne.VehicleState

    def spec(self) -> _vorne.AgentSpec:
        spec = _vorne.AgentSpec()
        spec.name = self.name
        spec.tier = self.tier
        spec.params = self.params
        spec.initial_state = self.initial_state
        return spec


@dataclass
class RunRecord:
    """Everything that defines a run and what it produced; ``save`` writes it as it is.

    Nothing is recomputed on save: a record changed after loading keeps the
    fingerprints, hashes and CRCs of the run it came from, which is how
    ``vorne.verify`` names what was changed.
    """

    config: _vorne.SimulationConfig
    agents: List[RecordedAgent]
    inputs: npt.NDArray[np.float64]
    manifest_json: str
    final_states: npt.NDArray[np.float64]
    trajectory_hash: str
    agent_trajectory_hashes: List[str]
    checkpoint_every: int
    checkpoint_steps: npt.NDArray[np.uint64]
    checkpoint_states: npt.NDArray[np.float64]
    state_hashes: npt.NDArray[np.uint64]
    input_crc: npt.NDArray[np.uint16]
    fingerprints: Dict[str, str]
    version: int = VERSION
    extra: Dict[str, Any] = field(default_factory=dict)
    #: The maths backend the run stepped with. Written as the key "maths" only
    #: when it is not libm, so a libm record is what it was before backends.
    maths: str = "libm"

    @property
    def steps(self) -> int:
        return int(self.inputs.shape[0])

    @property
    def manifest(self) -> Dict[str, Any]:
        """The run's manifest, parsed."""
        parsed: Dict[str, Any] = json.loads(self.manifest_json)
        return parsed

    def setup(self) -> Dict[str, Any]:
        """The configuration and agents as plain data: what ``fingerprints`` cover."""
        return {
            "config": to_dict(self.config),
            "agents": [
                {
                    "name": a.name,
                    "tier": a.tier.name,
                    "integrator": a.integrator.name,
                    "params": to_dict(a.params),
                    "initial_state": to_dict(a.initial_state),
                }
                for a in self.agents
            ],
        }

    def save(self, path: PathLike) -> None:
        """Write the record to ``path``, whole or not at all (an earlier file survives a
        failure)."""
        setup = self.setup()
        document = {
            "format": FORMAT,
            "version": self.version,
            "steps": self.steps,
            "checkpoint_every": self.checkpoint_every,
            "config": setup["config"],
            "agents": setup["agents"],
            "fingerprints": self.fingerprints,
            "results": {
                "trajectory_hash": self.trajectory_hash,
                "agent_trajectory_hashes": list(self.agent_trajectory_hashes),
                "final_states": [to_dict(array_to_state(row)) for row in self.final_states],
            },
            **({} if self.maths == "libm" else {"maths": self.maths}),
            **self.extra,
        }
        arrays: Dict[str, npt.NDArray[Any]] = {
            "inputs.npy": self.inputs,
            "input_crc.npy": self.input_crc,
            "state_hashes.npy": self.state_hashes,
            "checkpoint_steps.npy": self.checkpoint_steps,
            "checkpoint_states.npy": self.checkpoint_states,
        }
        target = Path(path)
        with replacing(target) as partial:
            with zipfile.ZipFile(
                partial, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1
            ) as z:
                z.writestr("record.json", json.dumps(document, indent=1) + "\n")
                z.writestr("manifest.json", self.manifest_json)
                for name, array in arrays.items():
                    # The hashes are random bits: deflating them costs time and saves nothing.
                    kind = (
                        zipfile.ZIP_STORED if name == "state_hashes.npy" else zipfile.ZIP_DEFLATED
                    )
                    z.writestr(_info(name, kind), _npy_bytes(array))


def _info(name: str, compression: int) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
    info.compress_type = compression
    info.external_attr = 0o644 << 16
    return info


def _npy_bytes(array: npt.NDArray[Any]) -> bytes:
    stream = io.BytesIO()
    np.save(stream, np.ascontiguousarray(array), allow_pickle=False)
    return stream.getvalue()


# --- recording a run ---------------------------------------------------------


def checkpoint_count(steps: int, every: int) -> int:
    """How many checkpoints ``checkpoint_steps_for`` gives, without making them."""
    return -(-steps // every) + 1


def checkpoint_steps_for(steps: int, every: int) -> npt.NDArray[np.uint64]:
    """0, every, 2 every, ... and ``steps`` itself when it is not a multiple."""
    stride = min(every, max(steps, 1))  # the same marks; keeps a huge stride within uint64
    return np.append(np.arange(0, steps, stride, dtype=np.uint64), np.uint64(steps))


@dataclass
class Trace:
    """What replaying inputs produced: per-step hashes, checkpoint states, final results."""

    state_hashes: npt.NDArray[np.uint64]
    checkpoint_states: npt.NDArray[np.float64]
    final_states: npt.NDArray[np.float64]
    trajectory_hash: str
    manifest: _vorne.RunManifest


def _stretches(marks: npt.NDArray[np.uint64]) -> Iterator[Tuple[int, int, bool]]:
    """(start, end, whether end is a checkpoint) of every chunk between the marks."""
    for begin, end in zip(marks[:-1].tolist(), marks[1:].tolist()):
        for start in range(begin, end, _MAX_CHUNK):
            stop = min(start + _MAX_CHUNK, end)
            yield start, stop, stop == end


def trace(
    config: _vorne.SimulationConfig,
    specs: List[_vorne.AgentSpec],
    inputs: npt.NDArray[np.float64],
    marks: npt.NDArray[np.uint64],
) -> Trace:
    """Rebuild the run from its setup and step it through ``inputs``, natively.

    Raises ``ValueError`` if the setup is refused (e.g. impossible parameters).
    """
    tracer = _vorne_run_trace.Tracer(config, specs)  # the backend travels with the configuration
    steps, agents = inputs.shape[:2]
    hashes = np.empty((steps, agents), dtype=np.uint64)
    states = np.empty((len(marks), agents, STATE_SIZE), dtype=np.float64)
    states[0] = tracer.states()
    mark = 0
    for start, end, at_mark in _stretches(marks):
        hashes[start:end] = tracer.advance(inputs[start:end])
        if at_mark:
            mark += 1
            states[mark] = tracer.states()
    return Trace(hashes, states, tracer.states(), tracer.trajectory_hash(), tracer.manifest())


#: Largest stride recorded: a 64-bit signed count of steps, which every reader takes.
MAX_CHECKPOINT_EVERY = 2**63 - 1


def _check_stride(checkpoint_every: Any) -> int:
    if isinstance(checkpoint_every, bool) or not isinstance(checkpoint_every, (int, np.integer)):
        raise ValueError(
            "save_record: checkpoint_every must be a whole number of steps, got "
            f"{checkpoint_every!r}"
        )
    if checkpoint_every < 1:
        raise ValueError(
            f"save_record: checkpoint_every must be at least 1, got {checkpoint_every}"
        )
    if checkpoint_every > MAX_CHECKPOINT_EVERY:  # the reader would refuse the record it went into
        raise ValueError(
            f"save_record: checkpoint_every must be at most 2**63 - 1, got {checkpoint_every}"
        )
    return int(checkpoint_every)


def machine_record() -> Dict[str, Any]:
    """Which C library and which of glibc's maths code this processor gets ("fma" or
    "no-fma"): what two machines whose libm records disagree compare first."""
    from vorne.cli.conformance import machine_identity

    machine = machine_identity("", "")
    return {
        "libc": machine.libc,
        "processor": machine.processor,
        "glibc_maths_variant": machine.glibc_maths_variant,
    }


def record_config(rec: RunRecord) -> _vorne.SimulationConfig:
    """The record's configuration in the backend it names; ``MissingBackendError``
    (one line) when this build lacks that backend."""
    from vorne.maths import check_math, with_maths

    return with_maths(rec.config, check_math(rec.maths, "record.json: maths"))


def record_run(
    sim: _vorne.Simulation, checkpoint_every: int = DEFAULT_CHECKPOINT_EVERY
) -> RunRecord:
    """The ``RunRecord`` of the run ``sim`` has made so far, without writing it.

    The simulation must have logged its inputs from its first step. The run is
    stepped again from the setup through the logged inputs to take the per-step
    hashes and checkpoints; if that does not end where ``sim`` stands (a state
    changed from outside a step, say), nothing is recorded.
    """
    every = _check_stride(checkpoint_every)
    if sim.agent_count == 0:
        raise ValueError("save_record: the simulation has no agents, so there is no run to record")
    inputs = _vorne_run_trace.input_log_array(sim)
    if inputs.shape[0] != sim.step_count:
        raise ValueError(
            f"save_record: the simulation logged inputs for {inputs.shape[0]} of its "
            f"{sim.step_count} steps; call sim.set_input_logging(True) before the first step "
            "(a reset clears the log and the clock together)"
        )
    config, specs = _vorne_run_trace.simulation_setup(sim)
    marks = checkpoint_steps_for(inputs.shape[0], every)
    replayed = trace(config, specs, inputs, marks)
    if replayed.trajectory_hash != sim.trajectory_hash():
        raise ValueError(
            "save_record: the run does not replay from its setup and input log (replayed "
            f"trajectory hash {replayed.trajectory_hash}, the simulation's "
            f"{sim.trajectory_hash()}); was a state changed between steps?"
        )
    manifest = sim.manifest()
    agents = [
        RecordedAgent(spec.name, spec.tier, config.integrator, spec.params, spec.initial_state)
        for spec in specs
    ]
    final_states = np.array([state_to_array(sim.state(i)) for i in range(sim.agent_count)])
    record = RunRecord(
        config=config,
        agents=agents,
        inputs=inputs,
        manifest_json=manifest.to_json(),
        final_states=final_states,
        trajectory_hash=manifest.trajectory_hash,
        agent_trajectory_hashes=list(manifest.agent_trajectory_hashes),
        checkpoint_every=every,
        checkpoint_steps=marks,
        checkpoint_states=replayed.checkpoint_states,
        state_hashes=replayed.state_hashes,
        input_crc=_digests.input_crc(inputs),
        fingerprints={},
        maths=_vorne_run_trace.config_maths(config),
        extra={"machine": machine_record()},
    )
    record.fingerprints = _digests.fingerprints(record.setup())
    return record


def save_record(
    run: Union[_vorne.Simulation, RunRecord], path: PathLike, checkpoint_every: Optional[int] = None
) -> RunRecord:
    """Write a run record to ``path`` and return it.

    ``run`` is a ``Simulation`` that logged its inputs from its first step (its
    run so far is recorded, with a full-state checkpoint every
    ``checkpoint_every`` steps, default 100), or a ``RunRecord`` (written as
    it is; ``checkpoint_every`` must then be left out).
    """
    if isinstance(run, RunRecord):
        if checkpoint_every is not None:
            raise ValueError(
                "save_record: a RunRecord keeps its own checkpoints; leave out checkpoint_every"
            )
        record = run
    elif isinstance(run, _vorne.Simulation):
        record = record_run(
            run, DEFAULT_CHECKPOINT_EVERY if checkpoint_every is None else checkpoint_every
        )
    else:
        raise TypeError(f"save_record needs a Simulation or a RunRecord, got {type(run).__name__}")
    record.save(path)
    return record


# --- reading a record --------------------------------------------------------

#: What record.json and manifest.json may declare: a base plus a share per
#: agent, far above what vorne writes (some 8 KB and 1 KB per agent), so
#: keys added beside the record's own still fit.
JSON_BASE_BYTES = 8 << 20
JSON_BYTES_PER_AGENT = 256 << 10

# Array members: dtype, and the shape in terms of steps S, agents N and checkpoints C.
_ARRAYS = {
    "inputs.npy": (np.float64, ("S", "N", 2)),
    "input_crc.npy": (np.uint16, ("S", "N")),
    "state_hashes.npy": (np.uint64, ("S", "N")),
    "checkpoint_steps.npy": (np.uint64, ("C",)),
    "checkpoint_states.npy": (np.float64, ("C", "N", STATE_SIZE)),
}


def _fail(source: Path, problem: str) -> RecordFormatError:
    return RecordFormatError(f"{source}: {problem}")


def _open(source: Path) -> Archive:
    try:
        return Archive(source, MEMBERS)
    except InputFileError as error:
        raise RecordFormatError(str(error)) from None
    except FileNotFoundError:
        raise _fail(source, "no such file") from None
    except IsADirectoryError:
        raise _fail(source, "is a folder, not a run record") from None
    except (zipfile.BadZipFile, EOFError) as error:
        raise _fail(
            source, f"not a run record: not a readable ZIP file, or truncated ({error})"
        ) from None


def _check_shape(source: Path, header: ArrayHeader, sizes: Mapping[str, int], every: int) -> None:
    dtype, layout = _ARRAYS[header.member]
    shape = tuple(sizes[d] if isinstance(d, str) else d for d in layout)
    if header.dtype != np.dtype(dtype) or header.shape != shape:
        raise _fail(
            source,
            f"member {header.member}: expected {np.dtype(dtype)} of shape {shape}, "
            f"got {header.dtype} of shape {header.shape} (record.json: steps "
            f"{sizes['S']}, checkpoint_every {every}, {sizes['N']} agent(s))",
        )


def _key(
    source: Path, document: Mapping[str, Any], key: str, kind: Any, where: str = "record.json"
) -> Any:
    if key not in document:
        raise _fail(source, f"{where}: key {key!r} is missing")
    value = document[key]
    if kind is int:
        ok = isinstance(value, int) and not isinstance(value, bool) and value >= 0
    else:
        ok = isinstance(value, kind)
    if not ok:
        raise _fail(
            source,
            f"{where}: key {key!r}: expected {getattr(kind, '__name__', kind)}, got {value!r:.60}",
        )
    return value


def _is_hash(text: Any) -> bool:
    return isinstance(text, str) and len(text) == 16 and all(c in "0123456789abcdef" for c in text)


def _convert(source: Path, cls: Any, data: Any, where: str) -> Any:
    if not isinstance(data, Mapping):
        raise _fail(source, f"record.json: {where}: expected a table, got {data!r:.60}")
    try:
        return from_dict(cls, data)
    except PlainDataError as error:
        raise _fail(
            source, f"record.json: {where}.{'.'.join(error.path)}: {error.problem}"
        ) from None


def _enum(source: Path, cls: Any, entry: Mapping[str, Any], where: str, key: str) -> Any:
    value = _key(source, entry, key, str, f"record.json: {where}")
    if value not in cls.__members__:
        raise _fail(
            source,
            f"record.json: {where}.{key}: expected one of {', '.join(cls.__members__)}, got "
            f"{value!r}",
        )
    return cls.__members__[value]


def _state_row(source: Path, data: Any, where: str) -> npt.NDArray[np.float64]:
    return state_to_array(_convert(source, _vorne.VehicleState, data, where))


def load_record(path: PathLike) -> RunRecord:
    """Read a run record. A file that is not one raises ``RecordFormatError`` saying what is wrong.

    Only the structure is checked here (members, keys, types, shapes, version);
    whether the contents still agree with each other and with a replay is
    ``vorne.verify``'s question. Every size the record claims (in
    ``record.json``, in each array's header and in the ZIP directory) is
    checked against the others before the arrays are read, so a file cannot
    make this allocate more than it honestly holds.
    """
    source = Path(path)
    try:
        with _open(source) as archive:
            return _load(source, archive)
    except (ArchiveProblem, JsonProblem) as error:
        raise _fail(source, str(error)) from None


def _load(source: Path, archive: Archive) -> RunRecord:
    headers = {name: archive.header(name) for name in _ARRAYS}
    states_shape = headers["checkpoint_states.npy"].shape
    # The agent count the checkpoint states back with their bytes (there is always one checkpoint).
    agents_bound = states_shape[1] if len(states_shape) == 3 else 0
    json_limit = JSON_BASE_BYTES + JSON_BYTES_PER_AGENT * agents_bound
    document = json_guard.parse(archive.text("record.json", json_limit), "record.json")
    if not isinstance(document, dict):
        raise _fail(source, "record.json: expected a JSON object")
    if document.get("format") != FORMAT:
        raise _fail(
            source,
            f"not a run record: record.json names format {document.get('format')!r:.60}, not "
            f"{FORMAT!r}",
        )
    version = document.get("version")
    if isinstance(version, bool) or not isinstance(version, int):
        raise _fail(
            source,
            f"record.json: key 'version': expected a whole number, got {json.dumps(version):.60}",
        )
    if version != VERSION:
        raise _fail(
            source, f"unknown run record version {version!r}; this vorne reads version {VERSION}"
        )
    steps = _key(source, document, "steps", int)
    every = _key(source, document, "checkpoint_every", int)
    if every < 1:
        raise _fail(source, "record.json: key 'checkpoint_every' must be at least 1")
    config = _convert(
        source, _vorne.SimulationConfig, _key(source, document, "config", dict), "config"
    )
    agent_docs = _key(source, document, "agents", list)
    if not agent_docs:
        raise _fail(source, "record.json: key 'agents' lists no agent")
    agents = []
    for index, entry in enumerate(agent_docs):
        where = f"agents[{index}]"
        if not isinstance(entry, dict):
            raise _fail(source, f"record.json: {where}: expected a table")
        agents.append(
            RecordedAgent(
                name=_key(source, entry, "name", str, f"record.json: {where}"),
                tier=_enum(source, _vorne.Tier, entry, where, "tier"),
                integrator=_enum(source, _vorne.Integrator, entry, where, "integrator"),
                params=_convert(
                    source,
                    _vorne.VehicleParams,
                    _key(source, entry, "params", dict, f"record.json: {where}"),
                    f"{where}.params",
                ),
                initial_state=_convert(
                    source,
                    _vorne.VehicleState,
                    _key(source, entry, "initial_state", dict, f"record.json: {where}"),
                    f"{where}.initial_state",
                ),
            )
        )
    n = len(agents)
    prints = _key(source, document, "fingerprints", dict)
    if not all(isinstance(k, str) and _is_hash(v) for k, v in prints.items()):
        raise _fail(
            source, "record.json: key 'fingerprints': expected texts of 16 hexadecimal digits"
        )
    results = _key(source, document, "results", dict)
    trajectory_hash = _key(source, results, "trajectory_hash", str, "record.json: results")
    agent_hashes = _key(source, results, "agent_trajectory_hashes", list, "record.json: results")
    if (
        not _is_hash(trajectory_hash)
        or len(agent_hashes) != n
        or not all(map(_is_hash, agent_hashes))
    ):
        raise _fail(
            source,
            f"record.json: results: expected a trajectory hash and {n} agent hashes of 16 "
            "hexadecimal digits",
        )
    finals = _key(source, results, "final_states", list, "record.json: results")
    if len(finals) != n:
        raise _fail(
            source, f"record.json: results.final_states: expected {n} states, got {len(finals)}"
        )
    final_states = np.array(
        [_state_row(source, s, f"results.final_states[{i}]") for i, s in enumerate(finals)]
    )

    # Every array's size against the steps and agents above, before any is read.
    sizes = {"S": steps, "N": n, "C": checkpoint_count(steps, every)}
    for header in headers.values():
        _check_shape(source, header, sizes, every)

    manifest_bytes = archive.text("manifest.json", JSON_BASE_BYTES + JSON_BYTES_PER_AGENT * n)
    manifest_json = manifest_bytes.decode("utf-8", errors="replace")
    _check_manifest(source, manifest_json, n)

    arrays = {name: archive.array(header) for name, header in headers.items()}
    stored_marks = arrays["checkpoint_steps.npy"]
    if not np.array_equal(stored_marks, checkpoint_steps_for(steps, every)):
        raise _fail(
            source,
            f"member checkpoint_steps.npy does not hold the steps a checkpoint every {every} "
            f"steps gives for {steps} steps",
        )
    maths = document.get("maths", "libm")
    if maths not in ("libm", "portable"):
        raise _fail(
            source, f"record.json: key 'maths': expected libm or portable, got {maths!r:.60}"
        )
    known = {
        "format",
        "version",
        "steps",
        "checkpoint_every",
        "config",
        "agents",
        "fingerprints",
        "results",
        "maths",
    }
    return RunRecord(
        config=config,
        agents=agents,
        inputs=arrays["inputs.npy"],
        manifest_json=manifest_json,
        final_states=final_states,
        trajectory_hash=trajectory_hash,
        agent_trajectory_hashes=list(agent_hashes),
        checkpoint_every=every,
        checkpoint_steps=stored_marks,
        checkpoint_states=arrays["checkpoint_states.npy"],
        state_hashes=arrays["state_hashes.npy"],
        input_crc=arrays["input_crc.npy"],
        fingerprints=dict(prints),
        version=VERSION,
        extra={k: v for k, v in document.items() if k not in known},
        maths=maths,
    )


def _check_manifest(source: Path, text: str, agents: int) -> None:
    manifest = json_guard.parse(text.encode("utf-8"), "manifest.json")
    ok = (
        isinstance(manifest, dict)
        and isinstance(manifest.get("run"), dict)
        and isinstance(manifest.get("build"), dict)
        and isinstance(manifest.get("agents"), list)
        and all(isinstance(a, dict) for a in manifest["agents"])
    )
    if not ok:
        raise _fail(source, "manifest.json: expected the run manifest's keys run, agents and build")
    if len(manifest["agents"]) != agents:
        raise _fail(
            source, f"manifest.json lists {len(manifest['agents'])} agents, record.json {agents}"
        )
