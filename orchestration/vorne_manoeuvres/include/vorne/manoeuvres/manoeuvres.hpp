#pragma once

#include <string>
#include <vector>

#include "vorne/params.hpp"
#include "vorne/sim/simulation.hpp"

namespace vorne::manoeuvres {

// The driving tests a sweep runs. Each is a native policy, so a run calls no
// Python per step; none draws from the agent's stream.
enum class Kind {
  kStepSteer,       // straight run-up, then one steer step held to the end
  kConstantRadius,  // a circle of fixed radius while the target speed ramps up
  kSineSteer,       // whole sine cycles of steer from t_start, straight otherwise
  kBrakeInTurn,     // step steer, then a fixed braking command from t_brake on
};

// The settings of every manoeuvre in one record; each kind reads the fields
// `settings_of(kind)` names and ignores the rest. Every manoeuvre holds the
// speed with the same proportional law as the conformance run.
struct ManoeuvreSpec {
  Kind kind = Kind::kStepSteer;
  double target_speed = 5.0;  // [m/s] speed held; the ramp's start for kConstantRadius
  double speed_gain = 4.0;    // [1/s] speed-hold gain
  double steer = 0.1;         // [rad] step size: kStepSteer, kBrakeInTurn
  double t_start = 1.0;       // [s] steer step or first sine cycle
  double radius = 2.0;        // [m] kConstantRadius; positive turns left
  double ramp_rate = 0.5;     // [m/s^2] kConstantRadius target speed rise
  double yaw_gain = 0.05;     // [s] kConstantRadius: steer per yaw-rate error
  double amplitude = 0.1;     // [rad] kSineSteer
  double frequency = 1.0;     // [Hz] kSineSteer
  double cycles = 1.0;        // kSineSteer: how many cycles, may be fractional
  double t_brake = 2.0;       // [s] kBrakeInTurn
  double decel = 3.0;         // [m/s^2] kBrakeInTurn braking command, positive
};

// Names as a sweep file spells them: "step_steer", "constant_radius",
// "sine_steer", "brake_in_turn".
std::string to_string(Kind kind);
// Throws std::invalid_argument naming the known kinds.
Kind kind_from_string(const std::string& name);
std::vector<Kind> all_kinds();
// The fields of ManoeuvreSpec the kind reads, in declaration order.
std::vector<std::string> settings_of(Kind kind);
// Sets one field by name; throws std::invalid_argument if the kind does not
// read it, or if the value is not finite.
void set_setting(ManoeuvreSpec& spec, const std::string& name, double value);
double get_setting(const ManoeuvreSpec& spec, const std::string& name);

// The native policy. `params` gives kConstantRadius its wheelbase.
sim::Policy make_policy(const ManoeuvreSpec& spec, const VehicleParams& params);

}  // namespace vorne::manoeuvres
