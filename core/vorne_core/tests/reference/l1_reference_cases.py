"""The bicycle (L1) tier's reference cases, and the text of the table the
native test (l1_bicycle_test.cpp) includes: l1_bicycle_expected.inc, written
by generate_tables.py.

Cases are plain data: starts, commands, step lengths and parameter sets are
given here once and reach the native test through the generated table.

Usage: python3 l1_reference_cases.py   (prints the table)
"""

import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cxx_text as cxx  # noqa: E402
import l1_reference as l1  # noqa: E402
from records import INTEGRATOR_VALUE  # noqa: E402

TABLE = "l1_bicycle_expected.inc"

# A second set in which no ratio is a power of two and the speed limit is
# reached, so regroupings that the defaults happen to round alike still show.
# The native test gets it as alternative_params().
P_ALT = dict(
    mass=2.9,
    izz=0.043,
    lf=0.13,
    lr=0.18,
    c_alpha_f=390.0,
    c_alpha_r=470.0,
    mu_clip=0.95,
    accel_max=7.0,
    decel_max=10.0,
    v_max=2.0,
    steer_max=0.35,
    drag_coeff=0.017,
    roll_resist=0.027,
    v_eps=0.45,
)
PARAMS = {"defaults": l1.P, "alternative": P_ALT}

# A few steps from given states, default parameters.
# name, integrator, start (vx, vy, r, x, y, yaw), (steer_cmd, accel_cmd), dt, steps
CASES = [
    ("moving_steering_rk4", "rk4", (3.0, 0.2, 0.5, 1.0, -2.0, 3.1), (0.15, 2.0), 0.01, 4),
    (
        "moving_steering_euler",
        "semi_implicit_euler",
        (3.0, 0.2, 0.5, 1.0, -2.0, 3.1),
        (0.15, 2.0),
        0.01,
        4,
    ),
    ("braking_countersteer_rk4", "rk4", (6.5, -0.4, -1.2, -3.0, 4.0, -1.0), (-0.3, -5.0), 0.005, 3),
    ("friction_clip_rk4", "rk4", (5.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.4, 0.0), 0.01, 1),
    (
        "friction_clip_euler",
        "semi_implicit_euler",
        (5.0, 0.0, 0.0, 0.0, 0.0, 0.0),
        (0.4, 0.0),
        0.01,
        1,
    ),
    ("reversing_rk4", "rk4", (-2.0, 0.0, 0.0, 0.0, 0.0, 0.0), (0.0, -1.0), 0.01, 1),
    (
        "reversing_euler",
        "semi_implicit_euler",
        (-2.0, 0.0, 0.0, 0.0, 0.0, 0.0),
        (0.0, -1.0),
        0.01,
        1,
    ),
]

# A longer drive through a schedule of commands, so that a regrouped formula,
# off by one rounding somewhere, has time to show in the final bits.
# (steps, steer_cmd, accel_cmd), run in order from rest.
SCHEDULE = [(80, 0.25, 6.0), (80, -0.4, 2.0), (80, 0.05, -12.0), (120, 0.4, -3.0), (40, -0.2, 20.0)]
# name, integrator, dt, parameter set
LONG_CASES = [
    ("schedule_rk4", "rk4", 0.005, "defaults"),
    ("schedule_euler", "semi_implicit_euler", 0.005, "defaults"),
    ("schedule_alternative_rk4", "rk4", 0.005, "alternative"),
    ("schedule_alternative_euler", "semi_implicit_euler", 0.005, "alternative"),
]

# Straight-line speeds probed with a step of length zero, which leaves the state
# as it is: the reported ax is then -f_resist / mass at that speed, so the
# resistance formulas are seen at full precision rather than inside a drive.
# Alternative parameters.
RESISTANCE_PROBES = [0.07, 0.22, 0.46, 1.42, 2.52, 4.7, 11.9, -0.23, -2.91]

DIAG_KEYS = ("alpha_front", "alpha_rear", "fy_front", "fy_rear", "fz_front", "fz_rear", "ax", "ay")


def run_schedule(p, scheme, dt):
    s = [0.0] * 6
    diag = None
    for steps, steer, accel in SCHEDULE:
        s, diag = l1.run(p, scheme, s, (steer, accel), dt, steps)
    return s, diag


def _doubles(values):
    return ", ".join(cxx.double(v) for v in values)


def _outcome(out, s, d):
    out.write("     {%s},\n" % _doubles(s))
    out.write("     {%s},\n" % _doubles(d[k] for k in DIAG_KEYS))
    out.write("     %s, %s},\n" % (cxx.boolean(d["front_sat"]), cxx.boolean(d["rear_sat"])))


def expected_inc():
    """The text of l1_bicycle_expected.inc."""
    out = io.StringIO()
    out.write(cxx.banner(TABLE))
    out.write(
        "\n// Short runs from given states, default parameters: state after the last step\n"
        "// (vx, vy, r, x, y, wrapped yaw), its diagnostics and saturation flags.\n"
    )
    out.write("const Reference kReferences[] = {\n")
    for name, integ, start, u, dt, steps in CASES:
        s, d = l1.run(l1.P, INTEGRATOR_VALUE[integ], start, u, dt, steps)
        out.write(
            '    {"%s", %s, {%s}, {%s}, %s, %d,\n'
            % (name, cxx.INTEGRATOR[integ], _doubles(start), _doubles(u), cxx.double(dt), steps)
        )
        _outcome(out, s, d)
    out.write("};\n\n")

    out.write("// The drive of the schedule tests, from rest.\n")
    out.write("const Segment kSchedule[] = {\n")
    for n, steer, accel in SCHEDULE:
        out.write("    {%d, %s, %s},\n" % (n, cxx.double(steer), cxx.double(accel)))
    out.write("};\n\n")

    out.write("// P_ALT of the reference cases.\n")
    out.write("VehicleParams alternative_params() {\n  VehicleParams p;\n")
    for name, value in P_ALT.items():
        out.write("  p.%s = %s;  // %r\n" % (name, cxx.double(value), value))
    out.write("  return p;\n}\n\n")

    out.write("const ScheduleReference kScheduleReferences[] = {\n")
    for name, integ, dt, params in LONG_CASES:
        s, d = run_schedule(PARAMS[params], INTEGRATOR_VALUE[integ], dt)
        out.write(
            '    {"%s", %s, %s, %s,\n'
            % (name, cxx.INTEGRATOR[integ], cxx.boolean(params == "alternative"), cxx.double(dt))
        )
        _outcome(out, s, d)
    out.write("};\n\n")

    out.write("// Alternative parameters: {vx, ax}.\n")
    out.write("const ResistanceProbe kResistanceProbes[] = {\n")
    for vx in RESISTANCE_PROBES:
        _, d = l1.run(
            P_ALT, INTEGRATOR_VALUE["rk4"], (vx, 0.0, 0.0, 0.0, 0.0, 0.0), (0.0, 0.0), 0.0, 1
        )
        out.write("    {%s, %s},\n" % (cxx.double(vx), cxx.double(d["ax"])))
    out.write("};\n// clang-format on\n")
    return out.getvalue()


if __name__ == "__main__":
    sys.stdout.write(expected_inc())
