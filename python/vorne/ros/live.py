"""Races and environments streamed live to Foxglove over its WebSocket protocol, in ROS 2 encodings.

``LiveRace(race)`` serves a ``vorne.Race`` on ``ws://127.0.0.1:8765``: call its
``publish()`` after ``reset`` and after every ``step``. ``LiveEnv`` and
``LiveVectorEnv`` (in ``vorne.ros.live_env``, with Gymnasium) wrap
``vorne/Race-v0`` and its vector form and publish after every ``reset`` and
``step`` themselves. Both sit on ``LiveStream``, the server with a channel per
topic, which streams any cars given as rows of ``(x, y, yaw, vx, vy,
yaw_rate)`` (``send``). In Foxglove: Open connection > Foxglove WebSocket >
``ws://localhost:8765``.

The topics, types and frames are those of ``vorne.ros.mcap_export``, so a layout
made for an exported run works live too (car ``k`` in the race's order):

==================  ============================================  =========================================
topic               type                                          what
==================  ============================================  =========================================
``/tf``             ``tf2_msgs/msg/TFMessage``                    ``map`` to each ``car_<k>/base_link``
``/car_<k>/odom``   ``nav_msgs/msg/Odometry``                     pose in ``map``, twist in the car's frame
``/track``          ``visualization_msgs/msg/MarkerArray``        asphalt, edges, start line
``/cars``           ``visualization_msgs/msg/MarkerArray``        each car's footprint and name
==================  ============================================  =========================================

Schemas are ``ros2msg`` with the definitions of ``vorne.ros.messages``, messages
CDR from its type store. The two marker topics are sent to each client as it
subscribes (the protocol has no latching, so a client joining late still gets
the track); a client already subscribed then receives the same markers again,
which replace the ones it has. A topic nobody subscribes to costs nothing: its
messages are not even built.

Stamps are simulated time on the stream's own clock, which never goes back:
step ``n`` of the first episode is stamped ``n * dt`` in whole nanoseconds (as
in an exported run), and each new episode continues one step after the last
state published, so Foxglove's timeline runs on across resets. The server
advertises the time capability and sends that clock with every publication.
``pace=1.0`` sleeps before each publication until the wall clock has caught up
with the simulated one (``0.5``: half speed, ``None``, the default: as fast as
the simulation runs); a stream that falls more than a quarter of a second
behind starts counting again from where it is rather than rushing to catch up.

The server listens on 127.0.0.1 only, on ``port`` (8765, the port Foxglove
suggests; 0 or None: a free one, read back from ``port``). ``close()``, or
leaving a ``with`` block, Ctrl-C included, stops it and frees the port; the
SDK's idle worker threads end with the process. The server speaks the
protocol's current subprotocol, ``foxglove.sdk.v1``: the Foxglove app does,
clients that offer only the older ``foxglove.websocket.v1`` are refused.

Needs ``foxglove-sdk`` and the ``ros`` extra (``rosbags``).
"""  # noqa: E501  (the table of topics, read as reStructuredText)

from __future__ import annotations

import errno
import math
import socket
import time
import weakref
from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vorne._optional import MissingExtra, missing_message

# The server's listener is a subclass of the SDK's: the SDK is needed to import this module.
try:
    import foxglove
    from foxglove.websocket import Capability, ChannelView, Client, ServerListener
except ModuleNotFoundError as _error:
    if (_error.name or "").split(".")[0] != "foxglove":
        raise
    raise MissingExtra(
        str(missing_message("foxglove", "streaming live")), "ros", "foxglove"
    ) from None

from vorne.race.collision import Footprint
from vorne.race.race import Race
from vorne.race.track import Track
from vorne.ros.scene import (
    CARS_TOPIC,
    TF_TOPIC,
    TRACK_TOPIC,
    SceneMessages,
    StepClock,
    car_frame,
    car_markers,
    car_topic,
    track_markers,
)
from vorne.ros.messages import MARKERS, ODOMETRY, TRANSFORMS, message_definition, typestore

FloatArray = npt.NDArray[np.float64]

#: The port Foxglove's connection dialog suggests.
DEFAULT_PORT = 8765
HOST = "127.0.0.1"
#: The columns of the rows ``LiveStream.send`` takes.
MOTION = ("x", "y", "yaw", "vx", "vy", "yaw_rate")

# Behind the wall clock by more than this [s], pacing starts again from now.
_SLACK = 0.25


#: How long closing waits for the port to be free [s].
_FREED_WITHIN = 5.0


def _stop_server(server: Any, port: int) -> None:
    """Stop the server, and return once its port refuses connections: the SDK closes its
    listener a moment after ``stop`` returns, so a caller that binds the port again at once,
    or checks it, would find it still taken on a busy machine."""
    server.stop()
    deadline = time.monotonic() + _FREED_WITHIN
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((HOST, port), timeout=0.2):
                pass
        except OSError:
            return
        time.sleep(0.01)


def _check_port(port: Optional[int]) -> int:
    if port is None:
        return 0
    if isinstance(port, bool) or not isinstance(port, (int, np.integer)) or not 0 <= port <= 65535:
        raise ValueError(
            f"live stream: port must be a whole number from 0 to 65535 (0: a free one), "
            f"got {port!r}"
        )
    return int(port)


def _check_pace(pace: Optional[float]) -> Optional[float]:
    if pace is None:
        return None
    if (
        isinstance(pace, bool)
        or not isinstance(pace, (int, float, np.integer, np.floating))
        or not (math.isfinite(pace) and pace > 0)
    ):
        raise ValueError(
            f"live stream: pace must be a positive number (1.0: real time) or None, got {pace!r}"
        )
    return float(pace)


class _Timeline:
    """Step counts on the stream's clock from (episode, step in it): a new episode (another key,
    or the same one whose steps went back, as after a reset to the same seed) starts one step
    after the last count given."""

    def __init__(self) -> None:
        self.base = 0
        self.key: Optional[Hashable] = None
        self.last = -1

    def count(self, episode: Hashable, step: int) -> int:
        if self.last >= 0 and (episode != self.key or self.base + step < self.last):
            self.base = self.last + 1
        self.key = episode
        self.last = self.base + step
        return self.last


class _Latched(ServerListener):
    """Sends each latched channel's message to a client as it subscribes, stamped with the
    stream's last time. Called on the SDK's threads, holding the GIL."""

    def __init__(self) -> None:
        self.messages: Dict[int, Tuple[foxglove.Channel, bytes]] = {}
        self.now_ns = 0

    def on_subscribe(self, client: Client, channel: ChannelView) -> None:
        latched = self.messages.get(channel.id)
        if latched is not None:
            latched[0].log(latched[1], log_time=self.now_ns)


class LiveStream:
    """A Foxglove WebSocket server on the loopback streaming cars on ``track`` (see the module's
    note).

    ``names`` and ``footprints`` are the cars', in order; ``dt`` the step [s] the stamps count.
    Raises ``ValueError`` for a bad argument and ``OSError`` when the port cannot be listened on.
    """

    def __init__(
        self,
        names: Sequence[str],
        footprints: Sequence[Footprint],
        track: Track,
        *,
        dt: float,
        port: Optional[int] = DEFAULT_PORT,
        pace: Optional[float] = None,
    ) -> None:
        wanted = _check_port(port)
        self.pace = _check_pace(pace)
        if not (isinstance(dt, (int, float, np.floating)) and math.isfinite(dt) and dt > 0):
            raise ValueError(f"live stream: dt must be a positive number of seconds, got {dt!r}")
        if not names or len(names) != len(footprints):
            raise ValueError(
                f"live stream: need a footprint for each of at least one car, got {len(names)} "
                f"name(s) and {len(footprints)} footprint(s)"
            )
        self.names = [str(n) for n in names]
        self.dt = float(dt)
        self._clock = StepClock(self.dt)
        self._timeline = _Timeline()
        self._anchor: Optional[Tuple[float, int]] = None
        self._store = typestore()
        self._m = SceneMessages(self._store)
        self._listener = _Latched()
        # A context of its own: channels of another stream or of the caller stay off this server.
        self._context = foxglove.Context()
        try:
            self._server = foxglove.start_server(
                name="vorne",
                host=HOST,
                port=wanted,
                context=self._context,
                server_listener=self._listener,
                capabilities=[Capability.Time],
            )
        except RuntimeError as error:
            if "in use" in str(error):
                raise OSError(
                    errno.EADDRINUSE,
                    f"live stream: port {wanted} on {HOST} is in use; give "
                    "another port, or 0 for a free one",
                ) from None
            raise OSError(f"live stream: cannot listen on {HOST}:{wanted}: {error}") from None
        self.port = self._server.port
        self._stop = weakref.finalize(self, _stop_server, self._server, self.port)
        self._frames = [car_frame(k) for k in range(len(self.names))]
        self._tf = self._channel(TF_TOPIC, TRANSFORMS)
        self._odom = [self._channel(car_topic(k, "odom"), ODOMETRY) for k in range(len(self.names))]
        cars = [(f.front, f.rear, f.half_width) for f in footprints]
        self._latch(self._channel(TRACK_TOPIC, MARKERS), track_markers(self._m, track))
        self._latch(self._channel(CARS_TOPIC, MARKERS), car_markers(self._m, self.names, cars))

    @property
    def url(self) -> str:
        """The address to connect to, ``ws://127.0.0.1:<port>``."""
        return f"ws://{HOST}:{self.port}"

    @property
    def closed(self) -> bool:
        return not self._stop.alive

    def _channel(self, topic: str, msgtype: str) -> foxglove.Channel:
        schema = foxglove.Schema(
            name=msgtype, encoding="ros2msg", data=message_definition(msgtype).encode("utf-8")
        )
        return foxglove.Channel(topic, schema=schema, message_encoding="cdr", context=self._context)

    def _latch(self, channel: foxglove.Channel, message: Any) -> None:
        self._listener.messages[channel.id()] = (
            channel,
            bytes(self._store.serialize_cdr(message, MARKERS)),
        )

    def send(self, motion: npt.ArrayLike, *, episode: Hashable, step: int) -> int:
        """Send every car's pose and twist: ``motion`` has a row ``(x, y, yaw, vx, vy, yaw_rate)``
        per car [m, rad, m/s, rad/s], as ``step`` steps into ``episode`` (any key that changes
        when a
        new episode starts). Returns the stamp [ns]; with ``pace``, sleeps until it is due first."""
        if self.closed:
            raise RuntimeError(f"live stream: the stream of port {self.port} is closed")
        rows = np.asarray(motion, dtype=np.float64)
        if rows.shape != (len(self.names), len(MOTION)):
            raise ValueError(
                f"live stream: motion needs a row of {len(MOTION)} ({', '.join(MOTION)}) for "
                f"each of {len(self.names)} car(s), got shape {rows.shape}"
            )
        if isinstance(step, bool) or not isinstance(step, (int, np.integer)) or step < 0:
            raise ValueError(f"live stream: step must be a whole number >= 0, got {step!r}")
        ns = self._clock.ns(self._timeline.count(episode, int(step)))
        if self.pace is not None:
            self._wait_until(ns)
        self._listener.now_ns = ns
        self._server.broadcast_time(ns)
        m = self._m
        stamp = m.stamp(ns)
        cars: List[List[float]] = rows.tolist()
        if self._tf.has_sinks():
            transforms = [
                m.transform(stamp, self._frames[k], x, y, yaw)
                for k, (x, y, yaw, *_) in enumerate(cars)
            ]
            self._log(self._tf, TRANSFORMS, m.TFMessage(transforms=transforms), ns)
        for k, (x, y, yaw, vx, vy, yaw_rate) in enumerate(cars):
            if self._odom[k].has_sinks():
                odometry = m.odometry(stamp, self._frames[k], x, y, yaw, vx, vy, yaw_rate)
                self._log(self._odom[k], ODOMETRY, odometry, ns)
        return ns

    def _log(self, channel: foxglove.Channel, msgtype: str, message: Any, ns: int) -> None:
        channel.log(bytes(self._store.serialize_cdr(message, msgtype)), log_time=ns)

    def _wait_until(self, ns: int) -> None:
        assert self.pace is not None
        now = time.monotonic()
        if self._anchor is None:
            self._anchor = (now, ns)
            return
        wall, first = self._anchor
        due = wall + (ns - first) * 1e-9 / self.pace
        if due > now:
            time.sleep(due - now)
        elif now - due > _SLACK:
            self._anchor = (now, ns)

    def close(self) -> None:
        """Stop the server and free its port; closing again does nothing."""
        self._stop()

    def __enter__(self) -> "LiveStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self.url
        return f"<{type(self).__name__} {len(self.names)} car(s), {state}>"


class LiveRace(LiveStream):
    """A ``vorne.Race`` streamed live: ``publish()`` after ``reset`` and after each ``step`` (or a
    ``step(steps=n)``) sends the race's cars as they are now. The race's cars are fixed when the
    stream starts; its track, names and footprints are read then."""

    def __init__(
        self, race: Race, *, port: Optional[int] = DEFAULT_PORT, pace: Optional[float] = None
    ) -> None:
        if not isinstance(race, Race):
            raise TypeError(f"LiveRace streams a vorne.Race, got {type(race).__name__}")
        if race.agent_count == 0:
            raise ValueError("LiveRace: the race has no cars yet; add them before streaming it")
        self.race = race
        super().__init__(
            race.names,
            [race.footprint(k) for k in range(race.agent_count)],
            race.track,
            dt=race.dt,
            port=port,
            pace=pace,
        )

    def publish(self) -> int:
        """Send the race's cars as they are now; returns the stamp [ns]."""
        race = self.race
        if race.agent_count != len(self.names):
            raise ValueError(
                f"LiveRace: the race has {race.agent_count} car(s) now, the stream "
                f"{len(self.names)}; start a new stream for the new field"
            )
        arrays = race.car_arrays()
        motion = np.column_stack([arrays[name] for name in MOTION])
        return self.send(motion, episode=(race.seed, race.episode), step=race.step_count)

    def __enter__(self) -> "LiveRace":
        return self
