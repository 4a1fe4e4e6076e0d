"""Draws the figures of docs/models.md into docs/images/models-*.png.

Every curve comes from the installed package's own functions or from stepping
its models, so the pictures show what the code does. Run again after a change
to a tyre, the drivetrain or the default car:

    python scripts/draw_model_figures.py
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
import numpy as np  # noqa: E402

import vorne  # noqa: E402

OUT = Path(__file__).resolve().parents[1] / "docs" / "images"
P = vorne.VehicleParams()
GRAVITY = 9.80665
# The static load of one front tyre: the load MF-lite's coefficients are stated at.
FZ_STATIC = P.mass * GRAVITY * P.lr / P.wheelbase / 2.0


def front_tyre() -> vorne.MfLite:
    return vorne.make_mf_lite(P.tyre_front, 0.5 * P.c_alpha_f, FZ_STATIC)


def save(fig: Figure, name: str) -> None:
    fig.tight_layout()
    fig.savefig(OUT / name, dpi=110)
    plt.close(fig)


def tyre_curves() -> None:
    tyre = front_tyre()
    alpha = np.linspace(0.0, 0.5, 501)
    fig, ax = plt.subplots(figsize=(6.4, 4.0))
    for scale in (0.5, 1.0, 1.5, 2.0):
        fz = scale * FZ_STATIC
        fy = [-vorne.mf_lite_fy(tyre, a, fz) for a in alpha]
        ax.plot(alpha, fy, label=f"L2 MF-lite, Fz = {scale:g} × static ({fz:.1f} N)")
    # L1's axle tyre, halved to one tyre: the same slope, clipped at mu_clip times the static load.
    linear = np.minimum(0.5 * P.c_alpha_f * alpha, P.mu_clip * FZ_STATIC)
    ax.plot(alpha, linear, "k--", label="L1 linear tyre, clipped (static load)")
    ax.set_xlabel("slip angle α [rad]")
    ax.set_ylabel("−Fy of one front tyre [N]")
    ax.set_title("Lateral force against slip angle, default car")
    ax.set_xlim(0.0, 0.5)
    ax.set_ylim(0.0, None)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="lower right")
    save(fig, "models-tyre.png")


def friction_ellipse() -> None:
    tyre = front_tyre()
    fx_max = vorne.peak_longitudinal_force(tyre, FZ_STATIC)
    fy_max = vorne.peak_lateral_force(tyre, FZ_STATIC)
    theta = np.linspace(0.0, 2.0 * np.pi, 361)
    fig, ax = plt.subplots(figsize=(5.2, 5.0))
    ax.plot(fx_max * np.cos(theta), fy_max * np.sin(theta), "k", label="budget at the static load")
    demands = [(6.0, 4.0), (12.0, 6.0), (-10.0, 9.0), (3.0, -13.0), (-14.0, -3.0)]
    for i, (fx, fy) in enumerate(demands):
        out = vorne.friction_ellipse(fx, fy, fx_max, fy_max)
        ax.plot([fx], [fy], "o", color="tab:red", label="demand" if i == 0 else None)
        ax.plot([out.fx], [out.fy], "s", color="tab:blue", label="delivered" if i == 0 else None)
        if out.saturated:
            ax.annotate(
                "",
                xy=(out.fx, out.fy),
                xytext=(fx, fy),
                arrowprops={"arrowstyle": "->", "color": "grey"},
            )
    ax.set_xlabel("Fx [N]")
    ax.set_ylabel("Fy [N]")
    ax.set_title("Friction ellipse of one front tyre")
    ax.set_aspect("equal")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=3)
    save(fig, "models-ellipse.png")


def delivered_torque(omega: float, soc: float, accel_cmd: float) -> float:
    """The ESC's torque in one L2 step whose incoming wheel speeds are omega.

    The ESC reads only the wheel speeds; the body is left at rest so that the
    speed limit, which reads the body velocity, does not cut the drive.
    """
    model = vorne.VehicleModel.create(vorne.Tier.L2_DoubleTrack, P)
    state = vorne.VehicleState()
    state.omega_w = [omega] * 4
    state.soc = soc
    diag = vorne.StepDiagnostics()
    model.step(state, vorne.DriveInput(0.0, accel_cmd), 0.001, diag)
    return diag.drive_torque


def esc_envelope() -> None:
    omega = np.linspace(0.0, 560.0, 281)
    fig, ax = plt.subplots(figsize=(6.4, 4.0))
    for soc, colour in ((1.0, "tab:green"), (0.5, "tab:orange"), (0.0, "tab:red")):
        drive = [delivered_torque(w, soc, P.accel_max) for w in omega]
        ax.plot(omega, drive, color=colour, label=f"full throttle, soc {soc:g}")
    brake = [delivered_torque(w, 1.0, -P.decel_max) for w in omega]
    ax.plot(omega, brake, color="k", linestyle=":", label="full brake, any soc")
    ax.axhline(0.0, color="k", linewidth=0.5)
    ax.axvline(
        P.v_max / P.wheel_radius,
        color="grey",
        linestyle="--",
        linewidth=0.8,
        label="v_max / wheel_radius",
    )
    ax.set_xlabel("mean driven wheel speed ω̄ [rad/s]")
    ax.set_ylabel("delivered wheel torque [N m]")
    ax.set_title("L2 drive torque envelope, default car")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="center left")
    save(fig, "models-esc.png")


def lateral_after(tier: vorne.Tier, speed: float, steer: float) -> float:
    """The lateral specific force after 4 s at a fixed steer angle and a held speed."""
    model = vorne.VehicleModel.create(tier, P)
    state = vorne.VehicleState()
    state.vel_body = vorne.Vec3(speed, 0.0, 0.0)
    state.omega_w = [speed / P.wheel_radius] * 4
    diag = vorne.StepDiagnostics()
    for _ in range(4000):
        model.step(state, vorne.DriveInput(steer, vorne.hold_speed(state, speed)), 0.001, diag)
    return diag.ay


def tiers_compared() -> None:
    steer = 0.1
    speeds = np.arange(0.5, 10.01, 0.25)
    fig, ax = plt.subplots(figsize=(6.4, 4.0))
    for tier in vorne.implemented_tiers():
        lateral = [lateral_after(tier, v, steer) for v in speeds]
        ax.plot(speeds, lateral, label=tier.name)
    ax.axhline(P.mu_clip * GRAVITY, color="k", linestyle="--", linewidth=0.8, label="mu_clip · g")
    ax.set_xlabel("speed held [m/s]")
    ax.set_ylabel("lateral specific force after 4 s [m/s²]")
    ax.set_title(f"Turning at a steer angle of {steer} rad, default car")
    ax.set_ylim(0.0, 16.0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="upper left")
    save(fig, "models-tiers.png")


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    tyre_curves()
    friction_ellipse()
    esc_envelope()
    tiers_compared()


if __name__ == "__main__":
    main()
