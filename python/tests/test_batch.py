"""vorne.Batch: every row bit for bit the single-car step, whatever the
parameters, thread count or call pattern; arrays and step sizes abused."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import vorne
from vorne import Batch, Integrator, Tier, VehicleModel, VehicleParams, VehicleState
from vorne_tiers import built_tiers

TIERS = built_tiers()
INTEGRATORS = [Integrator.RK4, Integrator.SemiImplicitEuler]
DT = 0.002

# The VehicleState record's fields in declared order, as batch.states lays them out.
STATE_LAYOUT = [
    ("pos", 3),
    ("yaw", 0),
    ("pitch", 0),
    ("roll", 0),
    ("vel_body", 3),
    ("rates", 3),
    ("omega_w", 4),
    ("steer", 0),
    ("steer_rate", 0),
    ("soc", 0),
    ("pack_v", 0),
    ("Fz", 4),
    ("alpha_lag", 4),
]


def state_row(s):
    row = []
    for name, width in STATE_LAYOUT:
        value = getattr(s, name)
        if width == 0:
            row.append(value)
        elif isinstance(value, vorne.Vec3):
            row += [value.x, value.y, value.z]
        else:
            row += list(value)
    return np.array(row, dtype=np.float64)


def row_state(row):
    s, k = VehicleState(), 0
    for name, width in STATE_LAYOUT:
        if width == 0:
            setattr(s, name, float(row[k]))
            k += 1
        elif name in ("pos", "vel_body", "rates"):
            setattr(s, name, vorne.Vec3(*(float(x) for x in row[k : k + 3])))
            k += 3
        else:
            setattr(s, name, [float(x) for x in row[k : k + width]])
            k += width
    return s


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float64).view(np.uint64)


def assert_same_bits(actual, expected, context=""):
    mismatch = np.argwhere(bits(actual) != bits(expected))
    assert mismatch.size == 0, f"{context}: first differing index {mismatch[0].tolist()}"


PERTURBED = [
    "mass",
    "izz",
    "lf",
    "lr",
    "c_alpha_f",
    "c_alpha_r",
    "mu_clip",
    "accel_max",
    "steer_max",
    "h_cog",
    "wheel_radius",
    "c_kappa",
]


def random_params(rng):
    """A valid parameter set within a fifth of the defaults."""
    while True:
        p = VehicleParams()
        for name in PERTURBED:
            setattr(p, name, getattr(p, name) * rng.uniform(0.8, 1.2))
        try:
            VehicleModel.create(Tier.L0_Kinematic, p)
        except ValueError:
            continue
        return p


def random_states(rng, n):
    rows = np.stack([state_row(VehicleState()) for _ in range(n)]) if n else np.zeros((0, 28))
    rows[:, 0:2] = rng.uniform(-50, 50, (n, 2))  # pos.x, pos.y
    rows[:, 3] = rng.uniform(-3, 3, n)  # yaw
    rows[:, 6] = rng.uniform(0.2, 8.0, n)  # vel_body.x
    rows[:, 7] = rng.uniform(-0.3, 0.3, n)  # vel_body.y
    rows[:, 11] = rng.uniform(-2, 2, n)  # rates.z
    rows[:, 12:16] = rows[:, 6:7] / 0.05 * rng.uniform(0.95, 1.05, (n, 4))  # omega_w
    rows[:, 16] = rng.uniform(-0.2, 0.2, n)  # steer
    rows[:, 18] = rng.uniform(0.3, 1.0, n)  # soc
    return rows


def random_inputs(rng, *shape):
    u = np.empty(shape + (2,))
    u[..., 0] = rng.uniform(-0.4, 0.4, shape)
    u[..., 1] = rng.uniform(-10.0, 8.0, shape)
    return u


def single_car(tier, integrator, params, start_row, inputs_per_step, dt=DT):
    """Rows of one car stepped alone through VehicleModel.step: the start and after each step."""
    model = VehicleModel.create(tier, params, integrator)
    s = row_state(start_row)
    rows = [state_row(s)]
    for u in inputs_per_step:
        model.step(s, vorne.DriveInput(float(u[0]), float(u[1])), dt)
        rows.append(state_row(s))
    return np.stack(rows)


def test_state_rows_round_trip_the_record():
    rng = np.random.default_rng(0)
    row = rng.uniform(-1, 1, 28)
    assert_same_bits(state_row(row_state(row)), row)
    if hasattr(vorne, "STATE_FIELDS"):
        assert len(vorne.STATE_FIELDS) == 28
        assert vorne.STATE_FIELDS[:4] == ("pos.x", "pos.y", "pos.z", "yaw") or list(
            vorne.STATE_FIELDS[:4]
        ) == ["pos.x", "pos.y", "pos.z", "yaw"]


# Calls of step with these step counts in turn, new inputs each call.
STEPS_PER_CALL = [1, 3, 1, 6]


@pytest.mark.parametrize("tier", TIERS, ids=lambda t: t.name)
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
@pytest.mark.parametrize("per_car", [False, True], ids=["shared", "per_car"])
def test_every_row_matches_single_car_stepping(tier, integrator, per_car):
    seed = TIERS.index(tier) * 4 + INTEGRATORS.index(integrator) * 2 + per_car
    rng = np.random.default_rng(seed)
    for n in (1, 7):
        params = [random_params(rng) for _ in range(n)] if per_car else [random_params(rng)] * n
        start = random_states(rng, n)
        calls = [random_inputs(rng, n) for _ in STEPS_PER_CALL]
        expected = np.stack(
            [
                single_car(
                    tier,
                    integrator,
                    params[i],
                    start[i],
                    [u[i] for u, k in zip(calls, STEPS_PER_CALL) for _ in range(k)],
                )[-1]
                for i in range(n)
            ]
        )
        for threads in (1, 2, 3):
            batch = (
                Batch(tier, params, integrator=integrator, threads=threads)
                if per_car
                else Batch(tier, params[0], count=n, integrator=integrator, threads=threads)
            )
            batch.states[:] = start
            for u, k in zip(calls, STEPS_PER_CALL):
                batch.step(u, DT, k)
            assert_same_bits(batch.states, expected, f"n {n} threads {threads}")


@pytest.mark.parametrize("tier", TIERS, ids=lambda t: t.name)
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=lambda i: i.name)
def test_rollout_records_each_step_and_leaves_the_last(tier, integrator):
    rng = np.random.default_rng(50 + TIERS.index(tier) * 2 + INTEGRATORS.index(integrator))
    n, horizon = 5, 7
    params = [random_params(rng) for _ in range(n)]
    start = random_states(rng, n)
    inputs = random_inputs(rng, horizon, n)
    expected = np.stack(
        [single_car(tier, integrator, params[i], start[i], inputs[:, i]) for i in range(n)], axis=1
    )
    for threads in (1, 2):
        batch = Batch(tier, params, integrator=integrator, threads=threads)
        batch.states = start
        out = batch.rollout(inputs, DT)
        assert out.shape == (horizon + 1, n, 28) and out.dtype == np.float64
        assert out.flags.c_contiguous and not np.shares_memory(out, batch.states)
        assert_same_bits(out, expected, f"threads {threads}")
        assert_same_bits(batch.states, expected[-1])
    empty = batch.rollout(np.zeros((0, n, 2)), DT)
    assert_same_bits(empty, expected[-1][None])


def test_thread_count_and_car_count_never_change_a_bit():
    rng = np.random.default_rng(7)
    for n in (0, 1, 2, 3, 64):
        params = [random_params(rng) for _ in range(n)]
        start = random_states(rng, n)
        inputs = random_inputs(rng, n)
        results = []
        for threads in (1, 2, 3, 5, 8):
            batch = Batch(Tier.L2_DoubleTrack, params, threads=threads)
            batch.states = start
            batch.step(inputs, DT, 5)
            results.append(batch.states.copy())
            assert batch.threads == threads
        for other in results[1:]:
            assert_same_bits(other, results[0], f"n {n}")
    # A car's trajectory does not depend on the cars beside it.
    one = Batch(Tier.L2_DoubleTrack, params[10:11])
    one.states = start[10:11]
    one.step(inputs[10:11], DT, 5)
    assert_same_bits(one.states[0], results[0][10])


def test_states_view_the_native_memory():
    batch = Batch(Tier.L1_Bicycle, VehicleParams(), count=3)
    states = batch.states
    assert states.shape == (3, 28) and states.dtype == np.float64
    assert states.flags.c_contiguous and states.flags.writeable and not states.flags.owndata
    assert batch.states is states
    assert_same_bits(states, np.stack([state_row(VehicleState())] * 3))
    # A write through the view is what the next step starts from.
    start = random_states(np.random.default_rng(1), 3)
    states[1] = start[1]
    batch.step(np.array([[0.0, 1.0]] * 3), DT)
    model_rows = single_car(
        Tier.L1_Bicycle, Integrator.RK4, VehicleParams(), start[1], [[0.0, 1.0]]
    )
    assert_same_bits(states[1], model_rows[-1])
    # The view keeps the native states alive after the batch is gone.
    before = states.copy()
    del batch
    assert_same_bits(states, before)
    # Inputs carved out of the states are read as they were when the call began.
    batch = Batch(Tier.L0_Kinematic, VehicleParams(), count=2)
    batch.states = random_states(np.random.default_rng(2), 2)
    alias = batch.states.reshape(-1)[:4].reshape(2, 2)
    frozen = alias.copy()
    twin = Batch(Tier.L0_Kinematic, VehicleParams(), count=2)
    twin.states = batch.states
    batch.step(alias, DT, 3)
    twin.step(frozen, DT, 3)
    assert_same_bits(batch.states, twin.states)


def test_properties_and_parameters_per_car():
    rng = np.random.default_rng(3)
    params = [random_params(rng) for _ in range(3)]
    batch = Batch(
        Tier.L2_DoubleTrack, params, count=3, integrator=Integrator.SemiImplicitEuler, threads=2
    )
    assert (batch.count, len(batch), batch.tier, batch.integrator, batch.threads) == (
        3,
        3,
        Tier.L2_DoubleTrack,
        Integrator.SemiImplicitEuler,
        2,
    )
    assert not batch.shares_params and batch.params(2).mass == params[2].mass
    assert Batch(Tier.L0_Kinematic, params[0], count=4).shares_params
    assert (
        repr(batch)
        == "Batch(tier=L2_DoubleTrack, count=3, integrator=SemiImplicitEuler, threads=2)"
    )
    with pytest.raises(IndexError, match="car 3 out of range for 3 cars"):
        batch.params(3)
    empty = Batch(Tier.L0_Kinematic, [])
    assert empty.states.shape == (0, 28)
    empty.step(np.zeros((0, 2)), DT)
    assert empty.rollout(np.zeros((4, 0, 2)), DT).shape == (5, 0, 28)


@pytest.mark.parametrize("tier", TIERS)
def test_diagnostics_on_request_are_the_simulations_and_move_no_bit(tier):
    rng = np.random.default_rng(8)
    params = [random_params(rng) for _ in range(3)]
    inputs = np.array([[0.1, 2.0], [-0.2, -1.0], [0.05, 4.0]])
    quiet, asked = Batch(tier, params), Batch(tier, params)
    for b in (quiet, asked):
        b.states[:, 6] = [1.0, 3.0, 5.0]
    sim = vorne.Simulation(vorne.SimulationConfig())
    for k, p in enumerate(params):
        spec = vorne.AgentSpec()
        spec.tier, spec.params, spec.initial_state = tier, p, row_state(quiet.states[k])
        spec.policy = lambda state, t, r, u=inputs[k]: vorne.DriveInput(*u)
        sim.add_agent(spec)
    diagnostics = asked.new_diagnostics()
    quiet.step(inputs, sim.dt, 4)
    asked.step(inputs, sim.dt, 4, diagnostics=diagnostics)
    sim.run(4)
    assert_same_bits(asked.states, quiet.states, "states")
    for k in range(3):
        d = sim.diagnostics(k)
        for name in ("ax", "ay", "alpha", "fz", "drive_torque"):
            want = np.array(getattr(d, name), dtype=np.float64)
            assert_same_bits(diagnostics[name][k], want, name)
        assert diagnostics["steer_saturated"][k] == d.steer_saturated and diagnostics["tier"][
            k
        ] == int(tier)
    with pytest.raises(ValueError, match=r"DIAGNOSTICS_DTYPE with shape \(3,\)"):
        asked.step(inputs, DT, 1, diagnostics=np.zeros(3))


def test_set_params_gives_one_car_a_new_set_or_refuses_changing_nothing():
    rng = np.random.default_rng(9)
    params = [random_params(rng) for _ in range(2)]
    batch = Batch(Tier.L1_Bicycle, params)
    other = random_params(rng)
    batch.set_params(1, other)
    assert batch.params(1).mass == other.mass and batch.params(0).mass == params[0].mass
    bad = VehicleParams()
    bad.mass = -1.0
    with pytest.raises(ValueError, match="mass"):
        batch.set_params(0, bad)
    assert batch.params(0).mass == params[0].mass
    with pytest.raises(IndexError, match="out of range"):
        batch.set_params(2, other)
    with pytest.raises(RuntimeError, match="share one parameter set"):
        Batch(Tier.L1_Bicycle, other, count=2).set_params(0, other)


@pytest.mark.parametrize("tier", TIERS, ids=lambda t: t.name)
def test_a_car_given_a_new_set_steps_as_its_new_model(tier):
    rng = np.random.default_rng(19)
    n = 9
    params = [random_params(rng) for _ in range(n)]
    start = random_states(rng, n)
    batch = Batch(tier, params, threads=2)
    batch.states[:] = start
    params[2] = random_params(rng)
    params[5] = params[6]
    for car in (2, 5):
        batch.set_params(car, params[car])
    calls = [random_inputs(rng, n) for _ in range(2)]
    for u in calls:
        batch.step(u, DT, 2)
    expected = np.stack(
        [
            single_car(
                tier, Integrator.RK4, params[i], start[i], [u[i] for u in calls for _ in range(2)]
            )[-1]
            for i in range(n)
        ]
    )
    assert_same_bits(batch.states, expected, tier.name)


def factory_reason(tier, params):
    with pytest.raises(ValueError) as info:
        VehicleModel.create(tier, params)
    return str(info.value)


def test_construction_refusals():
    bad = VehicleParams()
    bad.mass = -1.0
    good = VehicleParams()
    reason = factory_reason(Tier.L1_Bicycle, bad)
    l3 = factory_reason(Tier.L3_Extended, good)
    cases = [
        (lambda: Batch(Tier.L1_Bicycle, bad, count=2), ValueError, reason),
        (
            lambda: Batch(Tier.L1_Bicycle, [good, good, bad, good]),
            ValueError,
            "params[2]: " + reason,
        ),
        (lambda: Batch(Tier.L3_Extended, good, count=2), ValueError, l3),
        (lambda: Batch(Tier.L3_Extended, [good]), ValueError, l3),
        (
            lambda: Batch(Tier.L1_Bicycle, good),
            TypeError,
            "count is required when params is one VehicleParams",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=-1),
            ValueError,
            "count must be zero or more, got -1",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, [good] * 2, count=3),
            ValueError,
            "count 3 does not match the 2 parameter sets",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, [good, "car"]),
            TypeError,
            "params[1] must be a VehicleParams, got str",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, "cars"),
            TypeError,
            "params must be a VehicleParams or a sequence of them, got str",
        ),
        (lambda: Batch(1, good, count=1), TypeError, "tier must be a vorne.Tier, got int"),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=1, integrator=0),
            TypeError,
            "integrator must be a vorne.Integrator, got int",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=1, threads=0),
            ValueError,
            "threads must be between 1 and 256, got 0",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=1, threads=257),
            ValueError,
            "threads must be between 1 and 256, got 257",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=1, threads=1.5),
            TypeError,
            "threads must be an int, got float",
        ),
        (
            lambda: Batch(Tier.L1_Bicycle, good, count=True),
            TypeError,
            "count must be an int, got bool",
        ),
    ]
    for build, error, message in cases:
        with pytest.raises(error) as info:
            build()
        assert str(info.value) == message


def misaligned(shape):
    raw = np.zeros(int(np.prod(shape)) * 8 + 1, dtype=np.uint8)
    return np.frombuffer(raw.data, dtype=np.float64, count=int(np.prod(shape)), offset=1).reshape(
        shape
    )


N = 3
STEP_ABUSE = [
    (
        [[0.0, 0.0]] * N,
        TypeError,
        "inputs must be a numpy.ndarray of float64 with shape (3, 2), got list",
    ),
    (None, TypeError, "inputs must be a numpy.ndarray of float64 with shape (3, 2), got NoneType"),
    (np.zeros((N, 2), np.float32), TypeError, "inputs must have dtype float64, got float32"),
    (np.zeros((N, 2), np.int64), TypeError, "inputs must have dtype float64, got int64"),
    (np.zeros((N, 2), np.complex128), TypeError, "inputs must have dtype float64, got complex128"),
    (np.zeros((N, 2), ">f8"), TypeError, "inputs must have dtype float64, got >f8"),
    (np.zeros((N, 3)), ValueError, "inputs must have shape (3, 2), got (3, 3)"),
    (np.zeros((N + 1, 2)), ValueError, "inputs must have shape (3, 2), got (4, 2)"),
    (np.zeros(2 * N), ValueError, "inputs must have shape (3, 2), got (6,)"),
    (np.zeros((1, N, 2)), ValueError, "inputs must have shape (3, 2), got (1, 3, 2)"),
    (
        np.zeros((N, 4))[:, ::2],
        ValueError,
        "inputs must be C-contiguous (numpy.ascontiguousarray gives a copy that is)",
    ),
    (
        np.asfortranarray(np.zeros((N, 2))),
        ValueError,
        "inputs must be C-contiguous (numpy.ascontiguousarray gives a copy that is)",
    ),
    (misaligned((N, 2)), ValueError, "inputs must be aligned for float64"),
]


@pytest.mark.parametrize(
    "inputs,error,message",
    STEP_ABUSE,
    ids=[m.split(", got")[-1].strip() or str(i) for i, (_, _, m) in enumerate(STEP_ABUSE)],
)
def test_step_and_rollout_refuse_bad_inputs_and_change_nothing(inputs, error, message):
    batch = Batch(Tier.L1_Bicycle, VehicleParams(), count=N, threads=2)
    batch.states = random_states(np.random.default_rng(4), N)
    before = batch.states.copy()
    with pytest.raises(error) as info:
        batch.step(inputs, DT)
    assert str(info.value) == message
    if isinstance(inputs, np.ndarray) and inputs.ndim == 2:
        # The same fault one dimension up, through rollout.
        with pytest.raises(error):
            batch.rollout(inputs[None], DT)
    assert_same_bits(batch.states, before)


def test_rollout_names_its_free_horizon_in_the_shape_it_wants():
    batch = Batch(Tier.L0_Kinematic, VehicleParams(), count=N)
    for inputs, got in [(np.zeros((4, N + 1, 2)), "(4, 4, 2)"), (np.zeros((N, 2)), "(3, 2)")]:
        with pytest.raises(ValueError) as info:
            batch.rollout(inputs, DT)
        assert str(info.value) == f"inputs must have shape (T, 3, 2), got {got}"
    with pytest.raises(TypeError) as info:
        batch.rollout([[[0.0, 0.0]] * N], DT)
    assert (
        str(info.value)
        == "inputs must be a numpy.ndarray of float64 with shape (T, 3, 2), got list"
    )


@pytest.mark.parametrize("dt", [0.0, -0.0, -0.001, float("inf"), float("-inf"), float("nan")])
def test_step_sizes_that_are_not_steps_are_refused(dt):
    batch = Batch(Tier.L0_Kinematic, VehicleParams(), count=2)
    before = batch.states.copy()
    for call in (
        lambda: batch.step(np.zeros((2, 2)), dt),
        lambda: batch.rollout(np.zeros((3, 2, 2)), dt),
    ):
        with pytest.raises(ValueError, match=r"^dt must be positive and finite \[s\], got "):
            call()
    assert_same_bits(batch.states, before)


@pytest.mark.parametrize("dt", [1e-300, 5e-324, 1e3, 1e300])
def test_absurd_but_positive_step_sizes_step_as_the_model_does(dt):
    rng = np.random.default_rng(5)
    for tier in TIERS:
        batch = Batch(tier, VehicleParams(), count=2, threads=2)
        batch.states = random_states(rng, 2)
        inputs = random_inputs(rng, 2)
        expected = [
            single_car(tier, Integrator.RK4, VehicleParams(), batch.states[i], [inputs[i]] * 2, dt)[
                -1
            ]
            for i in range(2)
        ]
        batch.step(inputs, dt, 2)
        assert_same_bits(batch.states, np.stack(expected), f"{tier.name} dt {dt}")


def test_step_counts():
    batch = Batch(Tier.L0_Kinematic, VehicleParams(), count=2)
    before = batch.states.copy()
    batch.step(np.ones((2, 2)), DT, 0)
    assert_same_bits(batch.states, before)
    with pytest.raises(ValueError, match=r"^steps must be zero or more, got -1$"):
        batch.step(np.ones((2, 2)), DT, -1)
    with pytest.raises(TypeError):
        batch.step(np.ones((2, 2)), DT, 1.5)
    with pytest.raises(ValueError, match=r"^states must have shape \(2, 28\), got \(2, 27\)$"):
        batch.states = np.zeros((2, 27))
    assert_same_bits(batch.states, before)


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_every_car_at_the_same_step_and_the_lock_is_released(threads):
    """A second thread, running while the first steps (so the lock was let
    go), is refused a concurrent call and then sends SIGINT; the long call
    stops with KeyboardInterrupt, every car at one completed step."""
    rng = np.random.default_rng(6 + threads)
    n = 8
    params = [random_params(rng) for _ in range(n)]
    batch = Batch(Tier.L0_Kinematic, params, threads=threads)
    start = random_states(rng, n)
    batch.states = start
    inputs = random_inputs(rng, n)
    seen = {}

    def interrupter():
        deadline = time.monotonic() + 30
        while batch.states[0, 0] == start[0, 0] and time.monotonic() < deadline:
            time.sleep(0.001)
        try:
            batch.step(inputs, DT)
        except Exception as e:  # noqa: BLE001 - recorded for the main thread to check
            seen["error"] = e
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    helper = threading.Thread(target=interrupter)
    try:
        helper.start()
        with pytest.raises(KeyboardInterrupt):
            # About ten seconds if nothing stops it: a failure, not a hang.
            batch.step(inputs, DT, 10**7)
    finally:
        helper.join()
        signal.signal(signal.SIGINT, previous)
    assert isinstance(seen.get("error"), RuntimeError)
    assert "already stepping in another thread" in str(seen["error"])
    # Find how far car 0 got, then every car must be exactly that far.
    model = VehicleModel.create(Tier.L0_Kinematic, params[0])
    s, u = row_state(start[0]), vorne.DriveInput(*inputs[0])
    completed = 0
    while not np.array_equal(bits(state_row(s)), bits(batch.states[0])):
        model.step(s, u, DT)
        completed += 1
        assert completed < 2_000_000, "car 0 is not on its own trajectory"
    assert completed > 0
    for i in range(1, n):
        model = VehicleModel.create(Tier.L0_Kinematic, params[i])
        s, u = row_state(start[i]), vorne.DriveInput(*inputs[i])
        for _ in range(completed):
            model.step(s, u, DT)
        assert_same_bits(batch.states[i], state_row(s), f"car {i}")


@pytest.mark.parametrize("shared", [True, False])
def test_a_copy_is_an_independent_batch_of_the_same_cars(shared):
    import copy
    import pickle

    rng = np.random.default_rng(31)
    n = 5
    params = [random_params(rng) for _ in range(n)]
    batch = (
        Batch(Tier.L2_DoubleTrack, params[0], count=n, threads=2)
        if shared
        else Batch(Tier.L2_DoubleTrack, params, integrator=Integrator.SemiImplicitEuler)
    )
    batch.states = random_states(rng, n)
    inputs = random_inputs(rng, n)
    for make in (copy.copy, copy.deepcopy):
        twin = make(batch)
        assert not np.shares_memory(twin.states, batch.states)
        assert_same_bits(twin.states, batch.states, "copied states")
        assert (twin.tier, twin.integrator, twin.threads, twin.shares_params, twin.count) == (
            batch.tier,
            batch.integrator,
            batch.threads,
            batch.shares_params,
            batch.count,
        )
        assert [vorne.to_dict(twin.params(i)) for i in range(n)] == [
            vorne.to_dict(batch.params(i)) for i in range(n)
        ]
        before = batch.states.copy()
        twin.step(inputs, DT, 20)
        assert_same_bits(batch.states, before, "the original, after its copy stepped")
        batch.step(inputs, DT, 20)
        assert_same_bits(twin.states, batch.states, "the copy and the original, stepped alike")
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(batch)


@pytest.mark.parametrize("threads", [1, 2])
def test_a_batch_stepping_when_the_process_forks_steps_in_the_child(threads):
    """A helper thread forks while the main thread is inside a long step (its
    flag set, the pool's worker busy); the child, which has neither thread,
    steps the same batch and gets the single-thread result."""
    rng = np.random.default_rng(40 + threads)
    n = 8
    params = [random_params(rng) for _ in range(n)]
    batch = Batch(Tier.L1_Bicycle, params, threads=threads)
    start = random_states(rng, n)
    batch.states = start
    inputs = random_inputs(rng, n)
    seen = {}

    def forker():
        deadline = time.monotonic() + 30
        while batch.states[0, 0] == start[0, 0] and time.monotonic() < deadline:
            time.sleep(0.001)
        pid = os.fork()
        if pid == 0:  # the child: only this thread exists here
            code = 1
            try:
                batch.states = start
                batch.step(inputs, DT, 50)
                alone = Batch(Tier.L1_Bicycle, params, threads=1)
                alone.states = start
                alone.step(inputs, DT, 50)
                code = 0 if np.array_equal(bits(batch.states), bits(alone.states)) else 3
            except BaseException:  # noqa: BLE001 - the exit status says it
                code = 2
            os._exit(code)
        seen["status"] = os.waitpid(pid, 0)[1]
        os.kill(os.getpid(), signal.SIGINT)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    helper = threading.Thread(target=forker)
    try:
        helper.start()
        with pytest.raises(KeyboardInterrupt):
            batch.step(inputs, DT, 10**7)
    finally:
        helper.join()
        signal.signal(signal.SIGINT, previous)
    assert os.waitstatus_to_exitcode(seen["status"]) == 0  # 2: refused as "already stepping"
