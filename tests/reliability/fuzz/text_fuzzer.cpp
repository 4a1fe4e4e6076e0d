// Texts from fuzzer bytes into the trajectory hash and through the manifest's
// JSON, read back by an independent strict reader.
//
// Checks: both text forms of TrajectoryHash::update agree with a plain FNV-1a
// over the bytes before the first NUL, and hex() spells value(); every
// manifest whose numbers are finite renders as JSON that the reader accepts,
// with the fixed keys in their fixed order and every text, number and flag
// reading back exactly. Texts that are not UTF-8 pass into the JSON byte for
// byte (the reader takes bytes from 0x80 up as they stand); the document is
// valid UTF-8 exactly when every text in it is, so the escaping neither breaks
// nor repairs a multi-byte sequence.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "json_reader.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/manifest.hpp"

namespace {

using vorne::fuzz::Json;
using vorne::fuzz::JsonReader;
using vorne::sim::AgentManifest;
using vorne::sim::RunManifest;
using vorne::sim::TrajectoryHash;

std::uint64_t fnv1a_until_nul(const std::string& s) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (const char c : s) {
    if (c == '\0') break;
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  }
  return h;
}

void check_hash(const std::string& text) {
  TrajectoryHash by_string;
  by_string.update(text);
  TrajectoryHash by_pointer;
  by_pointer.update(text.c_str());
  VORNE_FUZZ_CHECK(by_string.value() == by_pointer.value());
  VORNE_FUZZ_CHECK(by_string.value() == fnv1a_until_nul(text));
  const std::string hex = by_string.hex();
  VORNE_FUZZ_CHECK(hex.size() == 16);
  for (const char c : hex) VORNE_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  VORNE_FUZZ_CHECK(std::strtoull(hex.c_str(), nullptr, 16) == by_string.value());
  VORNE_FUZZ_CHECK(vorne::sim::hash_text(text) == hex);
}

const Json& member(const Json& object, std::size_t index, const char* key) {
  VORNE_FUZZ_CHECK(object.kind == Json::Kind::kObject && index < object.members.size());
  VORNE_FUZZ_CHECK(object.members[index].first == key);
  return object.members[index].second;
}

void expect_text(const Json& object, std::size_t index, const char* key, const std::string& want) {
  const Json& v = member(object, index, key);
  VORNE_FUZZ_CHECK(v.kind == Json::Kind::kString && v.text == want);
}

void expect_unsigned(const Json& object, std::size_t index, const char* key, std::uint64_t want) {
  const Json& v = member(object, index, key);
  VORNE_FUZZ_CHECK(v.kind == Json::Kind::kNumber);
  VORNE_FUZZ_CHECK(v.text.find_first_not_of("0123456789") == std::string::npos);
  VORNE_FUZZ_CHECK(std::strtoull(v.text.c_str(), nullptr, 10) == want);
}

void expect_double(const Json& object, std::size_t index, const char* key, double want) {
  const Json& v = member(object, index, key);
  VORNE_FUZZ_CHECK(v.kind == Json::Kind::kNumber);
  const double got = std::strtod(v.text.c_str(), nullptr);
  // Seventeen significant digits read back to the same double.
  VORNE_FUZZ_CHECK(got == want);
}

void check_json(const RunManifest& m) {
  const std::string text = m.to_json();
  Json doc;
  VORNE_FUZZ_CHECK(JsonReader(text).read(doc));
  VORNE_FUZZ_CHECK(doc.kind == Json::Kind::kObject && doc.members.size() == 8);
  expect_text(doc, 0, "vorne_core_version", m.vorne_core_version);
  expect_text(doc, 1, "schema_version", m.schema_version);
  expect_text(doc, 2, "configuration_digest", m.configuration_digest());

  const Json& run = member(doc, 3, "run");
  VORNE_FUZZ_CHECK(run.members.size() == 6);
  expect_double(run, 0, "dt", m.dt);
  expect_unsigned(run, 1, "steps", m.steps);
  expect_double(run, 2, "duration", static_cast<double>(m.steps) * m.dt);
  expect_text(run, 3, "integrator", m.integrator);
  expect_unsigned(run, 4, "master_seed", m.master_seed);
  const Json& flag = member(run, 5, "ground_truth_enabled");
  VORNE_FUZZ_CHECK(flag.kind == Json::Kind::kBool && flag.boolean == m.ground_truth_enabled);

  const Json& agents = member(doc, 4, "agents");
  VORNE_FUZZ_CHECK(agents.kind == Json::Kind::kArray && agents.items.size() == m.agents.size());
  for (std::size_t a = 0; a < m.agents.size(); ++a) {
    const Json& agent = agents.items[a];
    VORNE_FUZZ_CHECK(agent.members.size() == 5);
    expect_text(agent, 0, "name", m.agents[a].name);
    expect_text(agent, 1, "tier", m.agents[a].tier);
    expect_text(agent, 2, "params_digest", m.agents[a].params_digest);
    expect_unsigned(agent, 3, "seed", m.agents[a].seed);
    expect_text(agent, 4, "trajectory_hash",
                a < m.agent_trajectory_hashes.size() ? m.agent_trajectory_hashes[a] : "");
  }

  const Json& build = member(doc, 5, "build");
  VORNE_FUZZ_CHECK(build.members.size() == 9);
  expect_text(build, 0, "compiler_id", m.compiler_id);
  expect_text(build, 1, "compiler_version", m.compiler_version);
  expect_text(build, 2, "cxx_flags", m.cxx_flags);
  expect_text(build, 3, "build_type", m.build_type);
  expect_text(build, 4, "system_name", m.system_name);
  expect_text(build, 5, "system_processor", m.system_processor);
  expect_text(build, 6, "git_sha", m.git_sha);
  expect_text(build, 7, "libc_id", m.libc_id);
  expect_text(build, 8, "libc_version", m.libc_version);

  const Json& determinism = member(doc, 6, "determinism");
  VORNE_FUZZ_CHECK(determinism.members.size() == 2);
  expect_text(doc, 7, "trajectory_hash", m.trajectory_hash);

  // Only line feeds, and the text ends with one.
  VORNE_FUZZ_CHECK(text.find('\r') == std::string::npos && !text.empty() && text.back() == '\n');

  bool texts_utf8 = vorne::fuzz::is_utf8(m.vorne_core_version) &&
                    vorne::fuzz::is_utf8(m.schema_version) && vorne::fuzz::is_utf8(m.integrator) &&
                    vorne::fuzz::is_utf8(m.trajectory_hash);
  for (const AgentManifest& a : m.agents) {
    texts_utf8 = texts_utf8 && vorne::fuzz::is_utf8(a.name) && vorne::fuzz::is_utf8(a.tier) &&
                 vorne::fuzz::is_utf8(a.params_digest);
  }
  // Only the hashes of listed agents appear in the document.
  for (std::size_t a = 0; a < m.agents.size() && a < m.agent_trajectory_hashes.size(); ++a) {
    texts_utf8 = texts_utf8 && vorne::fuzz::is_utf8(m.agent_trajectory_hashes[a]);
  }
  for (const std::string* s :
       {&m.compiler_id, &m.compiler_version, &m.cxx_flags, &m.build_type, &m.system_name,
        &m.system_processor, &m.git_sha, &m.libc_id, &m.libc_version}) {
    texts_utf8 = texts_utf8 && vorne::fuzz::is_utf8(*s);
  }
  VORNE_FUZZ_CHECK(vorne::fuzz::is_utf8(text) == texts_utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> texts;
  auto next_text = [&in, &texts]() -> std::string {
    std::string t = in.ConsumeRandomLengthString(256);
    texts.push_back(t);
    return t;
  };

  RunManifest m;
  if (in.ConsumeBool()) m.capture_build_info();
  m.schema_version = next_text();
  m.integrator = next_text();
  m.dt = in.ConsumeBool() ? 0.001 : vorne::fuzz::any_double(in);
  m.steps = in.ConsumeIntegral<std::uint64_t>();
  m.master_seed = in.ConsumeIntegral<std::uint64_t>();
  m.ground_truth_enabled = in.ConsumeBool();
  const int agents = in.ConsumeIntegralInRange<int>(0, 3);
  for (int a = 0; a < agents; ++a) {
    AgentManifest am;
    am.name = next_text();
    am.tier = in.ConsumeBool() ? std::string("L1_Bicycle") : next_text();
    am.params_digest = next_text();
    am.seed = in.ConsumeIntegral<std::uint64_t>();
    m.agents.push_back(am);
  }
  const int hashes = in.ConsumeIntegralInRange<int>(0, 4);
  for (int h = 0; h < hashes; ++h) m.agent_trajectory_hashes.push_back(next_text());
  m.trajectory_hash = next_text();
  if (in.ConsumeBool()) {
    for (std::string* s :
         {&m.compiler_id, &m.compiler_version, &m.cxx_flags, &m.build_type, &m.system_name,
          &m.system_processor, &m.git_sha, &m.libc_id, &m.libc_version}) {
      *s = next_text();
    }
  }
  // The rest of the input, whole, as one more text.
  const std::string rest = in.ConsumeRemainingBytesAsString();
  m.vorne_core_version = rest;
  texts.push_back(rest);

  for (const std::string& t : texts) check_hash(t);
  // A number that is not finite prints as "%.17g" gives it (nan, inf), which
  // JSON has no spelling for; such a hand-filled manifest is left unparsed.
  if (std::isfinite(m.dt) && std::isfinite(static_cast<double>(m.steps) * m.dt)) {
    check_json(m);
  } else {
    (void)m.to_json();
  }
  (void)m.configuration_digest();
  return 0;
}
