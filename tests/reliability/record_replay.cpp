// Replays a run exported from a run record and prints what a verifier compares,
// so that builds without the Python module (unoptimised, instrumented) can
// check a record too. Reads the export from the file named by its argument:
//
//   vorne-replay-input 1
//   <dt> <integrator> <master_seed> <hash_stride>
//   <agents>
//   <tier> <params...> <initial state: 28 doubles>     (one line per agent)
//   <steps>
//   <steer_cmd> <accel_cmd> ...                        (step-major, agent by agent)
//
// Doubles are their 64-bit patterns in hexadecimal, enumerations and counts
// decimal; the parameters come in VehicleParams declaration order with the two
// tyres expanded in place. Prints a comment line naming the build, then
// "steps_digest <hex>" (FNV-1a over every agent's state hash after every step,
// step-major, each hash least significant byte first) and
// "trajectory_hash <hex>".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "vorne/fields.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/manifest.hpp"
#include "vorne/sim/simulation.hpp"

namespace {

using vorne::DriveInput;
using vorne::TyreCoefficients;
using vorne::VehicleParams;
using vorne::VehicleState;
using vorne::sim::TrajectoryHash;

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {}

  double real() {
    std::string word;
    in_ >> word;
    const std::uint64_t bits = std::stoull(word, nullptr, 16);
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::uint64_t count() {
    std::uint64_t v = 0;
    in_ >> v;
    return v;
  }
  bool good() const { return static_cast<bool>(in_); }

 private:
  std::istream& in_;
};

void read_field(Reader& r, double& value) { value = r.real(); }
void read_field(Reader& r, TyreCoefficients& t) {
#define VORNE_READ_TYRE_FIELD(name, kind, doc, words) t.name = r.real();
  VORNE_TYRE_COEFFICIENTS_FIELDS(VORNE_READ_TYRE_FIELD)
#undef VORNE_READ_TYRE_FIELD
}
template <class Enum, std::enable_if_t<std::is_enum_v<Enum>, int> = 0>
void read_field(Reader& r, Enum& value) {
  value = static_cast<Enum>(r.count());
}

// Every field in declaration order, as the package's export writes them.
VehicleParams read_params(Reader& r) {
  VehicleParams p;
#define VORNE_READ_FIELD(name, kind, doc, words) read_field(r, p.name);
  VORNE_VEHICLE_PARAMS_FIELDS(VORNE_READ_FIELD)
#undef VORNE_READ_FIELD
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s EXPORT\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  std::string magic;
  int version = 0;
  file >> magic >> version;
  if (magic != "vorne-replay-input" || version != 1) {
    std::fprintf(stderr, "%s: not a replay export of version 1\n", argv[1]);
    return 2;
  }
  Reader r(file);
  vorne::sim::SimulationConfig config;
  config.dt = r.real();
  config.integrator = static_cast<vorne::Integrator>(r.count());
  config.master_seed = r.count();
  config.hash_stride = r.count();
  const std::size_t agents = r.count();
  std::vector<DriveInput> row(agents);
  vorne::sim::Simulation sim(config);
  for (std::size_t i = 0; i < agents; ++i) {
    vorne::sim::AgentSpec spec;
    spec.name = "agent";
    spec.tier = static_cast<vorne::Tier>(r.count());
    spec.params = read_params(r);
    double state[sizeof(VehicleState) / sizeof(double)];
    for (double& v : state) v = r.real();
    std::memcpy(&spec.initial_state, state, sizeof state);  // the hash's own field order
    const DriveInput* slot = &row[i];
    spec.policy = [slot](const VehicleState&, double, vorne::sim::Rng&) { return *slot; };
    sim.add_agent(spec);
  }
  const std::uint64_t steps = r.count();
  if (!r.good()) {
    std::fprintf(stderr, "%s: the export ends early\n", argv[1]);
    return 2;
  }
  TrajectoryHash steps_digest;
  for (std::uint64_t k = 0; k < steps; ++k) {
    for (DriveInput& input : row) {
      input.steer_cmd = r.real();
      input.accel_cmd = r.real();
    }
    sim.advance();
    for (std::size_t i = 0; i < agents; ++i) {
      TrajectoryHash h;
      h.update(sim.state(i));
      steps_digest.update_u64(h.value());
    }
  }
  if (!r.good()) {
    std::fprintf(stderr, "%s: the export ends early\n", argv[1]);
    return 2;
  }
  const vorne::sim::RunManifest m = sim.manifest();
  std::printf("# %s %s, %s: %s\n", m.compiler_id.c_str(), m.compiler_version.c_str(),
              m.build_type.c_str(), m.cxx_flags.c_str());
  std::printf("steps_digest %s\n", steps_digest.hex().c_str());
  std::printf("trajectory_hash %s\n", sim.trajectory_hash().c_str());
  return 0;
}
