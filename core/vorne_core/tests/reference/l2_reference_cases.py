"""Runs fixed scenarios through the reference double-track model and prints
the final states (and two diagnostics records) as IEEE bit patterns, laid out
as C++ initialiser rows for a GoogleTest table.

Usage:
    python3 l2_reference_cases.py                 # every table, as the .inc file holds them
    python3 l2_reference_cases.py --write FILE    # write the tables to FILE
    python3 l2_reference_cases.py --check FILE    # exit 1 when FILE is not what --write writes
    python3 l2_reference_cases.py --trace NAME    # one line of bits per step of NAME

The native test includes the tables from ../l2_conformance_expected.inc;
tests/test_reference_tables.py fails when that file is stale.

Scenario data below is plain data so the native test can mirror it exactly:
  name        row name
  integrator  "rk4" or "semi_implicit_euler"
  params      overrides of the default parameter set (field: value)
  state       overrides of the default state; list fields given whole
  dt          step length [s]
  schedule    list of (steps, steer_cmd, accel_cmd) segments, run in order;
              the input is held for that many steps
Every value is a decimal literal whose nearest double is the value meant.
"""

import contextlib
import io
import struct
import sys

import l2_reference as ref

SCENARIOS = [
    # (a) full throttle from rest, straight.
    dict(name="a_full_throttle_rk4", integrator="rk4", params={}, state={},
         dt=0.001, schedule=[(200, 0.0, 8.0)]),
    # (b) build speed straight, then a step steer of 0.2 rad.
    dict(name="b_step_steer_rk4", integrator="rk4", params={}, state={},
         dt=0.001, schedule=[(800, 0.0, 4.0), (700, 0.2, 2.0)]),
    # (c) regen braking from a moving, yawing state near the heading wrap,
    # with the wheel speeds of a rolling car.
    dict(name="c_braking_rk4", integrator="rk4", params={},
         state=dict(vel_x=6.0, vel_y=0.1, rate_z=0.5, yaw=3.1, soc=0.9,
                    omega_w=[120.0, 120.0, 120.0, 120.0]),
         dt=0.001, schedule=[(300, 0.05, -12.0)]),
    # (d) steering while accelerating, locked and preloaded differentials.
    dict(name="d_spool_rk4", integrator="rk4", params=dict(differential=ref.SPOOL),
         state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
         dt=0.001, schedule=[(300, 0.15, 6.0)]),
    dict(name="d_lsd_rk4", integrator="rk4",
         params=dict(differential=ref.LSD, lsd_preload=0.5),
         state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
         dt=0.001, schedule=[(300, 0.15, 6.0)]),
    # (e) the same manoeuvre with the other drive layouts, open differential.
    dict(name="e_fwd_rk4", integrator="rk4",
         params=dict(layout=ref.FRONT_WHEEL_DRIVE),
         state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
         dt=0.001, schedule=[(300, 0.15, 6.0)]),
    dict(name="e_awd_rk4", integrator="rk4",
         params=dict(layout=ref.ALL_WHEEL_DRIVE),
         state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
         dt=0.001, schedule=[(300, 0.15, 6.0)]),
    # (f) (a) and (b) with semi-implicit Euler.
    dict(name="f_full_throttle_sie", integrator="semi_implicit_euler",
         params={}, state={}, dt=0.001, schedule=[(200, 0.0, 8.0)]),
    dict(name="f_step_steer_sie", integrator="semi_implicit_euler",
         params={}, state={}, dt=0.001,
         schedule=[(800, 0.0, 4.0), (700, 0.2, 2.0)]),
    # (g) steer commands beyond steer_max in both directions (servo reaches
    # the angle limit), then braking; soc above 1 at entry.
    dict(name="g_steer_limit_rk4", integrator="rk4", params={},
         state=dict(vel_x=2.0, soc=1.2, omega_w=[40.0, 40.0, 40.0, 40.0]),
         dt=0.001, schedule=[(150, 0.6, 3.0), (150, -0.6, -12.0)]),
    # (h) the speed limit: full throttle across a low v_max, so the step
    # alternates between driving and coasting at the limit.
    dict(name="h_speed_limit_rk4", integrator="rk4", params=dict(v_max=2.5),
         state=dict(vel_x=2.0, omega_w=[40.0, 40.0, 40.0, 40.0]),
         dt=0.001, schedule=[(300, 0.05, 8.0)]),
    # (i) braking with no regen current: the delivered torque is -0.0, whose
    # sign reaches the rear fx and kappa of the diagnostics.
    dict(name="i_no_regen_sie", integrator="semi_implicit_euler",
         params=dict(regen_current_max=0.0),
         state=dict(vel_x=3.0, omega_w=[60.0, 60.0, 60.0, 60.0]),
         dt=0.002, schedule=[(100, 0.1, -12.0)]),
]

# Scenarios whose last-step diagnostics are printed.
DIAGNOSTICS_OF = ["b_step_steer_rk4", "f_step_steer_sie", "i_no_regen_sie"]

INTEGRATORS = {"rk4": ref.RK4, "semi_implicit_euler": ref.SEMI_IMPLICIT_EULER}


def bits(v: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def build(sc):
    params = ref.VehicleParams(**sc["params"])
    state = ref.VehicleState(**{k: (list(v) if isinstance(v, list) else v)
                                for k, v in sc["state"].items()})
    return params, INTEGRATORS[sc["integrator"]], state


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
            state, diag = ref.step(params, integ, state, u, sc["dt"],
                                   want_diagnostics=(k == total))
            if on_step is not None:
                on_step(k, state)
    return state, diag


def row(v: float, name: str) -> str:
    return "    0x%016xULL,  // %-14s %s (%r)" % (bits(v), name, float.hex(v), v)


def print_state_table(results):
    print("// Final states: the 28 doubles of VehicleState in field order, as bit patterns.")
    for sc, (state, _) in results:
        steps = sum(n for n, _, _ in sc["schedule"])
        print("// %s: %d steps, dt %r, %s" % (sc["name"], steps, sc["dt"],
                                               sc["integrator"]))
        print('{"%s", {{' % sc["name"])
        for v, name in zip(ref.state_doubles(state), ref.STATE_FIELD_NAMES):
            print(row(v, name))
        print("}}},")
    print()


def print_diagnostics(results):
    by_name = {sc["name"]: r for sc, r in results}
    for name in DIAGNOSTICS_OF:
        _, d = by_name[name]
        print("// Diagnostics of the last step of %s: 36 doubles in field order." % name)
        print('{"%s", {{' % name)
        for v, field in zip(ref.diagnostics_doubles(d), ref.DIAG_DOUBLE_NAMES):
            print(row(v, field))
        print("}},")
        flags = ", ".join("%s" % ("true" if f else "false")
                          for f in ref.diagnostics_flags(d))
        print("  // flags: %s" % ", ".join(ref.DIAG_FLAG_NAMES))
        print("  {{%s}}, /* tier */ %d}," % (flags, d.tier))
        print()


def trace(name):
    sc = next(s for s in SCENARIOS if s["name"] == name)

    def show(k, state):
        print("%5d %s" % (k, " ".join("%016x" % bits(v)
                                        for v in ref.state_doubles(state))))
    run(sc, show)


def main(argv):
    if len(argv) == 3 and argv[1] == "--trace":
        trace(argv[2])
        return 0
    if len(argv) == 3 and argv[1] in ("--write", "--check"):
        text = expected_inc()
        if argv[1] == "--write":
            with open(argv[2], "w", encoding="utf-8") as f:
                f.write(text)
            return 0
        with open(argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return 0
        print("%s is stale: regenerate it with %s --write %s" % (argv[2], argv[0], argv[2]))
        return 1
    if len(argv) != 1:
        print(__doc__)
        return 2
    sys.stdout.write(expected_inc())
    return 0


def expected_inc():
    """The text of l2_conformance_expected.inc: both tables, marked generated."""
    results = [(sc, run(sc)) for sc in SCENARIOS]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        print("// Generated by core/vorne_core/tests/reference/l2_reference_cases.py --write;")
        print("// do not edit. tests/test_reference_tables.py fails when it is stale.")
        print("// clang-format off")
        print()
        print("// The final state of every scenario.")
        print("const StateRow kFinalStates[] = {")
        print_state_table(results)
        print("};")
        print()
        print("// The diagnostics of the last step.")
        print("const DiagnosticsRow kLastDiagnostics[] = {")
        print_diagnostics(results)
        print("};")
        print("// clang-format on")
    return out.getvalue()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
