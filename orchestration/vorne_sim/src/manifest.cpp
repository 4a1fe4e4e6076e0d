#include "vorne/sim/manifest.hpp"

#include <charconv>
#include <fstream>

#include "build_info.hpp"
#include "vorne/sim/hash.hpp"
#include "vorne/sim/libc_identity.hpp"
#include "vorne/version.hpp"

namespace vorne::sim {
namespace {

// The five two-character escapes, and \u00XX for every other control byte so
// that any text, however odd, still yields parseable JSON.
std::string escape(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string quote(const std::string& s) { return "\"" + escape(s) + "\""; }

// The text "%.17g" gives in the C locale, whatever locale the process or the
// calling thread has set: std::to_chars never consults one, so no decimal
// comma can break the JSON and no other thread's setlocale can race with it.
std::string number(double v) {
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  return std::string(buf, r.ptr);
}

std::string number(std::uint64_t v) {
  char buf[32];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

void RunManifest::capture_build_info() {
  vorne_core_version = kVersion;
  compiler_id = internal::kBuildCompilerId;
  compiler_version = internal::kBuildCompilerVersion;
  cxx_flags = internal::kBuildCxxFlags;
  build_type = internal::kBuildType;
  system_name = internal::kBuildSystemName;
  system_processor = internal::kBuildSystemProcessor;
  git_sha = internal::kBuildGitSha;
  const LibcIdentity libc = libc_identity();
  libc_id = libc.id;
  libc_version = libc.version;
}

// Texts are fed without separators or lengths: only the byte sequence counts.
std::string RunManifest::configuration_digest() const {
  TrajectoryHash h;
  h.update(vorne_core_version);
  h.update(schema_version);
  h.update(dt);
  h.update(integrator);
  if (!maths.empty()) h.update(maths);
  h.update_u64(master_seed);
  for (const AgentManifest& a : agents) {
    h.update(a.name);
    h.update(a.tier);
    h.update(a.params_digest);
    h.update_u64(a.seed);
  }
  for (const std::string* s :
       {&compiler_id, &compiler_version, &cxx_flags, &build_type, &system_name, &system_processor,
        &git_sha, &libc_id, &libc_version}) {
    h.update(*s);
  }
  return h.hex();
}

std::string RunManifest::to_json() const {
  std::string j;
  auto line = [&j](int indent, const std::string& text) {
    j.append(static_cast<std::size_t>(indent), ' ');
    j += text;
    j += '\n';
  };
  line(0, "{");
  line(2, "\"vorne_core_version\": " + quote(vorne_core_version) + ",");
  line(2, "\"schema_version\": " + quote(schema_version) + ",");
  line(2, "\"configuration_digest\": " + quote(configuration_digest()) + ",");
  line(2, "\"run\": {");
  line(4, "\"dt\": " + number(dt) + ",");
  line(4, "\"steps\": " + number(steps) + ",");
  line(4, "\"duration\": " + number(static_cast<double>(steps) * dt) + ",");
  line(4, "\"integrator\": " + quote(integrator) + ",");
  if (!maths.empty()) line(4, "\"maths\": " + quote(maths) + ",");
  line(4, "\"master_seed\": " + number(master_seed) + ",");
  line(4, std::string("\"ground_truth_enabled\": ") + (ground_truth_enabled ? "true" : "false"));
  line(2, "},");
  line(2, "\"agents\": [");
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const AgentManifest& am = agents[a];
    const std::string hash = a < agent_trajectory_hashes.size() ? agent_trajectory_hashes[a] : "";
    line(4, "{");
    line(6, "\"name\": " + quote(am.name) + ",");
    line(6, "\"tier\": " + quote(am.tier) + ",");
    line(6, "\"params_digest\": " + quote(am.params_digest) + ",");
    line(6, "\"seed\": " + number(am.seed) + ",");
    line(6, "\"trajectory_hash\": " + quote(hash));
    line(4, a + 1 < agents.size() ? "}," : "}");
  }
  line(2, "],");
  line(2, "\"build\": {");
  line(4, "\"compiler_id\": " + quote(compiler_id) + ",");
  line(4, "\"compiler_version\": " + quote(compiler_version) + ",");
  line(4, "\"cxx_flags\": " + quote(cxx_flags) + ",");
  line(4, "\"build_type\": " + quote(build_type) + ",");
  line(4, "\"system_name\": " + quote(system_name) + ",");
  line(4, "\"system_processor\": " + quote(system_processor) + ",");
  line(4, "\"git_sha\": " + quote(git_sha) + ",");
  line(4, "\"libc_id\": " + quote(libc_id) + ",");
  line(4, "\"libc_version\": " + quote(libc_version));
  line(2, "},");
  line(2, "\"determinism\": {");
  line(4, "\"within_build\": \"bit-identical for the same binary on the same C library\",");
  line(4, "\"across_platforms\": \"not guaranteed; conformance is to a stated tolerance\"");
  line(2, "},");
  line(2, "\"trajectory_hash\": " + quote(trajectory_hash));
  line(0, "}");
  return j;
}

// The result is decided after the buffered text is flushed and the file
// closed: a full device only reports its failure then.
bool RunManifest::write(const std::string& path) const {
  // The operating system reads a path up to its first NUL, so a path with one
  // inside would name another file: it cannot be written as given.
  if (path.find('\0') != std::string::npos) return false;
  try {
    std::ofstream f(path, std::ios::out | std::ios::trunc);
    if (!f.is_open()) return false;
    const std::string text = to_json();
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    f.close();
    return !f.fail();
  } catch (...) {
    return false;
  }
}

}  // namespace vorne::sim
