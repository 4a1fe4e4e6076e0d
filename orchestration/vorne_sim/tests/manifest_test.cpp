/*
 * Pins the JSON text of a run manifest, the digests that identify a setup, and the result of
 * writing the text to disk. Hand-filled manifests check exact output, while manifests taken from a
 * Simulation check what is captured and when. The number tests cut lines out of the JSON with
 * number_lines() and compare them with c_locale_lines() over the values of awkward_numbers(). One
 * test changes the locale of the whole process, so it must set "C" again before anything else
 * formats or compares numbers.
 */
#include "vorne/sim/manifest.hpp"

#include <gtest/gtest.h>
#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorne/sim/libc_identity.hpp"
#include "vorne/sim/rng.hpp"
#include "vorne/sim/simulation.hpp"
#include "vorne/version.hpp"

namespace {

using vorne::Tier;
using vorne::sim::AgentManifest;
using vorne::sim::AgentSpec;
using vorne::sim::RunManifest;
using vorne::sim::Simulation;
using vorne::sim::SimulationConfig;

// A hand-filled manifest with every field set, for the exact layout.
RunManifest sample() {
  RunManifest m;
  m.vorne_core_version = "0.2.0";
  m.schema_version = "s1";
  // Chosen because 0.1 has no exact double: at 17 digits it prints as 0.10000000000000001, and 3
  // steps of it give 0.30000000000000004, so shorter or rounded output shows up.
  m.dt = 0.1;
  m.steps = 3;
  m.integrator = "rk4";
  // The largest 64-bit value. Printed as signed it would be -1, and by way of a double it would
  // end in 616 instead of 615.
  m.master_seed = 18446744073709551615ULL;
  m.agents = {AgentManifest{"a", "L0_Kinematic", "0123456789abcdef", 7},
              AgentManifest{"b", "L1_Bicycle", "fedcba9876543210", 8}};
  m.compiler_id = "GNU";
  m.compiler_version = "12.2.0";
  m.cxx_flags = "-O2 -ffp-contract=off";
  m.build_type = "Release";
  m.system_name = "Linux";
  m.system_processor = "x86_64";
  m.git_sha = "0000000000000000000000000000000000000001";
  m.libc_id = "glibc";
  m.libc_version = "2.36";
  m.agent_trajectory_hashes = {"1111111111111111"};  // one short: b's is missing
  m.trajectory_hash = "2222222222222222";
  return m;
}

TEST(Manifest, JsonLayoutIsFixed) {
  const RunManifest m = sample();
  // The digest is taken from the manifest itself, so this pins its place in the text, not its
  // value. Duration is not set in sample(); it is derived from dt and steps. Agent b has no
  // trajectory hash and must still get the key, with an empty string.
  const std::string expected =
      "{\n"
      "  \"vorne_core_version\": \"0.2.0\",\n"
      "  \"schema_version\": \"s1\",\n"
      "  \"configuration_digest\": \"" +
      m.configuration_digest() +
      "\",\n"
      "  \"run\": {\n"
      "    \"dt\": 0.10000000000000001,\n"
      "    \"steps\": 3,\n"
      "    \"duration\": 0.30000000000000004,\n"
      "    \"integrator\": \"rk4\",\n"
      "    \"master_seed\": 18446744073709551615,\n"
      "    \"ground_truth_enabled\": true\n"
      "  },\n"
      "  \"agents\": [\n"
      "    {\n"
      "      \"name\": \"a\",\n"
      "      \"tier\": \"L0_Kinematic\",\n"
      "      \"params_digest\": \"0123456789abcdef\",\n"
      "      \"seed\": 7,\n"
      "      \"trajectory_hash\": \"1111111111111111\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"b\",\n"
      "      \"tier\": \"L1_Bicycle\",\n"
      "      \"params_digest\": \"fedcba9876543210\",\n"
      "      \"seed\": 8,\n"
      "      \"trajectory_hash\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"build\": {\n"
      "    \"compiler_id\": \"GNU\",\n"
      "    \"compiler_version\": \"12.2.0\",\n"
      "    \"cxx_flags\": \"-O2 -ffp-contract=off\",\n"
      "    \"build_type\": \"Release\",\n"
      "    \"system_name\": \"Linux\",\n"
      "    \"system_processor\": \"x86_64\",\n"
      "    \"git_sha\": \"0000000000000000000000000000000000000001\",\n"
      "    \"libc_id\": \"glibc\",\n"
      "    \"libc_version\": \"2.36\"\n"
      "  },\n"
      "  \"determinism\": {\n"
      "    \"within_build\": \"bit-identical for the same binary on the same C library\",\n"
      "    \"across_platforms\": \"not guaranteed; conformance is to a stated tolerance\"\n"
      "  },\n"
      "  \"trajectory_hash\": \"2222222222222222\"\n"
      "}\n";
  EXPECT_EQ(m.to_json(), expected);
}

TEST(Manifest, NumbersUseSeventeenSignificantDigits) {
  RunManifest m;
  m.dt = 0.001;
  m.steps = 5000;
  const std::string json = m.to_json();
  // Seventeen digits do not mean padding: 0.001 rounds to 0.0010000000000000000 and the trailing
  // zeros are dropped. Likewise 0.001 * 5000 prints as 5, with no decimal point.
  EXPECT_NE(json.find("    \"dt\": 0.001,\n"), std::string::npos);
  EXPECT_NE(json.find("    \"duration\": 5,\n"), std::string::npos);
  EXPECT_NE(json.find("    \"steps\": 5000,\n"), std::string::npos);
}

// The run block's number lines of a manifest with this dt and one step.
std::string number_lines(double dt) {
  RunManifest m;
  m.dt = dt;
  // With one step the duration equals dt exactly, so one formatted text serves for both lines.
  m.steps = 1;
  const std::string json = m.to_json();
  // The slice relies on the key order dt, steps, duration, integrator; moving a key in the JSON
  // breaks it.
  const std::size_t begin = json.find("    \"dt\"");
  return json.substr(begin, json.find("    \"integrator\"") - begin);
}

// Builds the text number_lines() should return. snprintf follows the current locale, so call this
// only while the "C" locale is active, otherwise the expected text has a decimal comma as well.
std::string c_locale_lines(double dt) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", dt);
  return std::string("    \"dt\": ") + text + ",\n    \"steps\": 1,\n    \"duration\": " + text +
         ",\n";
}

std::vector<double> awkward_numbers() {
  // Plain, subnormal, extreme and awkward values, then random bit patterns.
  std::vector<double> values = {
      0.001, 5.0,  0.1,    1e-320,   4.9406564584124654e-324, 1.7976931348623157e308, 123456789.123,
      1e16,  1e17, 2.5e-5, 1.0 / 3.0};
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  vorne::sim::Rng rng(20260801);
  // The 11 listed values are topped up to 400, which leaves 389 random ones.
  while (values.size() < 400) {
    const std::uint64_t bits = rng.next_u64();
    double v = 0.0;
    // Copying the bytes reads the 64 bits as a double without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    // Negative values, zeros, infinities and NaNs are dropped and drawn again, which is why the
    // loop counts the values kept and not the draws.
    if (std::isfinite(v) && v > 0.0) values.push_back(v);
  }
  return values;
}

TEST(Manifest, NumbersAreTheCLocaleTextWhateverLocaleIsSet) {
  const std::vector<double> values = awkward_numbers();
  for (const double v : values) ASSERT_EQ(number_lines(v), c_locale_lines(v)) << v;

  // A decimal-comma locale, set for the process and then for one thread only.
  locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (comma == static_cast<locale_t>(nullptr)) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  // Results under this locale are only collected here. The comparison waits until "C" is back,
  // because c_locale_lines() would print commas too.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%g", 0.5);
  // Copied out because the thread below writes into the same probe buffer.
  const std::string process_probe = probe;
  std::vector<std::string> under_process_locale;
  for (const double v : values) under_process_locale.push_back(number_lines(v));
  // Restored before the thread starts, so a comma seen there can come only from the thread's own
  // locale.
  std::setlocale(LC_ALL, "C");

  std::string thread_probe;
  std::vector<std::string> under_thread_locale;
  std::thread other([&] {
    // uselocale changes the calling thread alone, a case that code looking only at the process
    // locale would miss.
    uselocale(comma);
    std::snprintf(probe, sizeof probe, "%g", 0.5);
    thread_probe = probe;
    for (const double v : values) under_thread_locale.push_back(number_lines(v));
    // The thread must let go of the locale before freelocale, since freeing one still in use is
    // undefined.
    uselocale(LC_GLOBAL_LOCALE);
  });
  // The join also orders the thread's writes to the vector and the probe text before the reads
  // below.
  other.join();
  freelocale(comma);

  EXPECT_EQ(process_probe, "0,5");  // the locale really has a decimal comma
  EXPECT_EQ(thread_probe, "0,5");
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(under_process_locale[i], c_locale_lines(values[i])) << values[i];
    EXPECT_EQ(under_thread_locale[i], c_locale_lines(values[i])) << values[i];
  }
}

TEST(Manifest, EmptyAgentListAndClosingCommas) {
  Simulation empty(SimulationConfig{});
  const RunManifest m0 = empty.manifest();
  EXPECT_TRUE(m0.agents.empty());
  // A run without agents still has a full 16-digit hash, not an empty string.
  EXPECT_EQ(m0.trajectory_hash, "cbf29ce484222325");
  EXPECT_NE(m0.to_json().find("  \"agents\": [\n  ],\n"), std::string::npos);

  Simulation three(SimulationConfig{});
  for (int i = 0; i < 3; ++i) {
    AgentSpec spec;
    spec.tier = Tier::L0_Kinematic;
    three.add_agent(spec);
  }
  const std::string json = three.manifest().to_json();
  // Of three agents the first two close with a comma and the last without. The pattern's
  // four-space indent keeps the closing lines of the outer blocks, indented by two, out of the
  // count. Moving pos past each match stops find from returning the same one forever.
  std::size_t closes_with_comma = 0, pos = 0;
  while ((pos = json.find("\n    },\n", pos)) != std::string::npos) ++closes_with_comma, ++pos;
  EXPECT_EQ(closes_with_comma, 2u);
  EXPECT_NE(json.find("\n    }\n  ],\n"), std::string::npos);
}

TEST(Manifest, TextsAreEscaped) {
  RunManifest m;
  m.agents = {AgentManifest{std::string("q\"b\\t\tn\nr\r") + '\x01' + '\x1f' + "\xc3\xa9\x7f",
                            "L0_Kinematic", "", 0}};
  const std::string json = m.to_json();
  EXPECT_NE(json.find("\"name\": \"q\\\"b\\\\t\\tn\\nr\\r\\u0001\\u001f\xc3\xa9\x7f\",\n"),
            std::string::npos)
      << json;
}

TEST(Manifest, SimulationManifestIsASnapshot) {
  SimulationConfig config;
  config.schema_version = "2";
  config.master_seed = 5;
  config.integrator = vorne::Integrator::kSemiImplicitEuler;
  Simulation sim(config);
  AgentSpec spec;
  spec.name = "car0";
  spec.tier = Tier::L0_Kinematic;
  spec.policy = [](const vorne::VehicleState&, double, vorne::sim::Rng&) {
    return vorne::DriveInput{0.1, 1.0};
  };
  sim.add_agent(spec);
  sim.run(10);
  const RunManifest m = sim.manifest();
  EXPECT_EQ(m.vorne_core_version, vorne::kVersion);
  EXPECT_EQ(m.schema_version, "2");
  EXPECT_EQ(m.steps, 10u);
  EXPECT_EQ(m.integrator, "semi_implicit_euler");
  EXPECT_EQ(m.master_seed, 5u);
  ASSERT_EQ(m.agents.size(), 1u);
  EXPECT_EQ(m.agents[0].name, "car0");
  EXPECT_EQ(m.agents[0].tier, "L0_Kinematic");
  // The agent's seed is derived from the master seed and the agent's index, here 5 and 0.
  EXPECT_EQ(m.agents[0].seed, vorne::sim::derive_seed(5, 0));
  EXPECT_EQ(m.agents[0].params_digest.size(), 16u);
  EXPECT_EQ(m.agent_trajectory_hashes, std::vector<std::string>{sim.agent_trajectory_hash(0)});
  EXPECT_EQ(m.trajectory_hash, sim.trajectory_hash());
  EXPECT_TRUE(m.ground_truth_enabled);
  EXPECT_EQ(m.compiler_id, "GNU");
  // Contraction into fused multiply-adds rounds once instead of twice and can change the last bits
  // of a trajectory, so the recorded flags must show it is off.
  EXPECT_NE(m.cxx_flags.find("-ffp-contract=off"), std::string::npos);
  EXPECT_FALSE(m.build_type.empty());
  EXPECT_EQ(m.system_name, "Linux");
  EXPECT_FALSE(m.system_processor.empty());
  // Either a full 40-digit hash or a text that begins with "unknown"; rfind with position 0 tests
  // the prefix only.
  EXPECT_EQ(m.git_sha.size() == 40 || m.git_sha.rfind("unknown", 0) == 0, true) << m.git_sha;
  EXPECT_EQ(m.libc_id, vorne::sim::libc_identity().id);
  EXPECT_EQ(m.libc_version, vorne::sim::libc_identity().version);

  // Running on must leave the earlier manifest at 10 steps. The two digests agree because progress
  // is not part of the setup, while the trajectory hashes differ.
  sim.run(10);
  const RunManifest later = sim.manifest();
  EXPECT_EQ(m.steps, 10u);
  EXPECT_EQ(later.configuration_digest(), m.configuration_digest());
  EXPECT_NE(later.trajectory_hash, m.trajectory_hash);
}

TEST(Manifest, DigestsFollowTheSetup) {
  // Each call starts from fresh defaults and applies one edit, so a changed digest can be traced
  // to that edit alone.
  auto manifest_of = [](auto edit) {
    SimulationConfig config;
    AgentSpec spec;
    spec.tier = Tier::L0_Kinematic;
    edit(config, spec);
    Simulation sim(config);
    sim.add_agent(spec);
    return sim.manifest();
  };
  const RunManifest base = manifest_of([](SimulationConfig&, AgentSpec&) {});
  const std::string digest = base.configuration_digest();
  EXPECT_NE(manifest_of([](SimulationConfig& c, AgentSpec&) {
              c.master_seed = 1;
            }).configuration_digest(),
            digest);
  EXPECT_NE(manifest_of([](SimulationConfig& c, AgentSpec&) {
              c.schema_version = "x";
            }).configuration_digest(),
            digest);
  EXPECT_NE(
      manifest_of([](SimulationConfig&, AgentSpec& s) { s.name = "other"; }).configuration_digest(),
      digest);
  const RunManifest heavier =
      manifest_of([](SimulationConfig&, AgentSpec& s) { s.params.mass = 3.6; });
  // A parameter reaches the configuration digest through the agent's params_digest, so both must
  // change.
  EXPECT_NE(heavier.agents[0].params_digest, base.agents[0].params_digest);
  EXPECT_NE(heavier.configuration_digest(), digest);
  // Every parameter enters the digest, the last ones included.
  for (auto edit :
       {+[](vorne::VehicleParams& p) { p.v_eps = 0.6; },
        +[](vorne::VehicleParams& p) { p.provenance = vorne::Provenance::kMeasured; },
        +[](vorne::VehicleParams& p) { p.tyre_rear.curvature_e = 0.5; },
        +[](vorne::VehicleParams& p) { p.layout = vorne::DriveLayout::kAllWheelDrive; }}) {
    const RunManifest m = manifest_of([edit](SimulationConfig&, AgentSpec& s) { edit(s.params); });
    EXPECT_NE(m.agents[0].params_digest, base.agents[0].params_digest);
  }
  // The sign of a zero does not count.
  const RunManifest negative_zero =
      manifest_of([](SimulationConfig&, AgentSpec& s) { s.params.lsd_preload = -0.0; });
  // The two zeros compare equal but differ in their sign bit, so a digest over the raw bytes would
  // tell them apart.
  EXPECT_EQ(negative_zero.agents[0].params_digest, base.agents[0].params_digest);
  // Result fields are not part of the setup.
  RunManifest edited = base;
  edited.steps = 99;
  edited.trajectory_hash = "x";
  edited.agent_trajectory_hashes = {"y"};
  // Ground truth counts among the fields left out, so switching it off keeps the digest.
  edited.ground_truth_enabled = false;
  EXPECT_EQ(edited.configuration_digest(), digest);
}

TEST(Manifest, ConfigurationDigestFeedsTextsWithoutSeparators) {
  RunManifest a;
  a.compiler_id = "GN";
  a.compiler_version = "U12";
  RunManifest b;
  b.compiler_id = "GNU";
  b.compiler_version = "12";
  // Both pairs feed the same bytes, "GNU12". Adding a separator or a length between texts would
  // break this equality and change existing digests.
  EXPECT_EQ(a.configuration_digest(), b.configuration_digest());
}

// Only builds a name and creates nothing; a test that writes there removes the file itself.
std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/vorne_manifest_test_" + name;
}

TEST(Manifest, WriteReportsFailuresThroughItsResult) {
  const RunManifest m = sample();
  const std::string path = temp_path("ok.json");
  ASSERT_TRUE(m.write(path));
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), m.to_json());
  std::remove(path.c_str());

  // The parent directories do not exist, and write must report that rather than create them.
  EXPECT_FALSE(m.write(temp_path("missing-dir/none/manifest.json")));
  EXPECT_FALSE(m.write(""));
  EXPECT_FALSE(m.write("/proc/vorne-cannot-create-here.json"));
  // A full device fails only when the buffered text is flushed.
  if (std::ifstream("/dev/full").good()) {
    EXPECT_FALSE(m.write("/dev/full"));
  }
}

// Every manifest, whatever its texts, must parse as JSON.
TEST(Manifest, JsonParsesWithAStandardParser) {
  RunManifest m = sample();
  std::string nasty;
  // Covers every ASCII character except NUL, so quotes, the backslash and all other control
  // characters are included.
  for (int c = 1; c < 0x80; ++c) nasty += static_cast<char>(c);
  m.schema_version = nasty;
  m.agents[0].name = nasty + "\xc3\xa9";
  m.git_sha = "\"\\";
  const std::string path = temp_path("parse.json");
  ASSERT_TRUE(m.write(path));
  // Python's json module rejects raw control characters inside strings, so a missed escape makes
  // the load fail and the exit status nonzero. The two values checked afterwards show that the
  // content survived as well as the syntax.
  const std::string check =
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
      "sys.exit(0 if d['agents'][0]['name'].startswith('\\x01') and d['run']['steps'] == 3 else "
      "1)\" " +
      path;
  EXPECT_EQ(std::system(check.c_str()), 0) << m.to_json();
  std::remove(path.c_str());
}

}  // namespace
