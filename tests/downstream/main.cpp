// Runs the conformance scenario of the kinematic tier through the installed or
// embedded libraries and prints its trajectory hash; exits 1 if it is not the
// reference value, which it can only be when the consumer compiled vorne's
// inline formulas with the flags the package carries.
#include <cstdio>
#include <cstring>

#include "vorne/sim/manoeuvres.hpp"
#include "vorne/version.hpp"

int main() {
  vorne::sim::ConformanceSpec spec;
  spec.tier = vorne::Tier::L0_Kinematic;
  vorne::sim::Simulation sim = vorne::sim::make_conformance_run(spec);
  sim.run(5000);
  const std::string hash = sim.trajectory_hash();
  std::printf("vorne %s L0 rk4 %s\n", vorne::kVersion, hash.c_str());
  return hash == "cf6aba9e280a24b9" ? 0 : 1;
}
