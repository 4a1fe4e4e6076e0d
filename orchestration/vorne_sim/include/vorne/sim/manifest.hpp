#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorne::sim {

// One agent as the manifest records it.
struct AgentManifest {
  std::string name;           // the AgentSpec's name
  std::string tier;           // the tier's name, e.g. "L2_DoubleTrack"
  std::string params_digest;  // 16 hex digits over the agent's VehicleParams
  std::uint64_t seed = 0;     // the agent's stream seed, derived from the master seed
};

// What was simulated and what it was simulated with. Its hash is what two
// parties compare when they disagree about a result. A plain snapshot: the
// digest and the JSON are computed from the fields on every call.
struct RunManifest {
  std::string vorne_core_version;     // the core library's version text
  std::string schema_version;         // the SimulationConfig's schema_version
  double dt = 0.001;                  // fixed step [s]
  std::uint64_t steps = 0;            // completed steps
  std::string integrator;             // the integrator's name, e.g. "rk4"
  std::uint64_t master_seed = 0;      // the run's master seed
  std::vector<AgentManifest> agents;  // one per agent, in index order
  // The build: compiler, flags and build type fixed in the library when it
  // was compiled, and the system it was compiled for.
  std::string compiler_id;
  std::string compiler_version;
  std::string cxx_flags;
  std::string build_type;
  std::string system_name;
  std::string system_processor;
  std::string git_sha;  // the source revision the library was built from
  // The C library the run executed against, read at run time. The trajectory
  // hash tracks libm, so a run that differs here was never entitled to agree.
  std::string libc_id;
  // Version as the library reports it, e.g. "2.39". Empty on platforms that
  // offer no runtime version.
  std::string libc_version;
  std::vector<std::string> agent_trajectory_hashes;  // 16 hex digits each, per agent
  std::string trajectory_hash;  // the run's combined trajectory hash, 16 hex digits
  // Written into the JSON; nothing in the system changes it.
  bool ground_truth_enabled = true;

  // The maths backend's name when it is not the C maths library, else empty:
  // a libm run's manifest and digest stay what they were before backends.
  std::string maths;

  // The core version, the build texts fixed in the library, and the C library
  // the process runs against.
  void capture_build_info();
  // Digest of the setup, excluding the result.
  std::string configuration_digest() const;
  std::string to_json() const;
  // False if the file could not be written; never throws.
  bool write(const std::string& path) const;
};

}  // namespace vorne::sim
