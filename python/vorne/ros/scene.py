"""The ROS 2 messages of a run's scene: frames, topics, stamps and markers.

Shared by the MCAP file (``vorne.ros.mcap_export``) and the live stream
(``vorne.ros.live``), so a panel set up for one shows the other: every car
``k`` has the frame ``car_<k>/base_link`` (its centre of gravity, x forward,
y left) under ``map``, and its topics ``/car_<k>/odom``, ``/car_<k>/drive``
and ``/car_<k>/scan``; the track and the cars' footprints are marker arrays
on ``/track`` and ``/cars``. Messages are made of the classes of the type
store in ``vorne.ros.messages``.
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from vorne.race import Track
from vorne.ros.messages import DRIVE, LOG, MARKERS, ODOMETRY, SCAN, TRANSFORMS

FloatArray = npt.NDArray[np.float64]
#: (front, rear, half width) of a car's footprint [m], as ``vorne.race.Footprint`` holds them
Box = Tuple[float, float, float]

MAP_FRAME = "map"
TF_TOPIC = "/tf"
TRACK_TOPIC = "/track"
CARS_TOPIC = "/cars"
LOG_TOPIC = "/rosout"


def car_frame(car: int) -> str:
    """Car ``car``'s frame, ``car_<k>/base_link``: its centre of gravity, x forward, y left."""
    return f"car_{car}/base_link"


def car_topic(car: int, kind: str) -> str:
    """Car ``car``'s topic of ``kind`` (``"odom"``, ``"drive"`` or ``"scan"``):
    ``/car_<k>/<kind>``."""
    return f"/car_{car}/{kind}"


class StepClock:
    """Stamps of step counts: ``n * dt`` in nanoseconds (rounded half up), from the double ``dt``
    exactly; integers throughout, so no stamp carries the error of the ones before it."""

    def __init__(self, dt: float) -> None:
        self.dt = Fraction(dt)
        num, den = self.dt.as_integer_ratio()
        self._num = 2 * num * 10**9
        self._den = den

    def ns(self, count: int) -> int:
        return (count * self._num + self._den) // (2 * self._den)

    def count_at(self, seconds: float) -> int:
        """The first step count whose time is ``seconds`` or later."""
        return math.ceil(Fraction(seconds) / self.dt)


def quaternion(yaw: float) -> Tuple[float, float, float, float]:
    """(x, y, z, w) of the rotation by ``yaw`` about z."""
    return 0.0, 0.0, math.sin(0.5 * yaw), math.cos(0.5 * yaw)


class SceneMessages:
    """The export's ROS 2 messages, made of the type store's classes."""

    def __init__(self, store: Any) -> None:
        t = store.types
        self.Time, self.Header = t["builtin_interfaces/msg/Time"], t["std_msgs/msg/Header"]
        self.Duration, self.Color = (
            t["builtin_interfaces/msg/Duration"],
            t["std_msgs/msg/ColorRGBA"],
        )
        self.Point, self.Vector3 = t["geometry_msgs/msg/Point"], t["geometry_msgs/msg/Vector3"]
        self.Quaternion, self.Pose = t["geometry_msgs/msg/Quaternion"], t["geometry_msgs/msg/Pose"]
        self.Twist, self.Transform = t["geometry_msgs/msg/Twist"], t["geometry_msgs/msg/Transform"]
        self.TransformStamped = t["geometry_msgs/msg/TransformStamped"]
        self.PoseCov = t["geometry_msgs/msg/PoseWithCovariance"]
        self.TwistCov = t["geometry_msgs/msg/TwistWithCovariance"]
        self.Odometry, self.TFMessage, self.LaserScan = t[ODOMETRY], t[TRANSFORMS], t[SCAN]
        self.Drive, self.DriveStamped = t["ackermann_msgs/msg/AckermannDrive"], t[DRIVE]
        self.Marker, self.MarkerArray, self.Log = (
            t["visualization_msgs/msg/Marker"],
            t[MARKERS],
            t[LOG],
        )
        self.Image, self.MeshFile = (
            t["sensor_msgs/msg/CompressedImage"],
            t["visualization_msgs/msg/MeshFile"],
        )
        self.zero36 = np.zeros(36)
        self.no_bytes = np.zeros(0, dtype=np.uint8)
        self.no_floats = np.zeros(0, dtype=np.float32)

    def stamp(self, ns: int) -> Any:
        sec, nanosec = divmod(ns, 1_000_000_000)
        return self.Time(sec=sec, nanosec=nanosec)

    def header(self, stamp: Any, frame: str) -> Any:
        return self.Header(stamp=stamp, frame_id=frame)

    def pose(self, x: float, y: float, z: float, yaw: float) -> Any:
        qx, qy, qz, qw = quaternion(yaw)
        return self.Pose(
            position=self.Point(x=x, y=y, z=z), orientation=self.Quaternion(x=qx, y=qy, z=qz, w=qw)
        )

    def odometry(
        self,
        stamp: Any,
        car: str,
        x: float,
        y: float,
        yaw: float,
        vx: float,
        vy: float,
        yaw_rate: float,
    ) -> Any:
        twist = self.Twist(
            linear=self.Vector3(x=vx, y=vy, z=0.0), angular=self.Vector3(x=0.0, y=0.0, z=yaw_rate)
        )
        return self.Odometry(
            header=self.header(stamp, MAP_FRAME),
            child_frame_id=car,
            pose=self.PoseCov(pose=self.pose(x, y, 0.0, yaw), covariance=self.zero36),
            twist=self.TwistCov(twist=twist, covariance=self.zero36),
        )

    def transform(self, stamp: Any, car: str, x: float, y: float, yaw: float) -> Any:
        qx, qy, qz, qw = quaternion(yaw)
        moved = self.Transform(
            translation=self.Vector3(x=x, y=y, z=0.0),
            rotation=self.Quaternion(x=qx, y=qy, z=qz, w=qw),
        )
        return self.TransformStamped(
            header=self.header(stamp, MAP_FRAME), child_frame_id=car, transform=moved
        )

    def drive(self, stamp: Any, car: str, steer: float, accel: float, speed: float) -> Any:
        # The message's fields are float32: a diverged car's speed past float32's range reads as
        # infinite (as a float32 cast rounds it) rather than failing to pack; others are unchanged.
        with np.errstate(over="ignore"):
            speed = float(np.float32(speed))
        command = self.Drive(
            steering_angle=steer,
            steering_angle_velocity=0.0,
            speed=speed,
            acceleration=accel,
            jerk=0.0,
        )
        return self.DriveStamped(header=self.header(stamp, car), drive=command)

    def scan(
        self, stamp: Any, car: str, scans: Any, ranges: npt.NDArray[np.float32], dt: float
    ) -> Any:
        return self.LaserScan(
            header=self.header(stamp, car),
            angle_min=scans.angle_min,
            angle_max=scans.angle_max,
            angle_increment=scans.increment,
            time_increment=0.0,
            scan_time=dt,
            range_min=0.0,
            range_max=scans.max_range,
            ranges=ranges,
            intensities=self.no_floats,
        )

    def marker(self, frame: str, ns: str, ident: int, kind: int, **fields: Any) -> Any:
        """A marker that lasts (lifetime 0), at its frame's origin unless ``pose`` says
        otherwise."""
        start = self.stamp(0)
        base: Dict[str, Any] = dict(
            header=self.header(start, frame),
            ns=ns,
            id=ident,
            type=kind,
            action=self.Marker.ADD,
            pose=self.pose(0.0, 0.0, 0.0, 0.0),
            scale=self.Vector3(x=1.0, y=1.0, z=1.0),
            color=self.color("#ffffff"),
            lifetime=self.Duration(sec=0, nanosec=0),
            frame_locked=False,
            points=[],
            colors=[],
            texture_resource="",
            texture=self.Image(header=self.header(start, ""), format="", data=self.no_bytes),
            uv_coordinates=[],
            text="",
            mesh_resource="",
            mesh_file=self.MeshFile(filename="", data=self.no_bytes),
            mesh_use_embedded_materials=False,
        )
        base.update(fields)
        return self.Marker(**base)

    def color(self, colour: str) -> Any:
        r, g, b = (int(colour[i : i + 2], 16) / 255.0 for i in (1, 3, 5))
        return self.Color(r=r, g=g, b=b, a=1.0)

    def points(self, xy: FloatArray, z: float = 0.0) -> List[Any]:
        return [self.Point(x=px, y=py, z=z) for px, py in np.asarray(xy, dtype=np.float64).tolist()]

    def log(self, ns: int, level: int, name: str, text: str) -> Any:
        return self.Log(
            stamp=self.stamp(ns), level=level, name=name, msg=text, file="", function="", line=0
        )


def track_markers(m: SceneMessages, track: Track) -> Any:
    left, right = track.edges()
    left_next, right_next = np.roll(left, -1, axis=0), np.roll(right, -1, axis=0)
    # Two triangles per stretch between the edges, just below the lines and the scans.
    asphalt = np.stack([left, right, left_next, right, right_next, left_next], axis=1).reshape(
        -1, 2
    )
    line = m.Vector3(x=0.04, y=0.0, z=0.0)
    markers = [
        m.marker(
            MAP_FRAME,
            "track",
            0,
            m.Marker.TRIANGLE_LIST,
            points=m.points(asphalt, -0.005),
            color=m.color("#3b3f47"),
        ),
        m.marker(
            MAP_FRAME,
            "track",
            1,
            m.Marker.LINE_STRIP,
            points=m.points(np.vstack([left, left[:1]])),
            scale=line,
            color=m.color("#cfd3da"),
        ),
        m.marker(
            MAP_FRAME,
            "track",
            2,
            m.Marker.LINE_STRIP,
            points=m.points(np.vstack([right, right[:1]])),
            scale=line,
            color=m.color("#cfd3da"),
        ),
        m.marker(
            MAP_FRAME,
            "track",
            3,
            m.Marker.LINE_LIST,
            points=m.points(np.array([left[0], right[0]])),
            scale=m.Vector3(x=0.08, y=0.0, z=0.0),
        ),
    ]
    return m.MarkerArray(markers=markers)


def car_markers(m: SceneMessages, names: Sequence[str], footprints: Sequence[Box]) -> Any:
    """Each car's footprint (a box in its colour on the replay page) and name, locked to its
    frame."""
    from vorne.event.replay_page import car_colour

    markers = []
    for k, (name, (front, rear, half)) in enumerate(zip(names, footprints)):
        frame = car_frame(k)
        markers.append(
            m.marker(
                frame,
                "cars",
                2 * k,
                m.Marker.CUBE,
                frame_locked=True,
                pose=m.pose(0.5 * (front - rear), 0.0, 0.04, 0.0),
                scale=m.Vector3(x=front + rear, y=2.0 * half, z=0.08),
                color=m.color(car_colour(k)),
            )
        )
        markers.append(
            m.marker(
                frame,
                "cars",
                2 * k + 1,
                m.Marker.TEXT_VIEW_FACING,
                frame_locked=True,
                pose=m.pose(0.0, 0.0, 0.35, 0.0),
                scale=m.Vector3(x=0.0, y=0.0, z=0.15),
                text=name,
            )
        )
    return m.MarkerArray(markers=markers)
