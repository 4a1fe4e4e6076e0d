#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorne::sim {

struct AgentManifest {
  std::string name;
  std::string tier;
  std::string params_digest;
  std::uint64_t seed = 0;
};

// What was simulated and what it was simulated with. Its hash is what two
// parties compare when they disagree about a result. A plain snapshot: the
// digest and the JSON are computed from the fields on every call.
struct RunManifest {
  std::string vorne_core_version;
  std::string schema_version;
  double dt = 0.001;
  std::uint64_t steps = 0;
  std::string integrator;
  std::uint64_t master_seed = 0;
  std::vector<AgentManifest> agents;
  std::string compiler_id;
  std::string compiler_version;
  std::string cxx_flags;
  std::string build_type;
  std::string system_name;
  std::string system_processor;
  std::string git_sha;
  std::string libc_id;
  std::string libc_version;
  std::vector<std::string> agent_trajectory_hashes;
  std::string trajectory_hash;
  bool ground_truth_enabled = true;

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
