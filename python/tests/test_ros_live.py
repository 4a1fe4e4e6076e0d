"""Live streaming over the Foxglove WebSocket protocol, watched by a client on the loopback: every
odometry pose and transform is the race's (or environment's) state bit for bit at its step's
stamp, the track reaches each client as it subscribes, pacing follows the wall clock, and closing,
Ctrl-C included, frees the port."""

import base64
import json
import math
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time
from fractions import Fraction

import numpy as np
import pytest

import vorne
from vorne.ros.live import LiveRace, LiveStream
from vorne.ros.messages import MARKERS, ODOMETRY, TRANSFORMS, message_definition, typestore

WAIT = 5.0  # [s] for anything the server is to send
TOPICS = {
    "/tf": TRANSFORMS,
    "/car_0/odom": ODOMETRY,
    "/car_1/odom": ODOMETRY,
    "/track": MARKERS,
    "/cars": MARKERS,
}


class Client:
    """A Foxglove WebSocket client on plain sockets: the handshake, the server's frames (text ops
    and binary message data), subscriptions. Every read is bounded by ``WAIT``."""

    def __init__(self, port, subprotocol="foxglove.sdk.v1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                f"Sec-WebSocket-Protocol: {subprotocol}\r\n\r\n"
            ).encode()
        )
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.status = head.split(b"\r\n")[0].decode()
        self.channels = {}  # topic -> advertised channel
        self.topic_of = {}  # subscription id -> topic
        self.server_info = None

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the server closed the connection")
        self.buffer += data

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def frame(self):
        """(opcode, payload) of the next whole frame (the server's are never masked)."""
        first, second = self._take(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._take(8))[0]
        return first & 0x0F, self._take(n)

    def send(self, opcode, data):
        mask, n = os.urandom(4), len(data)
        length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(bytes([0x80 | opcode]) + length + mask + masked)

    def send_json(self, message):
        self.send(1, json.dumps(message).encode())

    def read_ops(self, topics=TOPICS):
        """Read the text ops until ``topics`` are advertised."""
        deadline = time.monotonic() + WAIT
        while not set(topics) <= set(self.channels):
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"advertised {sorted(self.channels)}, not all of {sorted(topics)}"
                )
            opcode, payload = self.frame()
            if opcode == 1:
                op = json.loads(payload)
                if op["op"] == "serverInfo":
                    self.server_info = op
                elif op["op"] == "advertise":
                    self.channels.update({c["topic"]: c for c in op["channels"]})

    def subscribe(self, topics):
        first = len(self.topic_of) + 1
        subscriptions = [
            {"id": first + i, "channelId": self.channels[t]["id"]} for i, t in enumerate(topics)
        ]
        self.topic_of.update({first + i: t for i, t in enumerate(topics)})
        self.send_json({"op": "subscribe", "subscriptions": subscriptions})

    def messages(self, until):
        """(topic, timestamp [ns], message) of every message up to the one ``until`` accepts."""
        got = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            opcode, payload = self.frame()
            if opcode == 2 and payload[0] == 1:  # binary message data
                subscription, stamp = struct.unpack_from("<IQ", payload, 1)
                topic = self.topic_of[subscription]
                msgtype = self.channels[topic]["schemaName"]
                got.append((topic, stamp, typestore().deserialize_cdr(payload[13:], msgtype)))
                if until(got):
                    return got
        raise AssertionError(f"timed out after {len(got)} messages")

    def close(self):
        try:
            self.send(8, struct.pack(">H", 1000))  # a normal closure
        except OSError:
            pass  # the server has gone already
        self.sock.close()


@pytest.fixture
def race():
    race = vorne.Race("oval", dt=0.01, seed=3)
    for speed, offset in ((4.0, 0.3), (3.0, -0.3)):
        race.add_agent(controller=vorne.PurePursuit(race.track, speed, offset=offset))
    return race


@pytest.fixture
def watched(race):
    """A race on a stream with a client subscribed to every topic: (race, stream, client)."""
    with LiveRace(race, port=0) as stream:
        client = Client(stream.port)
        try:
            client.read_ops()
            client.subscribe(sorted(TOPICS))
            # The markers come as each subscription is made: the others are in place too.
            client.messages(lambda got: {t for t, _, _ in got} >= {"/track", "/cars"})
            yield race, stream, client
        finally:
            client.close()


def ns(count, dt=0.01):
    return round(Fraction(dt) * count * 10**9)


def test_the_server_advertises_ros2_channels_of_the_race(race):
    with LiveRace(race, port=0) as stream:
        client = Client(stream.port)
        client.read_ops()
        client.close()
    assert client.status == "HTTP/1.1 101 Switching Protocols"
    assert "time" in client.server_info["capabilities"]
    assert set(client.channels) == set(TOPICS)
    for topic, channel in client.channels.items():
        assert (channel["encoding"], channel["schemaEncoding"]) == ("cdr", "ros2msg")
        msgtype = TOPICS[topic]
        assert (channel["schemaName"], channel["schema"]) == (msgtype, message_definition(msgtype))


def test_poses_and_transforms_are_the_race_states_bit_for_bit_at_their_stamps(watched):
    race, stream, client = watched
    expected = []  # (stamp, states) of each publication

    def publish():
        stamp = stream.publish()
        expected.append((stamp, [race.state(k) for k in range(race.agent_count)]))

    race.reset()
    publish()
    for steps in (1, 1, 1, 3):  # a step of three shows its last state only
        race.step(steps=steps)
        publish()
    race.reset()  # a new episode carries on one step after the last state shown
    publish()
    race.step()
    publish()
    assert [stamp for stamp, _ in expected] == [ns(c) for c in (0, 1, 2, 3, 6, 7, 8)]

    # Two odometry messages and one transform message a publication.
    got = client.messages(lambda got: len(got) == 3 * len(expected))
    odometry = [(t, stamp, m) for t, stamp, m in got if t.endswith("/odom")]
    transforms = [(stamp, m) for t, stamp, m in got if t == "/tf"]
    for i, (stamp, states) in enumerate(expected):
        sec, nanosec = divmod(stamp, 10**9)
        assert transforms[i][0] == stamp
        for k, state in enumerate(states):
            yaw = state.yaw
            frame = f"car_{k}/base_link"
            topic, at, odom = next(
                o for o in odometry if o[0] == f"/car_{k}/odom" and o[1] == stamp
            )
            pose, twist = odom.pose.pose, odom.twist.twist
            assert (odom.header.stamp.sec, odom.header.stamp.nanosec) == (sec, nanosec)
            assert (odom.header.frame_id, odom.child_frame_id) == ("map", frame)
            assert (pose.position.x, pose.position.y, pose.position.z) == (
                state.pos.x,
                state.pos.y,
                0.0,
            )
            assert (pose.orientation.z, pose.orientation.w) == (
                math.sin(0.5 * yaw),
                math.cos(0.5 * yaw),
            )
            assert (twist.linear.x, twist.linear.y, twist.angular.z) == (
                state.vel_body.x,
                state.vel_body.y,
                state.rates.z,
            )
            tf = transforms[i][1].transforms[k]
            assert (tf.header.frame_id, tf.child_frame_id) == ("map", frame)
            assert (tf.transform.translation.x, tf.transform.translation.y) == (
                state.pos.x,
                state.pos.y,
            )
            assert (tf.transform.rotation.z, tf.transform.rotation.w) == (
                pose.orientation.z,
                pose.orientation.w,
            )
    # Cars that moved: the comparison above is not of start places alone.
    assert expected[4][1][0].pos.x != expected[0][1][0].pos.x


def test_a_client_joining_late_gets_the_track_and_the_cars_at_the_stream_time(watched):
    race, stream, _ = watched
    race.reset()
    stream.publish()
    race.step(steps=5)
    now = stream.publish()
    late = Client(stream.port)
    try:
        late.read_ops()
        late.subscribe(["/track", "/cars"])
        got = late.messages(lambda got: len(got) == 2)
    finally:
        late.close()
    markers = {topic: (stamp, message) for topic, stamp, message in got}
    assert {stamp for stamp, _ in markers.values()} == {now}
    track = markers["/track"][1].markers
    left, right = race.track.edges()
    assert [(p.x, p.y) for p in track[1].points[:-1]] == [tuple(p) for p in left.tolist()]
    assert [(p.x, p.y) for p in track[2].points[:-1]] == [tuple(p) for p in right.tolist()]
    cars = markers["/cars"][1].markers
    assert [m.text for m in cars if m.text] == race.names
    assert {m.header.frame_id for m in cars} == {"car_0/base_link", "car_1/base_link"}


@pytest.mark.parametrize("kind", ["single", "vector"])
def test_the_environment_wrappers_stream_every_reset_and_step(kind):
    import gymnasium as gym

    from vorne.ros.live_env import LiveEnv, LiveVectorEnv

    if kind == "single":
        env = LiveEnv(gym.make("vorne/Race-v0", track="oval", scan_rays=4), port=0)
        action, cars = np.array([0.1, 0.5]), 1
    else:
        env = LiveVectorEnv(
            gym.make_vec(
                "vorne/Race-v0",
                num_envs=3,
                vectorization_mode="vector_entry_point",
                track="oval",
                scan_rays=4,
            ),
            port=0,
        )
        action, cars = np.tile([0.1, 0.5], (3, 1)), 3
    topics = [f"/car_{k}/odom" for k in range(cars)]
    client = Client(env.stream.port)
    try:
        client.read_ops(topics)
        client.subscribe(topics + ["/track"])
        client.messages(lambda got: got[-1][0] == "/track")
        states = []
        env.reset(seed=5)
        states.append(env.unwrapped.core.cars.states.copy())
        for _ in range(3):
            env.step(action)
            states.append(env.unwrapped.core.cars.states.copy())
        got = client.messages(lambda got: len(got) == len(states) * cars)
    finally:
        client.close()
        env.close()
    dt = env.unwrapped.core.dt
    for count, rows in enumerate(states):
        for k in range(cars):
            _, stamp, odom = next(g for g in got if g[0] == topics[k] and g[1] == ns(count, dt))
            position = odom.pose.pose.position
            assert (position.x, position.y) == (rows[k, 0], rows[k, 1])
            assert odom.twist.twist.linear.x == rows[k, vorne.STATE_FIELDS.index("vel_body.x")]
    assert env.stream.closed
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", env.stream.port), timeout=WAIT)


def test_pace_follows_the_wall_clock_and_a_stall_is_not_made_up(race):
    race.reset()
    with LiveRace(race, port=0, pace=2.0) as stream:
        started = time.monotonic()
        for _ in range(21):
            race.step()
            stream.publish()
        paced = time.monotonic() - started
        time.sleep(0.5)  # the simulation stalls for 100 of its steps at this pace
        started = time.monotonic()
        for _ in range(10):
            race.step()
            stream.publish()
        after_stall = time.monotonic() - started
    assert 0.095 <= paced < 1.0  # 20 intervals of 0.01 s at twice real time
    assert after_stall >= 0.04  # paced again, not a burst to catch up


def test_closing_frees_the_port_and_refuses_to_publish(race):
    race.reset()
    stream = LiveRace(race, port=0)
    client = Client(stream.port)
    client.read_ops()
    stream.close()
    stream.close()  # a second close does nothing
    with pytest.raises(EOFError):
        while True:
            client.frame()
    client.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", stream.port), timeout=WAIT)
    with pytest.raises(RuntimeError, match=f"stream of port {stream.port} is closed"):
        stream.publish()
    assert repr(stream).endswith("closed>")


def test_the_old_subprotocol_alone_is_refused(race):
    with LiveRace(race, port=0) as stream:
        client = Client(stream.port, subprotocol="foxglove.websocket.v1")
        client.close()
    assert client.status.startswith("HTTP/1.1 400")


@pytest.mark.parametrize(
    "make, error, match",
    [
        (
            lambda race, busy: LiveRace(race, port=busy.port),
            OSError,
            r"port \d+ on 127.0.0.1 is in use",
        ),
        (
            lambda race, busy: LiveRace(race, port=-1),
            ValueError,
            "port must be a whole number from 0 to 65535",
        ),
        (lambda race, busy: LiveRace(race, port=65536), ValueError, "port must be"),
        (lambda race, busy: LiveRace(race, port=True), ValueError, "port must be"),
        (lambda race, busy: LiveRace(race, port="8765"), ValueError, "port must be"),
        (
            lambda race, busy: LiveRace(race, port=0, pace=0.0),
            ValueError,
            "pace must be a positive number",
        ),
        (lambda race, busy: LiveRace(race, port=0, pace=math.inf), ValueError, "pace must be"),
        (
            lambda race, busy: LiveRace(vorne.Race("oval"), port=0),
            ValueError,
            "the race has no cars yet",
        ),
        (
            lambda race, busy: LiveRace("oval", port=0),
            TypeError,
            "LiveRace streams a vorne.Race, got str",
        ),
        (
            lambda race, busy: LiveStream(["a"], [], race.track, dt=0.01, port=0),
            ValueError,
            "need a footprint for each",
        ),
        (
            lambda race, busy: busy.send(np.zeros((1, 6)), episode=0, step=0),
            ValueError,
            r"a row of 6 \(x, y, yaw, vx, vy, yaw_rate\) for each of 2 car\(s\), got shape \(1, "
            r"6\)",
        ),
        (
            lambda race, busy: busy.send(np.zeros((2, 6)), episode=0, step=-1),
            ValueError,
            "step must be a whole number >= 0",
        ),
    ],
)
def test_bad_arguments_are_refused_in_one_line(race, make, error, match):
    """``busy``: a stream whose port is taken."""
    with LiveStream(
        race.names, [race.footprint(0), race.footprint(1)], race.track, dt=race.dt, port=0
    ) as busy:
        with pytest.raises(error, match=match) as raised:
            make(race, busy)
    assert "\n" not in str(raised.value)


def test_a_wrapper_refuses_another_environment():
    import gymnasium as gym

    from vorne.ros.live_env import LiveEnv

    with pytest.raises(
        TypeError, match="LiveEnv streams a vorne/Race-v0 environment, got CartPoleEnv"
    ):
        LiveEnv(gym.make("CartPole-v1"), port=0)


CTRL_C = textwrap.dedent("""
    import socket, sys, threading
    import vorne
    from vorne.ros.live import LiveRace

    race = vorne.Race("oval")
    race.add_agent(controller=vorne.PurePursuit(race.track, 3.0))
    race.reset()
    try:
        with LiveRace(race, port=0, pace=1.0) as stream:
            print(stream.port, flush=True)
            while True:
                race.step()
                stream.publish()
    except KeyboardInterrupt:
        pass
    try:
        socket.create_connection(("127.0.0.1", stream.port), timeout=5)
    except ConnectionRefusedError:
        print("port freed")
    others = [t.name for t in threading.enumerate()
              if t is not threading.main_thread() and not isinstance(t, threading._DummyThread)]
    print("threads", others)
""")


def test_ctrl_c_stops_the_server_and_leaves_no_thread():
    process = subprocess.Popen(
        [sys.executable, "-c", CTRL_C], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        ready, _, _ = select.select([process.stdout], [], [], 20)
        assert ready, "the streaming script did not start"
        port = int(process.stdout.readline())
        client = Client(port)  # a viewer connected at the time
        client.read_ops(["/tf", "/car_0/odom"])
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=20)
        client.close()
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    assert out.splitlines() == ["port freed", "threads []"]
