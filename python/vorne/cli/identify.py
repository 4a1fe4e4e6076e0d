"""``python -m vorne identify LOG ... --tier L2_DoubleTrack --fit NAME[=LOW:HIGH] ...``

Fits the named parameters of a car to one or more driving logs (CSV files, or
ROS 2 bags: rosbag2 folders and ``.mcap`` files, read as ``vorne.ros.bag_log``
says), prints the fit report, and writes the fitted car (``car.toml``) and,
with ``--plot``, a plot of measured against simulated states before and after
the fit. Exit status 0 for a fitted car, 1 when the fit did not converge (the
report says why; nothing is written), 2 for bad input, 3 when the logs cannot
determine a parameter.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

# The flags' defaults are the options record's, where each option's meaning and unit is written.
from vorne.identification.options import ShootingOptions

if TYPE_CHECKING:
    from vorne.identification.log import DrivingLog


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "logs",
        nargs="+",
        metavar="LOG",
        help="driving log(s): CSV files (time, steer_cmd, accel_cmd and STATE_FIELDS columns, "
        "SI units) or ROS 2 bags (rosbag2 folders, .mcap or .db3 files)",
    )
    parser.add_argument(
        "--tier",
        default="L2_DoubleTrack",
        help="model tier, by name or level: L1_Bicycle or L1 (default L2_DoubleTrack)",
    )
    parser.add_argument(
        "--fit",
        nargs="+",
        required=True,
        metavar="NAME[=LOW:HIGH]",
        help="parameters to fit, dotted names such as izz, c_alpha_f, tyre_front.mu_y0, "
        "steer_bandwidth; optional bounds after '='",
    )
    parser.add_argument(
        "--car",
        default="default",
        help="starting car: a bundled car's name or a car directory (default: default)",
    )
    parser.add_argument(
        "--out", default="identified", help="folder for the fitted car (default identified)"
    )
    parser.add_argument(
        "--plot", metavar="PNG", help="also draw measured and simulated states to PNG"
    )
    parser.add_argument(
        "--dt",
        type=float,
        default=ShootingOptions.dt,
        help="step [s] (default %(default)g); a log's own period works: the model takes "
        "--substeps steps in each",
    )
    parser.add_argument(
        "--substeps",
        type=int,
        default=ShootingOptions.substeps,
        help="model steps per --dt (default: as many as keep the model's step within 2 ms)",
    )
    parser.add_argument(
        "--window",
        type=float,
        default=ShootingOptions.window,
        help="scored window length [s] (default %(default)g)",
    )
    parser.add_argument(
        "--run-in",
        type=float,
        default=ShootingOptions.run_in,
        help="run-in before each window [s] (default %(default)g)",
    )
    parser.add_argument(
        "--integrator", default="rk4", help="rk4 or semi_implicit_euler (default rk4)"
    )
    parser.add_argument(
        "--measured",
        nargs="+",
        metavar="FIELD",
        help="state columns to compare (default: every state column in the logs)",
    )
    parser.add_argument(
        "--sigma",
        nargs="+",
        metavar="FIELD=VALUE",
        default=[],
        help="1-sigma of a compared column, in its unit (sets its weight)",
    )
    parser.add_argument(
        "--limit",
        type=float,
        default=None,
        help="largest relative 1-sigma accepted before a parameter is refused (default 0.1)",
    )
    bags = parser.add_argument_group("ROS 2 bags (the ros extra)")
    bags.add_argument(
        "--odom-topic", default="/odom", help="nav_msgs/msg/Odometry topic (default /odom)"
    )
    bags.add_argument(
        "--imu-topic",
        default=None,
        help="sensor_msgs/msg/Imu topic for the yaw rate (default: /imu when the bag has it; "
        "'none' to use odometry's)",
    )
    bags.add_argument(
        "--drive-topic",
        default="/drive",
        help="ackermann_msgs/msg/AckermannDriveStamped topic (default /drive)",
    )
    bags.add_argument(
        "--drive-command",
        choices=("acceleration", "speed"),
        default="acceleration",
        help="which drive field is the acceleration command: acceleration, or the change "
        "of speed (default acceleration)",
    )


def _fit_request(items: List[str]) -> Dict[str, Optional[Tuple[float, float]]]:
    request: Dict[str, Optional[Tuple[float, float]]] = {}
    for item in items:
        name, _, bounds = item.partition("=")
        if not bounds:
            request[name] = None
            continue
        low, colon, high = bounds.partition(":")
        try:
            if not colon:
                raise ValueError
            request[name] = (float(low), float(high))
        except ValueError:
            raise ValueError(
                f"--fit {item!r}: bounds must read NAME=LOW:HIGH, two numbers"
            ) from None
    return request


def _sigma(items: List[str]) -> Dict[str, float]:
    out = {}
    for item in items:
        name, _, value = item.partition("=")
        try:
            out[name] = float(value)
        except ValueError:
            raise ValueError(
                f"--sigma {item!r}: expected FIELD=VALUE, a column and a number"
            ) from None
    return out


def _read_log(path: str, args: argparse.Namespace) -> "DrivingLog":
    from vorne.identification.log import DrivingLog, read_log_csv
    from vorne.ros.bag_log import is_bag

    if not is_bag(path):
        return read_log_csv(path)
    named = args.imu_topic is not None
    imu = None if args.imu_topic == "none" else (args.imu_topic if named else "/imu")
    return DrivingLog.from_bag(
        path,
        odometry=args.odom_topic,
        imu=imu,
        require_imu=named,
        drive=args.drive_topic,
        command=args.drive_command,
    )


def run(args: argparse.Namespace) -> int:
    from vorne._optional import require
    from vorne.names import as_integrator, as_tier

    # Every optional part the command uses, before anything runs or is written.
    require("scipy", "vorne identify")
    if args.plot:
        require("matplotlib", "vorne identify --plot")

    from vorne.cars import load_car
    from vorne.identification import NotIdentifiable, identify
    from vorne.identification.run import DEFAULT_LIMIT, FitFailed

    try:
        tier = as_tier(args.tier)
        integrator = as_integrator(args.integrator)
    except ValueError as error:
        print(f"vorne identify: {error}", file=sys.stderr)
        return 2
    if args.plot is not None:
        from vorne.replay_plot import check_plot_path

        try:
            check_plot_path(args.plot)
        except ValueError as error:
            print(f"vorne identify: --plot {args.plot!r}: {error}", file=sys.stderr)
            return 2
    try:
        start = load_car(args.car)
        request = _fit_request(args.fit)
        sigma = _sigma(args.sigma)
        options = ShootingOptions(
            integrator=integrator,
            dt=args.dt,
            window=args.window,
            run_in=args.run_in,
            measured=args.measured,
            sigma=sigma,
            substeps=args.substeps,
        )
        logs = [_read_log(path, args) for path in args.logs]
        result = identify(
            logs,
            tier,
            start,
            request,
            options=options,
            limit=DEFAULT_LIMIT if args.limit is None else args.limit,
        )
    except NotIdentifiable as error:
        print(f"vorne identify: refused: {error}", file=sys.stderr)
        return 3
    except FitFailed as error:
        print(error.result.report())
        print(f"vorne identify: {error}; no car written", file=sys.stderr)
        return 1
    except (ValueError, OSError) as error:
        print(f"vorne identify: {error}", file=sys.stderr)
        return 2
    print(result.report())
    try:
        target = result.save_car(args.out)
        print(f"\nwrote {target}")
        if args.plot:
            from vorne.identification.plot import plot_fit

            print(f"wrote {plot_fit(result, args.plot, start_params=start)}")
    except OSError as error:
        print(f"vorne identify: cannot write the result: {error}", file=sys.stderr)
        return 2
    return 0
