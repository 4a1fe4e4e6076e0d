"""Every controller's answer to a state it cannot act on: straight ahead, no throttle, counted as a
failed solve, and no exception; and the twin's refusal of a smoothing that would give NaN."""

import math

import pytest

import vorne
from vorne.control import CONTROLLERS, PurePursuit, casadi_model
from vorne.race import load_track

TRACK = "oval"


def on_the_line():
    """A car on the oval's centreline, 1 m past the start, rolling at 3 m/s."""
    x, y, heading = load_track(TRACK).pose_at(1.0)
    state = vorne.VehicleState()
    state.pos = vorne.Vec3(float(x), float(y), 0.0)
    state.yaw = float(heading)
    state.vel_body = vorne.Vec3(3.0, 0.0, 0.0)
    return state


def spoilt(**changes):
    state = on_the_line()
    for name, value in changes.items():
        setattr(state, name, value(state) if callable(value) else value)
    return state


BAD_STATES = {
    "nan position": lambda: spoilt(pos=lambda s: vorne.Vec3(math.nan, s.pos.y, 0.0)),
    "infinite position": lambda: spoilt(pos=lambda s: vorne.Vec3(math.inf, s.pos.y, 0.0)),
    "nan heading": lambda: spoilt(yaw=math.nan),
    "infinite lateral velocity": lambda: spoilt(vel_body=vorne.Vec3(3.0, math.inf, 0.0)),
    "nan yaw rate": lambda: spoilt(rates=vorne.Vec3(0.0, 0.0, math.nan)),
    "1e100 m away": lambda: spoilt(pos=vorne.Vec3(1e100, 1e100, 0.0)),
    "5 km away": lambda: spoilt(pos=lambda s: vorne.Vec3(s.pos.x + 5e3, s.pos.y, 0.0)),
    "faster than sound": lambda: spoilt(vel_body=vorne.Vec3(2e3, 0.0, 0.0)),
    "absurd yaw rate": lambda: spoilt(rates=vorne.Vec3(0.0, 0.0, 1e15)),
}


@pytest.fixture(scope="module")
def controllers():
    made = {name: make(TRACK) for name, make in CONTROLLERS.items()}
    made["race PurePursuit"] = PurePursuit(load_track(TRACK), 5.0)
    return made


def test_every_controller_answers_every_hopeless_state_with_the_counted_fallback(controllers):
    assert set(controllers) >= {
        "pure_pursuit",
        "stanley",
        "lqr",
        "ltv_mpc",
        "nmpc",
        "race PurePursuit",
    }
    for name, controller in controllers.items():
        for kind, make in BAD_STATES.items():
            before = controller.failed_solves
            command = controller(make(), 0.0, vorne.Rng(0))
            assert (command.steer_cmd, command.accel_cmd) == (0.0, 0.0), (name, kind)
            assert controller.failed_solves == before + 1, (name, kind)


def test_a_controller_drives_on_normally_after_a_hopeless_state(controllers):
    """The fallback forgets where the car was, so the next sound state is followed afresh."""
    for name, controller in controllers.items():
        controller(BAD_STATES["1e100 m away"](), 0.0, vorne.Rng(0))
        before = controller.failed_solves
        command = controller(on_the_line(), 0.0, vorne.Rng(0))
        assert controller.failed_solves == before, name
        assert command.accel_cmd > 0.0, name  # 3 m/s below every controller's target here


@pytest.mark.parametrize(
    "options, error, problem",
    [
        (
            {"smooth": True, "smoothing": math.inf},
            ValueError,
            "smoothing must be a positive finite number, got inf",
        ),
        ({"smooth": True, "smoothing": math.nan}, ValueError, "got nan"),
        ({"smooth": True, "smoothing": 0.0}, ValueError, "got 0.0"),
        ({"smooth": True, "smoothing": -1.0}, ValueError, "got -1.0"),
        ({"smooth": math.inf}, TypeError, "smooth must be True or False, got inf"),
    ],
)
def test_the_twin_refuses_a_smoothing_that_would_give_nan(options, error, problem):
    with pytest.raises(error, match=problem):
        casadi_model(vorne.Tier.L1_Bicycle, vorne.VehicleParams(), **options)
