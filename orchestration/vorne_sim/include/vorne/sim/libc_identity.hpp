#pragma once

#include <string>

namespace vorne::sim {

// The C library a run executes against. Trajectories depend on its maths
// functions bit for bit, so runs that differ here were never entitled to agree.
struct LibcIdentity {
  std::string id;
  std::string version;
};

// Queried at run time, not at build time.
LibcIdentity libc_identity();

}  // namespace vorne::sim
