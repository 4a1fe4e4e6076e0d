"""Identify a car from a synthetic driving log, and check the answer against the truth.

A known L2 car (the default car with its tyres, yaw inertia and servo changed)
is driven through steering chirps and speed sweeps; its log is fitted twice,
without and with realistic measurement noise, starting from the default car.
Then: the fitted car against the default one on a held-out log (2 s open-loop
yaw-rate error), and a straight-line log asked for a cornering stiffness,
which must be refused. Writes the fitted car, its report and a plot to OUT.

    python3 examples/identify_car.py [OUT] [--duration 60] [--check]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import vorne
from vorne.identification import NotIdentifiable, identify, prediction_error
from vorne.identification.parameters import with_values
from vorne.identification.plot import plot_fit
from vorne.identification.synthetic import REALISTIC_NOISE, synthetic_log

TIER = vorne.Tier.L2_DoubleTrack
TRUTH = {
    "izz": 0.062,
    "c_alpha_f": 380.0,
    "c_alpha_r": 520.0,
    "tyre_front.mu_y0": 1.0,
    "tyre_rear.mu_y0": 1.2,
    "steer_bandwidth": 35.0,  # servo time constant 1/35 s = 28.6 ms (default 22.2 ms)
}


def fit(log, label, start):  # type: ignore[no-untyped-def]
    started = time.perf_counter()
    result = identify(log, TIER, start, list(TRUTH), dt=args.dt)
    seconds = time.perf_counter() - started
    print(f"\n== {label}: fitted in {seconds:.1f} s\n{result.report()}\n")
    worst = 0.0
    print(f"{'parameter':<22}{'truth':>10}{'fitted':>14}{'error':>10}")
    for name, truth in TRUTH.items():
        error = result.value(name) / truth - 1.0
        worst = max(worst, abs(error))
        print(f"{name:<22}{truth:>10g}{result.value(name):>14.6g}{100 * error:>9.3f}%")
    return result, worst, seconds


parser = argparse.ArgumentParser(
    description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
)
parser.add_argument(
    "out", nargs="?", default="out/identify", help="output folder (default out/identify)"
)
parser.add_argument("--duration", type=float, default=60.0, help="log length [s] (default 60)")
parser.add_argument(
    "--dt",
    type=float,
    default=0.002,
    help="model step of the fit [s] (default 0.002; the log is made with 0.001)",
)
parser.add_argument("--check", action="store_true", help="exit 1 unless every check passes")
args = parser.parse_args()
out = Path(args.out)
out.mkdir(parents=True, exist_ok=True)

default = vorne.VehicleParams()
truth = with_values(default, list(TRUTH), list(TRUTH.values()))
clean = synthetic_log(truth, duration=args.duration, seed=11)
noisy = clean.with_noise(REALISTIC_NOISE, seed=12)
noisy.write_csv(out / "noisy_log.csv")

clean_result, clean_worst, clean_seconds = fit(clean, "no noise", default)
noisy_result, noisy_worst, noisy_seconds = fit(noisy, "realistic noise", default)
noisy_result.save_car(out / "fitted_car")
plot_fit(noisy_result, out / "identify_fit.png", start_params=default)

held_out = synthetic_log(
    truth, duration=max(args.duration / 2, 6.0), seed=21, noise=REALISTIC_NOISE
)
fitted_error = prediction_error(held_out, TIER, noisy_result.params, horizon=2.0, dt=args.dt)[
    "rates.z"
]
default_error = prediction_error(held_out, TIER, default, horizon=2.0, dt=args.dt)["rates.z"]
print(
    f"held-out log, 2 s open-loop yaw-rate RMS error: fitted {fitted_error:.4f} rad/s, "
    f"default {default_error:.4f} rad/s (ratio {fitted_error / default_error:.3f})"
)

straight = synthetic_log(
    truth, duration=min(args.duration, 10.0), seed=31, noise=REALISTIC_NOISE, straight=True
)
try:
    identify(straight, TIER, default, ["c_alpha_f"], dt=args.dt)
    refusal = None
except NotIdentifiable as error:
    refusal = str(error)
print(
    f"straight-line log, fitting c_alpha_f: {'refused: ' + refusal if refusal else 'NOT refused'}"
)

checks = {
    "no noise: every parameter within 0.5 %": clean_worst <= 0.005,
    "noise: every parameter within 5 %": noisy_worst <= 0.05,
    "each fit under a minute": max(clean_seconds, noisy_seconds) < 60.0,
    "held-out yaw-rate error at most half the default car's": fitted_error <= 0.5 * default_error,
    "straight line: c_alpha_f refused by name": bool(refusal) and "c_alpha_f" in str(refusal),
}
print()
for text, passed in checks.items():
    print(f"{'PASS' if passed else 'FAIL'}  {text}")
print(
    f"\nwrote {out / 'fitted_car' / 'car.toml'}, {out / 'identify_fit.png'}, "
    f"{out / 'noisy_log.csv'}"
)
sys.exit(1 if args.check and not all(checks.values()) else 0)
