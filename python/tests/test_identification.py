"""Parameter identification: logs, resampling, the fit, refusals, the car it writes, the command
line."""

import copy
import dataclasses
import math
import pickle
import re
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest

import vorne
from vorne.identification import fit as fit_module
from vorne.identification import rollout
from vorne.identification.log import DrivingLog, read_log_csv, resample
from vorne.identification.options import ShootingOptions
from vorne.identification.parameters import get_value, resolve, with_values
from vorne.identification.synthetic import REALISTIC_NOISE, synthetic_log

pytest.importorskip("scipy")

L2 = vorne.Tier.L2_DoubleTrack
TRUTH = {"izz": 0.062, "c_alpha_f": 380.0, "steer_bandwidth": 35.0}
ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def truth():
    return with_values(vorne.VehicleParams(), list(TRUTH), list(TRUTH.values()))


@pytest.fixture(scope="module")
def short_log(truth):
    # 50 Hz keeps the test quick; the fit runs on a 2 ms model step.
    return synthetic_log(truth, duration=6.0, seed=5, sample_rate=50.0, dt=0.002)


def small_log(**states):
    time = np.array([0.0, 0.1, 0.2, 0.3])
    return DrivingLog(time, np.zeros(4), np.zeros(4), states)


# --- logs and their CSV form ------------------------------------------------


def test_csv_round_trip_is_exact_and_keeps_missing_samples(tmp_path):
    log = small_log(**{"yaw": [0.1, math.nan, 1 / 3, -3.0], "rates.z": [1e-300, 2.5, -0.0, 7.0]})
    log.steer_cmd[:] = [0.1, 0.2, 1 / 7, 0.0]
    back = read_log_csv(log.write_csv(tmp_path / "log.csv"))
    assert back.measured == ("yaw", "rates.z")
    for key in ("time", "steer_cmd", "accel_cmd"):
        assert np.array_equal(getattr(back, key), getattr(log, key))
    for key in log.states:
        assert np.array_equal(back.states[key], log.states[key], equal_nan=True)


@pytest.mark.parametrize(
    "text, message",
    [
        ("time,steer_cmd\n0,0\n", "no 'accel_cmd' column"),
        ("time,steer_cmd,accel_cmd,speed\n0,0,0,1\n", "unknown column 'speed'"),
        (
            "time,steer_cmd,accel_cmd,yaw\n0,0,0,1\n0.1,0,0,x\n",
            "line 3: column 'yaw': 'x' is not a number",
        ),
        ("time,steer_cmd,accel_cmd\n0,0,0\n0.1,,0\n", "line 3: column 'steer_cmd' is empty"),
        ("time,steer_cmd,accel_cmd\n0,0,0\n0,0,0\n", "must increase strictly; sample 1"),
        ("time,steer_cmd,accel_cmd,yaw,yaw\n0,0,0,1,1\n", "'yaw' appears twice"),
        ("time,steer_cmd,accel_cmd\n0,0,0\n0.1,0\n", "line 3: 2 cells for 3 columns"),
        (
            "time,steer_cmd,accel_cmd\n0,0,0\n0.1," + "1" * 200_000 + ",0\n",
            "line 3: a cell longer than 131072 characters",
        ),
    ],
)
def test_csv_errors_name_file_line_and_column(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError, match="bad.csv") as error:
        read_log_csv(path)
    assert message in str(error.value)


def test_a_byte_order_mark_is_read_past(tmp_path):
    log = small_log(yaw=[0.0, 0.1, 0.2, 0.3])
    path = log.write_csv(tmp_path / "log.csv")
    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())  # as spreadsheets save UTF-8
    assert np.array_equal(read_log_csv(path).states["yaw"], log.states["yaw"])


def test_a_log_whose_grid_would_be_huge_is_refused_with_the_reason_before_allocating(short_log):
    """One timestamp in Unix-epoch seconds among seconds since the start."""
    import tracemalloc

    time = short_log.time.copy()
    time[-1] = 1.7e9
    stray = DrivingLog(
        time, short_log.steer_cmd, short_log.accel_cmd, short_log.states, "stray.csv"
    )
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as error:
            vorne.identify(stray, L2, vorne.VehicleParams(), ["izz"], dt=0.002)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert str(error.value).startswith(
        f"stray.csv: its {len(time)} samples span 1.7e+09 s, which a "
        "grid of 0.02 s would cut into 8.5e+10 points"
    )
    assert f"follows sample {len(time) - 2} (t = {float(time[-2])!r})" in str(error.value)
    assert peak < 16 << 20


def test_resampling_holds_commands_interpolates_states_and_unwraps_yaw():
    # Uneven steps; yaw crosses +pi to -pi between the last two samples.
    time = np.array([0.0, 0.01, 0.035, 0.04])
    log = DrivingLog(
        time,
        np.array([1.0, 2.0, 3.0, 4.0]),
        np.zeros(4),
        {"yaw": np.array([3.0, 3.05, 3.1, -3.13]), "pos.x": np.array([0.0, 1.0, 3.5, 4.0])},
    )
    grid = resample(log, 0.005)
    assert np.allclose(grid.time, [0.0, 0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.035, 0.04])
    assert list(grid.inputs[:, 0]) == [1, 1, 2, 2, 2, 2, 2, 3, 4]
    assert np.allclose(grid.states[:, grid.fields.index("pos.x")], 100.0 * grid.time)
    yaw = grid.states[:, grid.fields.index("yaw")]
    assert np.all(np.diff(yaw) > 0.0) and yaw[-1] == pytest.approx(-3.13 + 2 * math.pi)


def test_log_from_a_recorded_run_matches_the_run():
    spec = vorne.ConformanceSpec()
    spec.tier = L2
    sim = vorne.make_conformance_run(spec)
    sim.set_input_logging(True)
    recorded = vorne.run_recorded(sim, 50)
    log = DrivingLog.from_run(recorded, vorne.input_log_array(sim))
    assert log.measured == ("pos.x", "pos.y", "yaw", "vel_body.x", "vel_body.y", "rates.z")
    assert np.array_equal(log.states["rates.z"], recorded["states"][:, 0, 11])
    assert log.steer_cmd[-1] == log.steer_cmd[-2]


def test_noise_estimate_sees_white_noise_and_not_a_smooth_signal():
    from vorne.identification.shooting import estimate_noise

    t = np.arange(0.0, 20.0, 0.01)
    signal = np.sin(2 * np.pi * 2.5 * t) + 0.3 * np.sin(2 * np.pi * 3.7 * t)
    noise = np.random.default_rng(4).normal(0.0, 0.02, t.shape)
    clean, noisy = estimate_noise(np.stack([signal, signal + noise], axis=1))
    assert clean < 0.003 and noisy == pytest.approx(0.02, rel=0.15)


# --- parameters -------------------------------------------------------------


def test_dotted_names_reach_nested_fields_and_bad_requests_are_named():
    params = with_values(vorne.VehicleParams(), ["tyre_rear.mu_y0", "izz"], [1.3, 0.07])
    assert params.tyre_rear.mu_y0 == 1.3 and get_value(params, "izz") == 0.07
    names, bounds = resolve(params, {"izz": (0.01, 0.2), "tyre_rear.mu_y0": None})
    assert names == ["izz", "tyre_rear.mu_y0"] and bounds[1] == pytest.approx((0.26, 6.5))
    for request, message in [
        (["izzz"], "unknown parameter 'izzz'"),
        (["layout"], "'layout' is not a real number"),
        ({"izz": (0.2, 0.1)}, "low < high"),
        ({"izz": (0.1, 0.2)}, "outside its bounds"),
        ("izz", "list of parameter names"),
        ([], "no parameters"),
    ]:
        with pytest.raises(ValueError, match=message):
            resolve(params, request)


# --- rollout ----------------------------------------------------------------


def test_rollout_is_the_single_car_step_and_holds_forced_columns(truth):
    cars = [vorne.VehicleParams(), truth]
    starts = np.stack([vorne.state_to_array(vorne.VehicleState())] * 2)
    starts[:, 6] = [2.0, 3.0]
    inputs = np.array([[[0.2, 1.0], [-0.1, 0.5]]] * 6)
    force = np.full((7, 2, 28), np.nan)
    force[2, 1, 11] = 0.5  # car 1's yaw rate set at sample 2
    expected = np.empty((7, 2, 28))
    for i, car in enumerate(cars):
        model = vorne.VehicleModel.create(L2, car)
        state = vorne.array_to_state(starts[i])
        for k in range(6):
            expected[k, i] = vorne.state_to_array(state)
            if k == 2 and i == 1:
                state.rates = vorne.Vec3(0.0, 0.0, 0.5)
            for _ in range(3):
                model.step(state, vorne.DriveInput(*inputs[k, i]), 0.002)
        expected[6, i] = vorne.state_to_array(state)
    got = rollout.simulate(L2, cars, vorne.Integrator.RK4, starts, inputs, 0.002, 3, force)
    assert np.array_equal(got, expected)


# --- the fit ----------------------------------------------------------------


@pytest.mark.slow  # a whole fit: seconds
def test_noise_free_fit_recovers_the_truth_and_writes_the_car(short_log, tmp_path):
    # vel_body.y is not measured: it runs free in the run-ins and is not scored.
    log = DrivingLog(
        short_log.time,
        short_log.steer_cmd,
        short_log.accel_cmd,
        {k: v for k, v in short_log.states.items() if k != "vel_body.y"},
        "no-vy",
    )
    result = vorne.identify(log, L2, vorne.VehicleParams(), list(TRUTH), dt=0.002)
    for name, value in TRUTH.items():
        assert result.value(name) == pytest.approx(value, rel=0.005), result.report()
    assert "vel_body.y" not in result.rms_after
    assert result.rms_after["rates.z"] < 0.05 * result.rms_before["rates.z"]
    report = result.report()
    assert all(name in report for name in TRUTH) and "1-sigma" in report
    assert all(0.0 < p.sigma < 0.01 * p.value for p in result.parameters)
    loaded = vorne.load_car(result.save_car(tmp_path / "car"))
    assert loaded.provenance == vorne.Provenance.Identified
    assert loaded.izz == result.params.izz and loaded.c_alpha_f == result.params.c_alpha_f
    from vorne.identification.plot import plot_fit

    assert plot_fit(result, tmp_path / "fit.png").stat().st_size > 10000


@pytest.mark.slow  # a whole fit: seconds
def test_noisy_fit_beats_the_default_car_on_a_held_out_log(truth, short_log):
    noisy = short_log.with_noise(REALISTIC_NOISE, seed=8)
    result = vorne.identify(noisy, L2, vorne.VehicleParams(), list(TRUTH), dt=0.002)
    for name, value in TRUTH.items():
        assert result.value(name) == pytest.approx(value, rel=0.05), result.report()
    held_out = synthetic_log(
        truth, duration=6.0, seed=9, sample_rate=50.0, dt=0.002, noise=REALISTIC_NOISE
    )
    fitted = vorne.prediction_error(held_out, L2, result.params, dt=0.002)["rates.z"]
    default = vorne.prediction_error(held_out, L2, vorne.VehicleParams(), dt=0.002)["rates.z"]
    assert fitted <= 0.5 * default


@pytest.mark.parametrize("horizon", [0.0, -1.0, math.nan, math.inf, True, "2"])
def test_a_bad_prediction_horizon_is_refused_by_its_name(short_log, horizon):
    with pytest.raises(ValueError, match="^horizon must be positive and finite"):
        vorne.prediction_error(short_log, L2, vorne.VehicleParams(), horizon=horizon, dt=0.002)


def test_a_straight_run_refuses_cornering_stiffness_by_name(truth):
    straight = synthetic_log(
        truth,
        duration=4.0,
        seed=3,
        sample_rate=50.0,
        dt=0.002,
        noise=REALISTIC_NOISE,
        straight=True,
    )
    with pytest.raises(vorne.NotIdentifiable, match="c_alpha_f") as error:
        vorne.identify(
            straight, L2, vorne.VehicleParams(), ["c_alpha_f", "steer_bandwidth"], dt=0.002
        )
    # The servo moves nothing on a straight either: both are named.
    assert set(error.value.names) == {"c_alpha_f", "steer_bandwidth"}


# --- the blocked Jacobian ------------------------------------------------------


def random_blocks(rng, grid=(7, 5, 3), n=3, free=2):
    from vorne.identification.jacobian import BlockJacobian

    samples, windows, columns = grid
    jac = BlockJacobian(
        rng.normal(size=(*grid, n)), rng.normal(size=(windows, samples, columns, free))
    )
    jac.offsets[2, :, :, 1] = 0.0  # window 2's second offset moves nothing (no samples, say)
    return jac


def test_blocked_jacobian_is_the_dense_matrix_it_stands_for():
    rng = np.random.default_rng(12)
    jac = random_blocks(rng)
    dense = jac.toarray()
    assert dense.shape == jac.shape == (105, 3 + 5 * 2)
    v, u = rng.normal(size=dense.shape[1]), rng.normal(size=dense.shape[0])
    operator = jac.operator()
    np.testing.assert_allclose(operator.matvec(v), dense @ v, rtol=1e-12)
    np.testing.assert_allclose(operator.rmatvec(u), dense.T @ u, rtol=1e-12)
    np.testing.assert_allclose(operator.matmat(v[:, None])[:, 0], dense @ v, rtol=1e-12)


def test_parameter_sigma_eliminating_each_windows_offsets_is_that_of_the_whole_matrix():
    """The old way: SVD of the whole (quadratic) matrix, pseudo-inverse, parameter block."""
    from vorne.identification.jacobian import parameter_sigma

    rng = np.random.default_rng(13)
    jac = random_blocks(rng)
    _, singular, vt = np.linalg.svd(jac.toarray(), full_matrices=False)
    keep = singular > singular.max() * 1e-12
    whole = np.sqrt(((vt[keep] / singular[keep, None]) ** 2).sum(axis=0) * 2.5)[: jac.n]
    np.testing.assert_allclose(parameter_sigma(jac, 2.5), whole, rtol=1e-9)
    jac.params[..., 1] = 3.0 * jac.params[..., 0]  # parameters 0 and 1 move the states alike
    assert list(np.isinf(parameter_sigma(jac, 1.0))) == [True, True, False]


def test_residuals_do_not_depend_on_how_much_is_rolled_out_at_once(monkeypatch, short_log):
    """Windows a run at a time and the trace a segment at a time are the same bits as all at
    once."""
    from vorne.identification import shooting

    cars = [vorne.VehicleParams(), with_values(vorne.VehicleParams(), ["izz"], [0.06])]

    def residuals():
        problem = shooting.Problem(
            [short_log, short_log], L2, vorne.VehicleParams(), ShootingOptions(dt=0.002)
        )
        offsets = np.random.default_rng(3).normal(0.0, 0.01, (2, len(problem.windows), 3))
        return problem, problem.residuals(cars, offsets)

    _, whole = residuals()
    monkeypatch.setattr(shooting, "CHUNK_STATES", 1)  # one window at a time
    monkeypatch.setattr(shooting, "TRACE_SEGMENT", 7)
    problem, pieces = residuals()
    assert len(list(problem.chunks(len(cars)))) == len(problem.windows)
    assert whole.tobytes() == pieces.tobytes()


def test_parameters_that_trade_off_exactly_are_refused_as_a_flat_direction():
    column = np.linspace(1.0, 2.0, 40)[:, None]
    jac = np.hstack(
        [column, 2.0 * column, 9.0 * np.cos(column)]
    )  # the first two move the states alike
    with pytest.raises(vorne.NotIdentifiable, match="flat direction") as error:
        fit_module.check_identifiable(["a", "b", "c"], jac, np.ones(3), 0.1, (10, 2, 2))
    assert error.value.names == ["a", "b"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"fit": ["izz"], "measured": ["rates.x"]}, "column 'rates.x' is not in the logs"),
        ({"fit": ["izz"], "sigma": {"roll": 0.1}}, "sigma given for 'roll'"),
        ({"fit": ["izz"], "window": 30.0}, "shorter than one window"),
        ({"fit": ["nope"]}, "unknown parameter 'nope'"),
        ({"fit": ["izz"], "window": 0.0}, "window must be positive and finite \\[s\\], got 0.0"),
        ({"fit": ["izz"], "window": math.nan}, "window must be positive and finite"),
        ({"fit": ["izz"], "run_in": -0.1}, "run_in must be zero or more and finite"),
        ({"fit": ["izz"], "smoothing": math.inf}, "smoothing must be zero or more and finite"),
    ],
)
def test_bad_requests_are_refused_before_any_fitting(short_log, kwargs, message):
    fit = kwargs.pop("fit")
    with pytest.raises(ValueError, match=message):
        vorne.identify(short_log, L2, vorne.VehicleParams(), fit, dt=0.002, **kwargs)


# --- the shooting options -----------------------------------------------------

#: Every option away from its default, as the keywords a caller gives.
OPTIONS = {
    "integrator": vorne.Integrator.SemiImplicitEuler,
    "dt": 0.002,
    "window": 0.8,
    "run_in": 0.1,
    "measured": ["yaw", "vel_body.x", "vel_body.y", "rates.z"],
    "sigma": {"rates.z": 0.04, "yaw": 0.03},
    "initial_state": vorne.array_to_state(np.full(28, 0.01)),
    "free_start": ["rates.z"],
    "smoothing": 0.1,
    "substeps": 2,
}


def fit_facts(result):
    """What a fit gave, as bits: the car, the sigmas, the costs and the errors per column."""
    return repr(
        (
            vorne.to_dict(result.params),
            [(p.name, p.value, p.sigma) for p in result.parameters],
            result.cost_before,
            result.cost_after,
            result.rms_before,
            result.rms_after,
            result.evaluations,
            result.step_error,
        )
    )


def test_options_as_keywords_and_as_a_record_fit_the_same_bits(short_log):
    by_keywords = vorne.identify(short_log, L2, vorne.VehicleParams(), ["izz"], **OPTIONS)
    options = ShootingOptions(**OPTIONS)
    by_record = vorne.identify(short_log, L2, vorne.VehicleParams(), ["izz"], options=options)
    assert fit_facts(by_keywords) == fit_facts(by_record)
    assert by_record.problem.options is options and by_record.substeps == 2


def test_the_record_keeps_its_own_copies_and_cannot_be_changed():
    given = {k: (list(v) if isinstance(v, list) else v) for k, v in OPTIONS.items()}
    given["sigma"], given["initial_state"] = dict(OPTIONS["sigma"]), vorne.VehicleState()
    options = ShootingOptions(**given)
    given["measured"].append("pos.x")
    given["sigma"]["pos.x"] = 1.0
    given["initial_state"].yaw = 1.0
    assert options.measured == tuple(OPTIONS["measured"]) and "pos.x" not in options.sigma
    assert options.initial_state.yaw == 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        options.dt = 0.01
    with pytest.raises(TypeError):
        options.sigma["pos.x"] = 1.0
    # A changed copy is checked as a new one is.
    assert dataclasses.replace(options, window=0.5).window == 0.5
    with pytest.raises(ValueError, match="window must be positive"):
        dataclasses.replace(options, window=-0.5)


def test_the_record_and_a_fit_that_keeps_it_pickle_and_deep_copy(short_log):
    options = ShootingOptions(**OPTIONS)
    for copied in (
        pickle.loads(pickle.dumps(options)),
        copy.deepcopy(options),
        copy.copy(options),
    ):
        assert isinstance(copied, ShootingOptions)
        for field in dataclasses.fields(ShootingOptions):
            mine, theirs = getattr(options, field.name), getattr(copied, field.name)
            if field.name == "initial_state":
                assert vorne.to_dict(theirs) == vorne.to_dict(mine)
            else:
                assert theirs == mine, field.name
        assert isinstance(copied.sigma, types.MappingProxyType)
    result = vorne.identify(
        short_log, L2, vorne.VehicleParams(), ["izz"], dt=0.002, sigma={"rates.z": 0.05}
    )
    again = pickle.loads(pickle.dumps(result))
    assert fit_facts(again) == fit_facts(result)
    assert dict(copy.deepcopy(result).problem.options.sigma) == {"rates.z": 0.05}


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("dt", 0.0, "dt must be positive and finite [s], got 0.0"),
        ("dt", True, "dt must be positive and finite [s], got True"),
        ("window", math.nan, "window must be positive and finite [s], got nan"),
        ("run_in", -0.1, "run_in must be zero or more and finite [s], got -0.1"),
        ("smoothing", math.inf, "smoothing must be zero or more and finite [s], got inf"),
        ("smoothing", "0.1", "smoothing must be zero or more and finite [s], got '0.1'"),
        ("substeps", 0, "substeps must be a whole number of steps, 1 or more, got 0"),
        ("substeps", 1.5, "substeps must be a whole number of steps, 1 or more, got 1.5"),
        ("measured", "rates.z", "measured must be a list of column names, got 'rates.z'"),
        ("free_start", ["rates.z", 3], "free_start[1] must be a column name, got 3"),
        (
            "sigma",
            {"rates.z": -1.0},
            "every sigma must be positive and finite, got {'rates.z': -1.0}",
        ),
        (
            "sigma",
            {"rates.z": "x"},
            "every sigma must be positive and finite, got {'rates.z': 'x'}",
        ),
        ("sigma", [0.1], "sigma must be a mapping of column names to numbers, got [0.1]"),
        ("integrator", "rk4", "integrator must be a vorne.Integrator, got 'rk4'"),
        ("initial_state", [0.0] * 28, "initial_state must be a vorne.VehicleState, got [0.0"),
    ],
)
def test_a_bad_option_is_refused_naming_it_when_the_record_is_made(
    short_log, field, value, message
):
    with pytest.raises(ValueError, match=re.escape(message)):
        ShootingOptions(**{field: value})
    # The same refusal reaches identify's keyword callers, before any fitting.
    with pytest.raises(ValueError, match=re.escape(message)):
        vorne.identify(short_log, L2, vorne.VehicleParams(), ["izz"], **{field: value})


def test_unknown_keywords_and_options_given_twice_are_type_errors(short_log):
    start = vorne.VehicleParams()
    with pytest.raises(TypeError, match=r"^identify\(\) got an unexpected keyword argument 'dtt'$"):
        vorne.identify(short_log, L2, start, ["izz"], dt=0.002, dtt=0.002)
    with pytest.raises(TypeError, match=r"got options= and the option keyword\(s\) dt, window"):
        vorne.identify(
            short_log, L2, start, ["izz"], options=ShootingOptions(), dt=0.002, window=0.5
        )
    with pytest.raises(TypeError, match="options must be a ShootingOptions, got dict"):
        vorne.identify(short_log, L2, start, ["izz"], options={"dt": 0.002})
    with pytest.raises(TypeError, match="options must be a ShootingOptions, got dict"):
        from vorne.identification.shooting import Problem

        Problem([short_log], L2, start, {"dt": 0.002})


# --- command line -----------------------------------------------------------


def run_cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "vorne", "identify", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=600,
        cwd=ROOT,
    )


@pytest.mark.slow  # a whole fit: seconds
def test_command_line_fits_a_csv_log_and_refuses_what_it_cannot_fit(short_log, tmp_path):
    path = short_log.write_csv(tmp_path / "log.csv")
    done = run_cli(
        path,
        "--fit",
        "izz=0.02:0.2",
        "c_alpha_f",
        "steer_bandwidth",
        "--dt",
        "0.002",
        "--out",
        tmp_path / "car",
        "--plot",
        tmp_path / "fit.png",
    )
    assert done.returncode == 0, done.stderr
    assert "izz" in done.stdout and (tmp_path / "car" / "car.toml").is_file()
    assert vorne.load_car(tmp_path / "car").izz == pytest.approx(TRUTH["izz"], rel=0.01)
    refused = run_cli(path, "--fit", "lsd_preload=0:1", "--dt", "0.002", "--out", tmp_path / "no")
    assert refused.returncode == 3 and "lsd_preload" in refused.stderr
    assert not (tmp_path / "no").exists()
    bad = run_cli(path, "--fit", "izz=oops", "--dt", "0.002")
    assert bad.returncode == 2 and "NAME=LOW:HIGH" in bad.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--window", "0"], "window must be positive and finite [s], got 0.0"),
        (["--window", "-1"], "window must be positive and finite [s], got -1.0"),
        (["--window", "nan"], "window must be positive and finite [s], got nan"),
        (["--run-in", "inf"], "run_in must be zero or more and finite [s], got inf"),
        (["--substeps", "0"], "substeps must be a whole number of steps, 1 or more, got 0"),
        (
            ["--sigma", "rates.z=-1"],
            "every sigma must be positive and finite, got {'rates.z': -1.0}",
        ),
        (["--sigma", "rates.z=abc"], "--sigma 'rates.z=abc': expected FIELD=VALUE"),
        (["--fit", "c_alpha_f=1:x"], "--fit 'c_alpha_f=1:x': bounds must read NAME=LOW:HIGH"),
        (["--plot", "fit.txt"], "--plot 'fit.txt': '.txt' is not an image type"),
    ],
)
def test_command_line_usage_errors_are_one_line_and_exit_two(short_log, tmp_path, args, message):
    path = short_log.write_csv(tmp_path / "log.csv")
    fit = [] if "--fit" in args else ["--fit", "izz"]
    done = run_cli(path, *fit, "--dt", "0.002", "--out", tmp_path / "car", *args)
    assert done.returncode == 2, done.stderr
    assert done.stderr == f"vorne identify: {message}" + done.stderr.split(message, 1)[1]
    assert done.stderr.count("\n") == 1 and not (tmp_path / "car").exists()


@pytest.mark.slow  # a whole fit: seconds
def test_example_runs_every_check_on_a_short_log(tmp_path):
    env = {**__import__("os").environ, "MPLBACKEND": "Agg"}
    done = subprocess.run(
        [
            sys.executable,
            str(ROOT / "examples" / "identify_car.py"),
            str(tmp_path),
            "--duration",
            "4",
            "--dt",
            "0.002",
        ],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    checks = [line for line in done.stdout.splitlines() if line.startswith(("PASS", "FAIL"))]
    assert len(checks) == 5
    assert "PASS  straight line: c_alpha_f refused by name" in checks
    for name in ("fitted_car/car.toml", "identify_fit.png", "noisy_log.csv"):
        assert (tmp_path / name).is_file()


# The report's last line: a settled fit whose short passes ran out of evaluations
# (as they are meant to) must not read as a failure, and an unsettled one must say so.
@pytest.mark.parametrize(
    "passes, settled, status, expected, absent",
    [
        (4, True, 0, "settled after 4 passes", "NOT"),
        (10, False, 0, "NOT settled after 10 passes", "maximum number"),
        (1, False, 0, "stopped at its limit of evaluations before converging", "settled"),
        (3, True, 2, "(no parameter moved by more than 0.0001); ftol reached", "budget"),
    ],
)
def test_report_outcome_tells_settled_from_stopped(passes, settled, status, expected, absent):
    from vorne.identification.run import outcome

    facts = {
        "status": status,
        "message": "ftol reached"
        if status
        else "The maximum number of function evaluations is exceeded.",
    }
    text = outcome(passes, 10, settled, 1e-4, facts)
    assert expected in text
    assert absent not in text


# --- fits that say when they fail, and a 1-sigma that claims no more than it has -------------

_START = np.array([1.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "passes, settled, first, last, moved, step_error, expected",
    [
        (4, True, 0, 0, True, 0.01, None),
        (
            1,
            False,
            0,
            0,
            True,
            0.01,
            "the solve stopped at its limit of evaluations before converging",
        ),
        (
            10,
            False,
            2,
            0,
            True,
            0.01,
            "the passes did not settle: parameters still moved after 10 passes",
        ),
        (2, True, 0, 0, False, 0.01, "the solver took no step from the starting car"),
        (2, True, 2, 0, False, 0.01, None),  # converged where it started: the start was the optimum
        (
            3,
            True,
            2,
            2,
            True,
            0.35,
            "the model step of 10 ms is too coarse for these logs: halving it moves "
            "the predicted states by 0.35 sigma (RMS), more than 0.1",
        ),
        (3, True, 2, 2, True, float("nan"), "too coarse"),
    ],
)
def test_the_verdict_names_why_a_fit_did_not_converge(
    passes, settled, first, last, moved, step_error, expected
):
    from vorne.identification.run import verdict

    x = _START + (np.array([0.1, 0.0, 0.0]) if moved else 0.0)
    said = verdict(
        ["izz", "c_alpha_f"], _START, x, passes, 10, settled, first, last, step_error, 0.01
    )
    assert said == expected if expected is None else expected in said


def test_correlated_residuals_widen_the_sigma_by_their_autocorrelation():
    from vorne.identification.run import correlation_factor

    generator = np.random.default_rng(3)
    white = generator.normal(size=(2000, 8, 3))
    assert correlation_factor(white) == pytest.approx(1.0, abs=0.03)
    carried = np.empty_like(white)  # each error carries 90 % on to the next sample
    carried[0] = white[0]
    for k in range(1, white.shape[0]):
        carried[k] = 0.9 * carried[k - 1] + white[k]
    assert correlation_factor(carried) == pytest.approx(math.sqrt(1.9 / 0.1), rel=0.05)


@pytest.mark.parametrize(
    "sigma, shown",
    [(2e-8, "2e-06%"), (0.0, "undetermined"), (float("nan"), "undetermined"), (0.0125, "1.2%")],
)
def test_the_report_never_prints_a_small_or_unknown_sigma_as_certain(short_log, sigma, shown):
    from vorne.identification import FittedParameter

    result = vorne.identify(short_log, L2, vorne.VehicleParams(), ["izz"], dt=0.002)
    result.parameters = [FittedParameter("izz", 0.05, 1.0, sigma, (0.01, 2.0))]
    line = next(line for line in result.report().splitlines() if line.startswith("izz"))
    assert shown in line and "0.000%" not in line
