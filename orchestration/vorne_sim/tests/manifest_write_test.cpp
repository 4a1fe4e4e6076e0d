// RunManifest::write against the failures a file system produces: each is
// reported through the result, none throws, and true always means the whole
// text is in the file. Identity and file-size limits are set in child
// processes, so they end with them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "vorne/sim/manifest.hpp"
#include "vorne/sim/manoeuvres.hpp"

namespace {

using vorne::sim::AgentManifest;
using vorne::sim::RunManifest;

RunManifest sample() {
  vorne::sim::Simulation sim = vorne::sim::make_conformance_run(vorne::sim::ConformanceSpec{});
  sim.run(10);
  return sim.manifest();
}

// A large manifest: its text is longer than any stream buffer.
RunManifest large() {
  RunManifest m = sample();
  for (int a = 0; a < 3000; ++a) {
    m.agents.push_back(AgentManifest{"agent " + std::to_string(a), "L1_Bicycle", "0123456789abcdef",
                                     static_cast<std::uint64_t>(a)});
  }
  return m;
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/vorne_write_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    if (!path_.empty())
      std::system(("chmod -R u+w '" + path_ + "' && rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs fn in a child process and returns its result (0 or 1), or -1 if the
// child did not exit normally.
int in_child(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// write() in a child: 1 if it returned true, 0 if false, 2 if it threw.
int write_in_child(const RunManifest& m, const std::string& path,
                   const std::function<void()>& setup) {
  return in_child([&]() {
    setup();
    try {
      return m.write(path) ? 1 : 0;
    } catch (...) {
      return 2;
    }
  });
}

TEST(ManifestWrite, MissingDirectoryFullDeviceAndDirectoryPathReturnFalse) {
  const RunManifest m = sample();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_FALSE(m.write(dir.path() + "/missing/manifest.json"));
  EXPECT_FALSE(exists(dir.path() + "/missing"));
  EXPECT_FALSE(m.write(dir.path()));  // a directory, not a file
  // A full device accepts the open and fails when the text is flushed.
  if (exists("/dev/full")) {
    EXPECT_FALSE(m.write("/dev/full"));
    EXPECT_FALSE(large().write("/dev/full"));
  }
}

// The file system would take such a path only up to the NUL and write a
// different file, reporting success for a file that was never written.
TEST(ManifestWrite, PathWithAnEmbeddedNulIsRefused) {
  const RunManifest m = sample();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string prefix = dir.path() + "/manifest.json";
  EXPECT_FALSE(m.write(prefix + std::string(1, '\0') + ".tmp"));
  EXPECT_FALSE(m.write(std::string(1, '\0')));
  EXPECT_FALSE(exists(prefix));
  EXPECT_TRUE(m.write(prefix));
}

TEST(ManifestWrite, ReadOnlyLocationsReturnFalseAndLeaveFilesAlone) {
  const RunManifest m = sample();
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string locked_dir = dir.path() + "/locked";
  const std::string locked_file = dir.path() + "/locked.json";
  ASSERT_EQ(::mkdir(locked_dir.c_str(), 0755), 0);
  { std::ofstream(locked_file) << "previous content\n"; }
  ASSERT_EQ(::chmod(locked_dir.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(locked_file.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

  // Permissions bind only an unprivileged user: drop to one if running as root.
  constexpr int kCannotDrop = 3;
  auto unprivileged = []() {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(kCannotDrop);
  };
  const int in_locked_dir = write_in_child(m, locked_dir + "/manifest.json", unprivileged);
  if (in_locked_dir == kCannotDrop) GTEST_SKIP() << "running as root without the right to drop it";
  EXPECT_EQ(in_locked_dir, 0);
  EXPECT_FALSE(exists(locked_dir + "/manifest.json"));
  EXPECT_EQ(write_in_child(m, locked_file, unprivileged), 0);
  EXPECT_EQ(slurp(locked_file), "previous content\n");  // not truncated
}

TEST(ManifestWrite, HalfWrittenFileIsNeverReportedAsWritten) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const RunManifest& m : {sample(), large()}) {
    const std::string text = m.to_json();
    const long size = static_cast<long>(text.size());
    // A file-size limit stands in for a device that fills up part way: the
    // write stops after `limit` bytes.
    for (long limit : {0L, 1L, 100L, size / 2, size - 1, size, size + 1}) {
      const std::string path = dir.path() + "/limited.json";
      std::remove(path.c_str());
      const int result = write_in_child(m, path, [limit]() {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(3);
      });
      const std::string written = slurp(path);
      if (limit >= size) {
        EXPECT_EQ(result, 1) << "limit " << limit;
        EXPECT_EQ(written, text);
      } else {
        EXPECT_EQ(result, 0) << "limit " << limit << " of " << size;
        EXPECT_EQ(static_cast<long>(written.size()), limit);  // it was cut short
      }
    }
  }
}

}  // namespace
