// Drives a kinematic (L0) car for a few seconds: accelerate, then steer left,
// and print the state every half second.
#include <cstdio>

#include "vorne/vehicle_model.hpp"
#include "vorne/version.hpp"

int main() {
  const vorne::VehicleParams params;
  auto model =
      vorne::VehicleModel::create(vorne::Tier::L0_Kinematic, params, vorne::Integrator::kRK4);

  const double dt = 0.001;
  const int steps = 4000;
  vorne::VehicleState s;
  vorne::StepDiagnostics d;

  std::printf("vorne %s, tier %s, integrator %s, dt %g s\n", vorne::kVersion,
              vorne::to_string(model->tier()), vorne::to_string(model->integrator()), dt);
  std::printf("%6s %9s %9s %9s %8s %9s %8s %8s\n", "t [s]", "x [m]", "y [m]", "yaw [rad]",
              "v [m/s]", "r [rad/s]", "ay", "steer");
  for (int k = 1; k <= steps; ++k) {
    // Counting from 1 makes t the time at the end of the step, which is what the printed row
    // shows; multiplying avoids the rounding drift of a running sum.
    const double t = k * dt;
    vorne::DriveInput u;
    // Both commands switch in the same step: k = 1499 still accelerates, while k = 1500 gives t =
    // 1.5 and already steers.
    u.accel_cmd = t < 1.5 ? 3.0 : 0.0;
    u.steer_cmd = t < 1.5 ? 0.0 : 0.25;
    model->step(s, u, dt, &d);
    // 500 steps of 0.001 s are half a second, so 4000 steps print eight rows.
    if (k % 500 == 0) {
      std::printf("%6.2f %9.4f %9.4f %9.4f %8.4f %9.4f %8.4f %8.4f\n", t, s.pos.x, s.pos.y, s.yaw,
                  s.speed(), s.yaw_rate(), d.ay, s.steer);
    }
  }
  return 0;
}
