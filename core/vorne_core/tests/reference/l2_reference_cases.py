"""The double-track (L2) tier's reference scenarios, and the text of the table
the native test (l2_conformance_test.cpp) includes: l2_conformance_expected.inc,
written by generate_tables.py. The table holds the scenarios themselves as C++
rows, their final states and two diagnostics records, as IEEE bit patterns.

Usage:
    python3 l2_reference_cases.py                 # print the table
    python3 l2_reference_cases.py --trace NAME    # one line of bits per step of NAME

Scenario data below is plain data, written here once:
  name        row name
  integrator  "rk4" or "semi_implicit_euler"
  params      overrides of the default parameter set (field: value)
  state       overrides of the default state; list fields given whole
  dt          step length [s]
  schedule    list of (steps, steer_cmd, accel_cmd) segments, run in order;
              the input is held for that many steps
"""

import io
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cxx_text as cxx  # noqa: E402
import l2_reference as ref  # noqa: E402
from records import (
    DIAG_DOUBLE_NAMES,
    DIAG_FLAG_NAMES,
    INTEGRATOR_VALUE,  # noqa: E402
    STATE_FIELD_NAMES,
    STATE_NATIVE_NAMES,
    diagnostics_doubles,
    diagnostics_flags,
    state_doubles,
)

TABLE = "l2_conformance_expected.inc"

SCENARIOS = [
    # (a) full throttle from rest, straight.
    dict(
        name="a_full_throttle_rk4",
        integrator="rk4",
        params={},
        state={},
        dt=0.001,
        schedule=[(200, 0.0, 8.0)],
    ),
    # (b) build speed straight, then a step steer of 0.2 rad.
    dict(
        name="b_step_steer_rk4",
        integrator="rk4",
        params={},
        state={},
        dt=0.001,
        schedule=[(800, 0.0, 4.0), (700, 0.2, 2.0)],
    ),
    # (c) regen braking from a moving, yawing state near the heading wrap,
    # with the wheel speeds of a rolling car.
    dict(
        name="c_braking_rk4",
        integrator="rk4",
        params={},
        state=dict(
            vel_x=6.0, vel_y=0.1, rate_z=0.5, yaw=3.1, soc=0.9, omega_w=[120.0, 120.0, 120.0, 120.0]
        ),
        dt=0.001,
        schedule=[(300, 0.05, -12.0)],
    ),
    # (d) steering while accelerating, locked and preloaded differentials.
    dict(
        name="d_spool_rk4",
        integrator="rk4",
        params=dict(differential=ref.SPOOL),
        state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
        dt=0.001,
        schedule=[(300, 0.15, 6.0)],
    ),
    dict(
        name="d_lsd_rk4",
        integrator="rk4",
        params=dict(differential=ref.LSD, lsd_preload=0.5),
        state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
        dt=0.001,
        schedule=[(300, 0.15, 6.0)],
    ),
    # (e) the same manoeuvre with the other drive layouts, open differential.
    dict(
        name="e_fwd_rk4",
        integrator="rk4",
        params=dict(layout=ref.FRONT_WHEEL_DRIVE),
        state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
        dt=0.001,
        schedule=[(300, 0.15, 6.0)],
    ),
    dict(
        name="e_awd_rk4",
        integrator="rk4",
        params=dict(layout=ref.ALL_WHEEL_DRIVE),
        state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
        dt=0.001,
        schedule=[(300, 0.15, 6.0)],
    ),
    # (f) (a) and (b) with semi-implicit Euler.
    dict(
        name="f_full_throttle_sie",
        integrator="semi_implicit_euler",
        params={},
        state={},
        dt=0.001,
        schedule=[(200, 0.0, 8.0)],
    ),
    dict(
        name="f_step_steer_sie",
        integrator="semi_implicit_euler",
        params={},
        state={},
        dt=0.001,
        schedule=[(800, 0.0, 4.0), (700, 0.2, 2.0)],
    ),
    # (g) steer commands beyond steer_max in both directions (servo reaches
    # the angle limit), then braking; soc above 1 at entry.
    dict(
        name="g_steer_limit_rk4",
        integrator="rk4",
        params={},
        state=dict(vel_x=2.0, soc=1.2, omega_w=[40.0, 40.0, 40.0, 40.0]),
        dt=0.001,
        schedule=[(150, 0.6, 3.0), (150, -0.6, -12.0)],
    ),
    # (h) the speed limit: full throttle across a low v_max, so the step
    # alternates between driving and coasting at the limit.
    dict(
        name="h_speed_limit_rk4",
        integrator="rk4",
        params=dict(v_max=2.5),
        state=dict(vel_x=2.0, omega_w=[40.0, 40.0, 40.0, 40.0]),
        dt=0.001,
        schedule=[(300, 0.05, 8.0)],
    ),
    # (i) braking with no regen current: the delivered torque is -0.0, whose
    # sign reaches the rear fx and kappa of the diagnostics.
    dict(
        name="i_no_regen_sie",
        integrator="semi_implicit_euler",
        params=dict(regen_current_max=0.0),
        state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
        dt=0.002,
        schedule=[(100, 0.1, -12.0)],
    ),
]

# Scenarios whose last-step diagnostics are printed.
DIAGNOSTICS_OF = ["b_step_steer_rk4", "f_step_steer_sie", "i_no_regen_sie"]


def build(sc):
    params = ref.VehicleParams(**sc["params"])
    state = ref.VehicleState(
        **{k: (list(v) if isinstance(v, list) else v) for k, v in sc["state"].items()}
    )
    return params, INTEGRATOR_VALUE[sc["integrator"]], state


def run(sc, on_step=None):
    """Runs a scenario; returns (final state, diagnostics of the last step)."""
    params, integ, state = build(sc)
    total = sum(n for n, _, _ in sc["schedule"])
    k = 0
    diag = None
    for n, steer_cmd, accel_cmd in sc["schedule"]:
        u = ref.DriveInput(steer_cmd=steer_cmd, accel_cmd=accel_cmd)
        for _ in range(n):
            k += 1
            state, diag = ref.step(params, integ, state, u, sc["dt"], want_diagnostics=(k == total))
            if on_step is not None:
                on_step(k, state)
    return state, diag


def cxx_scenario(sc):
    """One Scenario row: the overrides become the bodies of two lambdas."""
    assignments = []
    for name, value in sc["params"].items():
        if name in cxx.ENUMERATORS:
            assignments.append("p.%s = %s;" % (name, cxx.ENUMERATORS[name][value]))
        elif isinstance(value, (int, float)) and not isinstance(value, bool):
            assignments.append("p.%s = %s;  // %r" % (name, cxx.double(value), value))
        else:
            raise ValueError(
                "%s: parameter %s: only numbers and enumerations reach the table"
                % (sc["name"], name)
            )
    params = (
        "[](VehicleParams& p) {\n%s\n     }" % "\n".join("       " + a for a in assignments)
        if assignments
        else "[](VehicleParams&) {}"
    )
    assignments = []
    for name, value in sc["state"].items():
        native = STATE_NATIVE_NAMES[name]
        if isinstance(value, list):
            assignments.append(
                "s.%s = {%s};  // %r" % (native, ", ".join(cxx.double(v) for v in value), value)
            )
        else:
            assignments.append("s.%s = %s;  // %r" % (native, cxx.double(value), value))
    state = (
        "[](VehicleState& s) {\n%s\n     }" % "\n".join("       " + a for a in assignments)
        if assignments
        else "[](VehicleState&) {}"
    )
    schedule = ", ".join(
        "{%d, %s, %s}" % (n, cxx.double(steer), cxx.double(accel))
        for n, steer, accel in sc["schedule"]
    )
    return '    {"%s", %s,\n     %s,\n     %s,\n     %s,  // dt %r\n     {%s}},\n' % (
        sc["name"],
        cxx.INTEGRATOR[sc["integrator"]],
        params,
        state,
        cxx.double(sc["dt"]),
        sc["dt"],
        schedule,
    )


def row(v: float, name: str) -> str:
    return "    0x%016xULL,  // %-14s %s (%r)\n" % (cxx.bits(v), name, float.hex(v), v)


def state_rows(results):
    out = "// Final states: the 28 doubles of VehicleState in field order, as bit patterns.\n"
    for sc, (state, _) in results:
        steps = sum(n for n, _, _ in sc["schedule"])
        out += "// %s: %d steps, dt %r, %s\n" % (sc["name"], steps, sc["dt"], sc["integrator"])
        out += '{"%s", {{\n' % sc["name"]
        out += "".join(row(v, name) for v, name in zip(state_doubles(state), STATE_FIELD_NAMES))
        out += "}}},\n"
    return out + "\n"


def diagnostics_rows(results):
    by_name = {sc["name"]: r for sc, r in results}
    out = ""
    for name in DIAGNOSTICS_OF:
        _, d = by_name[name]
        out += "// Diagnostics of the last step of %s: 32 doubles in field order.\n" % name
        out += '{"%s", {{\n' % name
        out += "".join(row(v, field) for v, field in zip(diagnostics_doubles(d), DIAG_DOUBLE_NAMES))
        out += "}},\n"
        out += "  // flags: %s\n" % ", ".join(DIAG_FLAG_NAMES)
        out += "  {{%s}}, /* tier */ %d},\n\n" % (
            ", ".join(cxx.boolean(f) for f in diagnostics_flags(d)),
            d.tier,
        )
    return out


def expected_inc():
    """The text of l2_conformance_expected.inc."""
    results = [(sc, run(sc)) for sc in SCENARIOS]
    out = io.StringIO()
    out.write(cxx.banner(TABLE))
    out.write("\n// The scenarios, as SCENARIOS of l2_reference_cases.py gives them.\n")
    out.write("const Scenario kScenarios[] = {\n")
    out.write("".join(cxx_scenario(sc) for sc in SCENARIOS))
    out.write("};\n\n")
    out.write("// The final state of every scenario.\n")
    out.write("const StateRow kFinalStates[] = {\n")
    out.write(state_rows(results))
    out.write("};\n\n")
    out.write("// The diagnostics of the last step.\n")
    out.write("const DiagnosticsRow kLastDiagnostics[] = {\n")
    out.write(diagnostics_rows(results))
    out.write("};\n// clang-format on\n")
    return out.getvalue()


def trace(name):
    sc = next(s for s in SCENARIOS if s["name"] == name)

    def show(k, state):
        print("%5d %s" % (k, " ".join("%016x" % cxx.bits(v) for v in state_doubles(state))))

    run(sc, show)


def main(argv):
    if len(argv) == 3 and argv[1] == "--trace":
        trace(argv[2])
        return 0
    if len(argv) != 1:
        print(__doc__)
        return 2
    sys.stdout.write(expected_inc())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
