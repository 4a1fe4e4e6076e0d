// Prints the conformance trajectory hash of every tier and integrator pair,
// one line each: "<tier> <integrator> <hash>". Builds that differ in
// optimisation or instrumentation must print the same lines; a comment line
// first names the build, for the reader of a mismatch. Built a second time
// as vorne_portable_conformance_hashes, for the portable maths backend.
#include <cstdio>

#include "vorne/sim/manifest.hpp"
#include "vorne/sim/manoeuvres.hpp"
#if defined(VORNE_CONFORMANCE_PORTABLE)
#include "vorne/portable.hpp"
#endif

int main() {
  using vorne::Integrator;
  using vorne::Tier;
  bool first = true;
  for (Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      vorne::sim::ConformanceSpec spec;
      spec.tier = tier;
      spec.integrator = integrator;
#if defined(VORNE_CONFORMANCE_PORTABLE)
      spec.maths = &vorne::portable_maths();
#endif
      vorne::sim::Simulation sim = vorne::sim::make_conformance_run(spec);
      sim.run_for(spec.duration);
      if (first) {
        const vorne::sim::RunManifest m = sim.manifest();
        std::printf("# %s %s, %s: %s\n", m.compiler_id.c_str(), m.compiler_version.c_str(),
                    m.build_type.c_str(), m.cxx_flags.c_str());
        first = false;
      }
      std::printf("%s %s %s\n", vorne::to_string(tier), vorne::to_string(integrator),
                  sim.trajectory_hash().c_str());
    }
  }
  return 0;
}
