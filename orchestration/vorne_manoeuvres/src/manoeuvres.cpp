/*
 * Turns a manoeuvre specification into a policy that gives a drive input for a state and a time,
 * and maps kinds and settings to and from text. A table ties each setting name to its member,
 * while a list per kind decides which names may be set; a setting has to appear in both before it
 * can be written. Policies work on copies of the settings, so later edits to the specification do
 * not reach a policy already made.
 */
#include "vorne/manoeuvres/manoeuvres.hpp"

#include <cmath>
#include <stdexcept>

#include "vorne/sim/manoeuvres.hpp"

namespace vorne::manoeuvres {
namespace {

constexpr double kPi = 3.141592653589793;

// The pointer to member lets one lookup by name serve both reading and writing, on whichever
// specification it is applied to.
struct Field {
  const char* name;
  double ManoeuvreSpec::*member;
};

// Every setting by name, in declaration order.
constexpr Field kFields[] = {
    {"target_speed", &ManoeuvreSpec::target_speed},
    {"speed_gain", &ManoeuvreSpec::speed_gain},
    {"steer", &ManoeuvreSpec::steer},
    {"t_start", &ManoeuvreSpec::t_start},
    {"radius", &ManoeuvreSpec::radius},
    {"ramp_rate", &ManoeuvreSpec::ramp_rate},
    {"yaw_gain", &ManoeuvreSpec::yaw_gain},
    {"amplitude", &ManoeuvreSpec::amplitude},
    {"frequency", &ManoeuvreSpec::frequency},
    {"cycles", &ManoeuvreSpec::cycles},
    {"t_brake", &ManoeuvreSpec::t_brake},
    {"decel", &ManoeuvreSpec::decel},
};

bool reads(Kind kind, const std::string& name) {
  for (const std::string& known : settings_of(kind)) {
    if (known == name) return true;
  }
  return false;
}

// The reference points into the static table, so it stays valid after the call.
const Field& field(const std::string& name) {
  for (const Field& f : kFields) {
    if (name == f.name) return f;
  }
  throw std::invalid_argument("vorne_manoeuvres: no setting named '" + name + "'");
}

// The settings text of an error: "a, b, c".
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

}  // namespace

std::string to_string(Kind kind) {
  switch (kind) {
    case Kind::kStepSteer:
      return "step_steer";
    case Kind::kConstantRadius:
      return "constant_radius";
    case Kind::kSineSteer:
      return "sine_steer";
    case Kind::kBrakeInTurn:
      return "brake_in_turn";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

// kind_from_string searches this list, so a kind left out could be neither parsed nor named in its
// error message.
std::vector<Kind> all_kinds() {
  return {Kind::kStepSteer, Kind::kConstantRadius, Kind::kSineSteer, Kind::kBrakeInTurn};
}

Kind kind_from_string(const std::string& name) {
  std::vector<std::string> names;
  for (Kind k : all_kinds()) {
    if (to_string(k) == name) return k;
    names.push_back(to_string(k));
  }
  throw std::invalid_argument("vorne_manoeuvres: unknown manoeuvre '" + name +
                              "'; known: " + joined(names));
}

// Every name here must also be in kFields; otherwise it would pass the check in set_setting and
// then fail in the lookup.
std::vector<std::string> settings_of(Kind kind) {
  switch (kind) {
    case Kind::kStepSteer:
      return {"target_speed", "speed_gain", "steer", "t_start"};
    case Kind::kConstantRadius:
      return {"target_speed", "speed_gain", "radius", "ramp_rate", "yaw_gain"};
    case Kind::kSineSteer:
      return {"target_speed", "speed_gain", "t_start", "amplitude", "frequency", "cycles"};
    case Kind::kBrakeInTurn:
      return {"target_speed", "speed_gain", "steer", "t_start", "t_brake", "decel"};
  }
  return {};
}

void set_setting(ManoeuvreSpec& spec, const std::string& name, double value) {
  // The check depends on spec.kind, so the kind must be chosen before its settings are written.
  if (!reads(spec.kind, name)) {
    throw std::invalid_argument("vorne_manoeuvres: " + to_string(spec.kind) + " has no setting '" +
                                name + "'; its settings: " + joined(settings_of(spec.kind)));
  }
  if (!std::isfinite(value)) {
    throw std::invalid_argument("vorne_manoeuvres: " + to_string(spec.kind) + " setting '" + name +
                                "' must be finite");
  }
  // The call and the member access bind tighter than .*, so this applies the pointer found in the
  // table to spec.
  spec.*field(name).member = value;
}

double get_setting(const ManoeuvreSpec& spec, const std::string& name) {
  // No check against the kind here: a setting the current kind ignores can still be read.
  return spec.*field(name).member;
}

sim::Policy make_policy(const ManoeuvreSpec& spec, const VehicleParams& params) {
  switch (spec.kind) {
    case Kind::kStepSteer: {
      // The conformance run's own policy, so a default step-steer run is that run.
      sim::StepSteerSpec s;
      s.target_speed = spec.target_speed;
      s.steer = spec.steer;
      s.t_step = spec.t_start;
      s.speed_gain = spec.speed_gain;
      return sim::step_steer(s);
    }
    case Kind::kConstantRadius: {
      // Kinematic steer for the radius, corrected by the yaw-rate error so the
      // car keeps to the circle as the tyres slip more with speed.
      const double feedforward = std::atan(params.wheelbase() / spec.radius);
      return [spec, feedforward](const VehicleState& s, double t, sim::Rng&) {
        DriveInput u;
        // A circle needs a yaw rate of v / r: 5 m/s on a 2 m radius gives 2.5 rad/s. A negative
        // radius flips this target and the feedforward together, which turns the car right.
        const double yaw_rate_target = s.vel_body.x / spec.radius;
        u.steer_cmd = feedforward + spec.yaw_gain * (yaw_rate_target - s.rates.z);
        // The ramp starts at t = 0: from 5 m/s at 0.5 m/s^2 the target is 7 m/s after 4 s.
        u.accel_cmd = sim::hold_speed(s, spec.target_speed + spec.ramp_rate * t, spec.speed_gain);
        return u;
      };
    }
    case Kind::kSineSteer: {
      // Length of the steering window: 1.5 cycles at 0.5 Hz last 3 s.
      const double end = spec.cycles / spec.frequency;
      return [spec, end](const VehicleState& s, double t, sim::Rng&) {
        DriveInput u;
        const double tau = t - spec.t_start;
        // The end is excluded, and outside the window the default steer command stands. After
        // whole cycles the sine is back at zero there, while a count such as 1.25 drops from the
        // peak in one step.
        if (tau >= 0.0 && tau < end) {
          u.steer_cmd = spec.amplitude * std::sin(2.0 * kPi * spec.frequency * tau);
        }
        u.accel_cmd = sim::hold_speed(s, spec.target_speed, spec.speed_gain);
        return u;
      };
    }
    case Kind::kBrakeInTurn:
      // Braking stops at a standstill rather than reversing the car.
      return [spec](const VehicleState& s, double t, sim::Rng&) {
        DriveInput u;
        // The steer is held through the braking phase, since only the acceleration command looks
        // at t_brake.
        u.steer_cmd = t >= spec.t_start ? spec.steer : 0.0;
        if (t < spec.t_brake) {
          u.accel_cmd = sim::hold_speed(s, spec.target_speed, spec.speed_gain);
        } else {
          u.accel_cmd = s.vel_body.x > 0.0 ? -spec.decel : 0.0;
        }
        return u;
      };
  }
  // Reached only when the kind holds none of the enumerators, as every case above returns.
  throw std::invalid_argument("vorne_manoeuvres: unknown manoeuvre kind");
}

}  // namespace vorne::manoeuvres
