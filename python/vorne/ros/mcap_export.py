"""Any run record, races included, as an MCAP file with ROS 2 encodings, for Foxglove and RViz.

``export_mcap(record, "run.mcap")`` replays the record (the states it
reproduces, every step) and writes, with the cars numbered ``k`` in record order:

==================  ============================================  =========================================
topic               type                                          what
==================  ============================================  =========================================
``/tf``             ``tf2_msgs/msg/TFMessage``                    ``map`` to each ``car_<k>/base_link``
``/car_<k>/odom``   ``nav_msgs/msg/Odometry``                     pose in ``map``, twist in the car's frame
``/car_<k>/drive``  ``ackermann_msgs/msg/AckermannDriveStamped``  the input row applied there
``/car_<k>/scan``   ``sensor_msgs/msg/LaserScan``                 races: the range sensor's reading
``/track``          ``visualization_msgs/msg/MarkerArray``        races: asphalt, edges, start line
``/cars``           ``visualization_msgs/msg/MarkerArray``        each car's footprint and name
``/rosout``         ``rcl_interfaces/msg/Log``                    which car is which; races: laps,
                                                                  finishes, incidents, penalties and
                                                                  retirements
==================  ============================================  =========================================

Stamps are simulated time: the state after ``n`` steps is stamped ``n * dt``
in whole nanoseconds, computed from the double ``dt`` exactly (no sum of
steps, so no drift over a long run); the drive command of input row ``n``
shares that stamp, as it is applied from that state. Poses are planar: ``z``
0 and the orientation the rotation by ``yaw`` about ``z``. The drive message
carries ``steer_cmd`` as ``steering_angle`` and ``accel_cmd`` as
``acceleration`` (float32, as the message defines them) and the car's forward
speed at that state as ``speed``, as ``vorne.ros.bag_log`` reads and writes
them. Records carry no scans, so a race's scan is the noise-free range sensor
of the race layer recomputed from the replayed poses (the layout of
``RaceSettings`` unless told otherwise), seeing the other cars except in a
time trial; a record without a track has no scan and no ``/track``. A race's
events come from judging its replay again, as the replay page's do. The
markers are published once, at 0, and last.

Written with ``mcap``'s ``Writer`` and rosbags' CDR serializer (the type store
of ``vorne.ros.messages``) rather than ``mcap_ros2``'s writer: the bytes are
the same, but rosbags generates a serializer per type where ``mcap_ros2``
walks every message as a dict, some five times slower; and the store already
holds the Ackermann messages ``vorne.ros.bag_log`` uses. The file is written
beside its target and moved into place, so a failure or Ctrl-C leaves nothing
behind (and an earlier file at the target as it was).
"""  # noqa: E501  (the table of topics, read as reStructuredText)

from __future__ import annotations

import errno
import math
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import vorne
from vorne import _vorne_run_trace
from vorne._optional import require
from vorne.arrays import STATE_FIELDS
from vorne.race import RangeSensor, RaceSettings, Track, footprint_of
from vorne.race.collision import corners, headings
from vorne.ros.messages import (
    DRIVE,
    LOG,
    MARKERS,
    ODOMETRY,
    SCAN,
    TRANSFORMS,
    message_definition,
    typestore,
)
from vorne.ros.scene import (
    CARS_TOPIC,
    LOG_TOPIC,
    TF_TOPIC,
    TRACK_TOPIC,
    Box,
    SceneMessages,
    StepClock,
    car_frame,
    car_markers,
    car_topic,
    track_markers,
)
from vorne.run_record import RunRecord, load_record
from vorne.replaced_file import replacing

if TYPE_CHECKING:
    from vorne.event.runner import RaceRun

PathLike = Union[str, "os.PathLike[str]"]
FloatArray = npt.NDArray[np.float64]
#: (step count, log level, logger, text)
Event = Tuple[int, int, str, str]

# The race layer's default sensor.
SCAN_BEAMS = RaceSettings.scan_rays
SCAN_RANGE = RaceSettings.scan_range
SCAN_FOV = RaceSettings.scan_fov

# Steps replayed, scanned and written at a time: bounds the memory a long run takes.
_BLOCK = 1024

# rcl_interfaces/msg/Log levels, and the loggers of the lines.
_INFO, _WARN = 20, 30
_VORNE, _STEWARD = "vorne", "vorne.steward"

# How rosbag2 records a latched (transient local) publisher, so that `ros2 bag play` hands the
# markers, published once, to subscribers that join later.
_LATCHED = {
    "offered_qos_profiles": """\
- history: 3
  depth: 0
  reliability: 1
  durability: 1
  deadline:
    sec: 9223372036
    nsec: 854775807
  lifespan:
    sec: 9223372036
    nsec: 854775807
  liveliness: 1
  liveliness_lease_duration:
    sec: 9223372036
    nsec: 854775807
  avoid_ros_namespace_conventions: false
"""
}

_X, _Y, _YAW = (STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "yaw"))
_COLUMNS = [
    STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z")
]


@dataclass
class McapExport:
    """What ``export_mcap`` wrote."""

    path: Path
    size: int  #: bytes
    messages: Dict[str, int]  #: messages per topic
    trajectory_hash: str  #: the replay's (the record's own when the replay reproduces it)


class _Channels:
    """The MCAP writer with a channel per topic, every message serialized by rosbags."""

    def __init__(self, writer: Any, store: Any) -> None:
        self.writer = writer
        self.serialize = store.serialize_cdr
        self.schemas: Dict[str, int] = {}
        self.ids: Dict[str, Tuple[int, str]] = {}
        self.counts: Dict[str, int] = {}

    def add(self, topic: str, msgtype: str, metadata: Optional[Dict[str, str]] = None) -> None:
        if msgtype not in self.schemas:
            text = message_definition(msgtype).encode("utf-8")
            self.schemas[msgtype] = self.writer.register_schema(
                name=msgtype, encoding="ros2msg", data=text
            )
        channel = self.writer.register_channel(
            topic=topic,
            message_encoding="cdr",
            schema_id=self.schemas[msgtype],
            metadata=metadata or {},
        )
        self.ids[topic] = (channel, msgtype)
        self.counts[topic] = 0

    def write(self, topic: str, ns: int, message: Any) -> None:
        channel, msgtype = self.ids[topic]
        self.writer.add_message(
            channel_id=channel,
            log_time=ns,
            publish_time=ns,
            sequence=self.counts[topic],
            data=self.serialize(message, msgtype),
        )
        self.counts[topic] += 1


def _race_events(run: "RaceRun", clock: StepClock, steps: int) -> List[Event]:
    """Every lap, finish, incident and retirement the steward judged, at the step count it shows."""
    names = run.names
    events: List[Event] = []
    for k, car in enumerate(run.steward.cars):
        for lap, (end, took) in enumerate(zip(car.lap_ends, car.lap_times), start=1):
            # The line is crossed within a step; the steward sees it once the step is over.
            count = min(max(clock.count_at(end), 1), steps)
            events.append(
                (
                    count,
                    _INFO,
                    _STEWARD,
                    f"{names[k]}: lap {lap} of {run.rules.laps} in "
                    f"{took:.3f} s (crossed the line at {end:.3f} s)",
                )
            )
        if car.finish_step is not None and car.finish_time is not None:
            events.append(
                (
                    car.finish_step + 1,
                    _INFO,
                    _STEWARD,
                    f"{names[k]}: finished at {car.finish_time:.3f} s with {car.penalty_time:g} s "
                    "of penalties",
                )
            )
        if car.retirement is not None:
            events.append(
                (
                    car.retirement.step,
                    _WARN,
                    _STEWARD,
                    f"{names[k]}: retired at {car.retirement.time:.3f} s: {car.retirement.reason}",
                )
            )
    for incident in run.steward.incidents:
        if incident.seconds > 0:
            paid = (
                f"penalty {incident.seconds:g} s to {', '.join(names[c] for c in incident.blame)}"
            )
        else:
            paid = "no penalty"
        events.append(
            (
                incident.step + 1,
                _WARN,
                _STEWARD,
                f"{incident.kind} at {incident.time:.3f} s: {incident.reason}; {paid}",
            )
        )
    events.sort(key=lambda e: e[0])
    return events


def _replay(record: RunRecord, tracer: _vorne_run_trace.Tracer) -> Iterator[Tuple[int, FloatArray]]:
    """(first step count, states (m, agents, 28) at counts first .. first + m - 1) in blocks: every
    state of the run, from the initial one to the final one, as ``tracer`` steps it."""
    steps, agents = record.steps, len(record.agents)
    for first in range(0, steps + 1, _BLOCK):
        count = min(_BLOCK, steps + 1 - first)
        states = np.empty((count, agents, len(STATE_FIELDS)))
        for row in range(count):
            if first + row > 0:
                tracer.advance(record.inputs[first + row - 1 : first + row])
            states[row] = tracer.states()
        yield first, states


class _Scans:
    """The race layer's range sensor over blocks of replayed poses (see the module's note)."""

    def __init__(
        self,
        track: Track,
        beams: int,
        max_range: float,
        fov: float,
        others: bool,
        footprints: Sequence[Box],
    ) -> None:
        self.sensor = RangeSensor(track, beams=beams, fov=fov, max_range=max_range)
        self.max_range = self.sensor.max_range
        self.others = others
        self.front, self.rear, self.half = (np.array(v, dtype=np.float64) for v in zip(*footprints))
        angles = self.sensor.angles
        self.angle_min, self.angle_max = float(angles[0]), float(angles[-1])
        self.increment = (
            (self.angle_max - self.angle_min) / (len(angles) - 1) if len(angles) > 1 else 0.0
        )

    def ranges(self, states: FloatArray) -> npt.NDArray[np.float32]:
        """Readings (m, cars, beams) of every car at every state of the block."""
        m, n = states.shape[:2]
        x, y, yaw = (np.ascontiguousarray(states[:, :, c].reshape(-1)) for c in (_X, _Y, _YAW))
        boxes = groups = None
        if self.others:
            cos, sin = headings(yaw)
            boxes = corners(
                x, y, cos, sin, np.tile(self.front, m), np.tile(self.rear, m), np.tile(self.half, m)
            )
            groups = np.repeat(
                np.arange(m, dtype=np.int64), n
            )  # a car sees the cars of its own state
        readings = self.sensor.scan(x, y, yaw, corners=boxes, group=groups)
        return readings.reshape(m, n, -1).astype(np.float32)


def _check_scan(beams: int, max_range: float, fov: float) -> None:
    def number(value: Any) -> bool:
        return isinstance(value, (int, float, np.floating, np.integer)) and not isinstance(
            value, bool
        )

    if isinstance(beams, bool) or not isinstance(beams, (int, np.integer)) or beams < 0:
        raise ValueError(
            f"export_mcap: scan_beams must be a whole number (0: no scan), got {beams!r}"
        )
    if not (number(max_range) and math.isfinite(max_range) and max_range > 0):
        raise ValueError(
            f"export_mcap: scan_range must be a positive number of metres, got {max_range!r}"
        )
    if not (number(fov) and 0 < fov <= 2 * math.pi):
        raise ValueError(f"export_mcap: scan_fov must be in (0, 2 pi] radians, got {fov!r}")


def _check_target(target: Path) -> None:
    if target.is_dir():
        raise IsADirectoryError(errno.EISDIR, "is a folder", str(target))
    if not target.parent.is_dir():
        raise FileNotFoundError(
            errno.ENOENT, f"the folder {str(target.parent)!r} does not exist", str(target)
        )


def export_mcap(
    record: Union[RunRecord, PathLike],
    out: PathLike,
    *,
    run: Optional["RaceRun"] = None,
    source: Optional[str] = None,
    scan_beams: int = SCAN_BEAMS,
    scan_range: float = SCAN_RANGE,
    scan_fov: float = SCAN_FOV,
) -> McapExport:
    """Write ``record`` (a ``RunRecord`` or a record file) to ``out`` as MCAP, whole or not at all.

    A race's record is judged again for its events, unless ``run`` is that race judged already
    (``vorne.event.verification.judge_record``). ``source`` names the record in the file's log
    and metadata (default: the record file's name as given). ``scan_beams``, ``scan_range`` [m] and
    ``scan_fov`` [rad] lay out a race's recomputed scan (``scan_beams=0``: no scan). Raises
    ``RecordFormatError`` for a file that is not a run record, ``ValueError`` for a record whose
    run cannot be rebuilt or a bad argument, and ``OSError`` when ``out`` cannot be written.
    """
    require("rosbags", "export_mcap")
    require("mcap", "export_mcap")
    from mcap.writer import CompressionType, Writer

    from vorne.event.verification import RaceRecordError, judge_record, read_definition

    if source is None:
        source = "a run record" if isinstance(record, RunRecord) else os.fspath(record)
    if not isinstance(record, RunRecord):
        record = load_record(record)
    _check_scan(scan_beams, scan_range, scan_fov)
    target = Path(out)
    _check_target(target)
    if run is None:
        try:
            definition = read_definition(record, source)
        except RaceRecordError:
            pass  # any other run record: its cars alone
        else:
            run = judge_record(record, definition)
    if run is not None and len(run.names) != len(record.agents):
        raise ValueError(
            f"export_mcap: the race has {len(run.names)} car(s), the record {len(record.agents)}"
        )

    names = [a.name for a in record.agents]
    footprints = [footprint_of(a.params) for a in record.agents]
    clock = StepClock(record.config.dt)
    store = typestore()
    m = SceneMessages(store)
    scans = None
    if run is not None and scan_beams > 0:
        scans = _Scans(
            run.rules.track,
            int(scan_beams),
            float(scan_range),
            float(scan_fov),
            run.rules.format == "race",
            footprints,
        )
    what = f"race {run.rules.name!r}" if run is not None else "run"
    who = "; ".join(f"{car_frame(k)} is {name}" for k, name in enumerate(names))
    events: List[Event] = [
        (
            0,
            _INFO,
            _VORNE,
            f"{what} of {source}: {len(names)} car(s), {record.steps} "
            f"steps of {record.config.dt!r} s; {who}",
        )
    ]
    if run is not None:
        events += _race_events(run, clock, record.steps)

    tracer = _vorne_run_trace.Tracer(
        record.config, [a.spec() for a in record.agents]
    )  # refuses a bad setup
    with replacing(target) as partial:
        with open(partial, "wb") as stream:
            writer = Writer(stream, compression=CompressionType.ZSTD)
            writer.start(profile="ros2", library=f"vorne {vorne.__version__}")
            channels = _Channels(writer, store)
            channels.add(TF_TOPIC, TRANSFORMS)
            for k in range(len(names)):
                channels.add(car_topic(k, "odom"), ODOMETRY)
                channels.add(car_topic(k, "drive"), DRIVE)
                if scans is not None:
                    channels.add(car_topic(k, "scan"), SCAN)
            if run is not None:
                channels.add(TRACK_TOPIC, MARKERS, _LATCHED)
                channels.write(TRACK_TOPIC, 0, track_markers(m, run.rules.track))
            channels.add(CARS_TOPIC, MARKERS, _LATCHED)
            channels.write(CARS_TOPIC, 0, car_markers(m, names, footprints))
            channels.add(LOG_TOPIC, LOG)
            _write_steps(record, _replay(record, tracer), channels, m, clock, events, scans)
            replayed = tracer.trajectory_hash()
            writer.add_metadata(
                "vorne",
                {
                    "record": source,
                    "steps": str(record.steps),
                    "dt": repr(record.config.dt),
                    "integrator": record.config.integrator.name,
                    "trajectory hash": record.trajectory_hash,
                    "replayed trajectory hash": replayed,
                    "written by": f"vorne {vorne.__version__}",
                    **{car_frame(k): name for k, name in enumerate(names)},
                },
            )
            writer.finish()  # type: ignore[no-untyped-call]
    return McapExport(target, target.stat().st_size, dict(channels.counts), replayed)


def _write_steps(
    record: RunRecord,
    blocks: Iterator[Tuple[int, FloatArray]],
    out: _Channels,
    m: SceneMessages,
    clock: StepClock,
    events: List[Event],
    scans: Optional[_Scans],
) -> None:
    """Every state's messages and every input row's, with the events, in time order."""
    agents = len(record.agents)
    odom = [car_topic(k, "odom") for k in range(agents)]
    drive = [car_topic(k, "drive") for k in range(agents)]
    scan = [car_topic(k, "scan") for k in range(agents)]
    frames = [car_frame(k) for k in range(agents)]
    steps, dt = record.steps, record.config.dt
    pending = 0
    for first, states in blocks:
        ranges = scans.ranges(states) if scans is not None else None
        rows = states[:, :, _COLUMNS].tolist()
        commands = record.inputs[first : first + len(rows)].tolist()
        for i, cars in enumerate(rows):
            count = first + i
            ns = clock.ns(count)
            while pending < len(events) and events[pending][0] <= count:
                _, level, name, text = events[pending]
                out.write(LOG_TOPIC, ns, m.log(ns, level, name, text))
                pending += 1
            stamp = m.stamp(ns)
            out.write(
                TF_TOPIC,
                ns,
                m.TFMessage(
                    transforms=[
                        m.transform(stamp, frames[k], x, y, yaw)
                        for k, (x, y, yaw, _, _, _) in enumerate(cars)
                    ]
                ),
            )
            for k, (x, y, yaw, vx, vy, yaw_rate) in enumerate(cars):
                out.write(odom[k], ns, m.odometry(stamp, frames[k], x, y, yaw, vx, vy, yaw_rate))
                if scans is not None and ranges is not None:
                    out.write(scan[k], ns, m.scan(stamp, frames[k], scans, ranges[i, k], dt))
                if count < steps:
                    steer, accel = commands[i][k]
                    out.write(drive[k], ns, m.drive(stamp, frames[k], steer, accel, vx))
