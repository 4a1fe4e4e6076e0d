"""How fast a driving log comes out of a ROS 2 bag: messages read per second.

Writes a synthetic 100 Hz drive of ``--seconds`` as a bag in each storage
(odometry, IMU and drive messages, one of each per sample) and times
``vorne.ros.bag_log.read_log_bag`` on it, median of ``--repeat`` runs.

    python benchmarks/bench_bag_read.py [--seconds 600] [--repeat 3]
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import vorne
from vorne.identification.synthetic import synthetic_log
from vorne.ros.bag_log import read_log_bag, write_log_bag


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=600.0, help="length of the drive [s]")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    log = synthetic_log(
        vorne.load_car("default"),
        tier=vorne.Tier.L1_Bicycle,
        duration=args.seconds,
        sample_rate=100.0,
        float32_commands=True,
    )
    messages = 3 * log.time.shape[0]
    with tempfile.TemporaryDirectory() as folder:
        for storage in ("mcap", "sqlite3"):
            bag = write_log_bag(log, Path(folder) / storage, storage=storage)
            times = []
            for _ in range(args.repeat):
                started = time.perf_counter()
                read_log_bag(bag)
                times.append(time.perf_counter() - started)
            median = statistics.median(times)
            print(
                f"{storage:<8} {messages} messages ({args.seconds:g} s at 100 Hz): {median:.2f} s, "
                f"{messages / median:,.0f} messages/s"
            )


if __name__ == "__main__":
    main()
