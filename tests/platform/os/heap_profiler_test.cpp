// The heap profiler, found in the process only when its allocator is preloaded: this test
// program runs without it, and runs itself again with it for the profiler's own case.
#include "platform/os/heap_profiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process_exit.h"
#include "core/sanitized.h"
#include "peers/temp_dir.h"

namespace bp::os {
namespace {

namespace fs = std::filesystem;

// A sanitizer's runtime must be the first library of the process, so these builds cannot
// preload another allocator.
using testing::kSanitized;

// The status the child's case ends its process with once every check passed.
constexpr int kChildPassed = 42;

std::vector<fs::path> Entries(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HeapProfilerTest, WithoutTheAllocatorNothingStarts) {
  if (HeapProfiler::Available()) GTEST_SKIP() << "this run has the allocator preloaded";
  HeapProfiler p;
  EXPECT_EQ(p.Start().message(), "the heap profiler is not in this process (its allocator, libtcmalloc, is not loaded)");
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.Take().error().message(), "no heap profile is running");
  p.Stop();
}

// Runs in the child of the next case only, with the allocator preloaded, TMPDIR set to a
// directory of the parent's and an in-use threshold of 1 MiB, so the profiler dumps files.
TEST(HeapProfilerTest, DISABLED_InAProcessWithTheAllocator) {
  ASSERT_TRUE(HeapProfiler::Available());
  const char* tmp_env = std::getenv("TMPDIR");
  ASSERT_NE(tmp_env, nullptr);
  const std::string tmp = tmp_env;

  int held = 0;
  HeapProfiler p([&](const std::function<void()>& start) {
    ++held;
    start();
  });
  ASSERT_FALSE(p.Start());
  EXPECT_EQ(held, 1) << "the start runs inside the caller's hook";
  EXPECT_EQ(p.Start().message(), "a heap profile is already running in this process");
  {
    HeapProfiler other;
    EXPECT_EQ(other.Start().message(), "a heap profile is already running in this process");
  }
  // The refused object stopped nothing; the one directory is private.
  ASSERT_TRUE(p.running());
  ASSERT_EQ(Entries(tmp), std::vector<fs::path>{fs::path(p.dir())});
  EXPECT_EQ(fs::path(p.dir()).filename().string().rfind("bp-heap-profile-", 0), 0u) << p.dir();
  EXPECT_EQ(fs::status(p.dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  // 3 MiB kept past the 1 MiB threshold: the profiler dumps into the directory.
  std::vector<std::unique_ptr<char[]>> kept;
  for (int i = 0; i < 3 * 1024; ++i) {
    kept.emplace_back(new char[1024]);
    kept.back()[0] = static_cast<char>(i);
  }
  EXPECT_GE(Entries(p.dir()).size(), 2u);
  Result<std::string> profile = p.Take();
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  long long objects = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(profile->c_str(), "heap profile: %lld: %lld [", &objects, &bytes), 2) << profile->substr(0, 200);
  EXPECT_GE(bytes, 3 * 1024 * 1024) << "what is kept is in the profile";
  EXPECT_NE(profile->find("\nMAPPED_LIBRARIES:\n"), std::string::npos) << "pprof needs the maps to name the stacks";
  // The take removed the dumps.
  EXPECT_TRUE(Entries(p.dir()).empty());

  const std::string dir = p.dir();
  p.Stop();
  EXPECT_FALSE(p.running());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(p.Take().error().message(), "no heap profile is running");
  kept.clear();

  // A new profile after the stop, left running with dumps in its directory: the exit removes
  // them and the directory.
  HeapProfiler last;
  ASSERT_FALSE(last.Start());
  for (int i = 0; i < 2 * 1024; ++i) {
    kept.emplace_back(new char[1024]);
    kept.back()[0] = static_cast<char>(i);
  }
  EXPECT_FALSE(Entries(last.dir()).empty());
  if (!::testing::Test::HasFailure()) ExitProcess(kChildPassed);
}

TEST(HeapProfilerTest, WithTheAllocatorPreloadedProfilesQuietlyAndLeavesNoFileBehind) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot preload another allocator";
  testing::TempDir dir;
  const std::string tmp = dir.File("tmp");
  fs::create_directories(tmp);
  std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=HeapProfilerTest.DISABLED_InAProcessWithTheAllocator",
                                "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "LD_PRELOAD=libtcmalloc.so.4", "TMPDIR=" + tmp,
                               "HEAP_PROFILE_INUSE_INTERVAL=1048576"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = dir.File("out"), err = dir.File("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child did not end\n" << ReadWhole(out) << ReadWhole(err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string child_err = ReadWhole(err);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildPassed) << ReadWhole(out) << child_err;
  // The start's line stayed off standard error. The threshold's dumps happen inside whichever
  // thread allocates, and their lines get through; they named files in the private directory.
  EXPECT_EQ(child_err.find("Starting tracking the heap"), std::string::npos) << child_err;
  EXPECT_NE(child_err.find("Dumping heap profile to " + tmp + "/bp-heap-profile-"), std::string::npos) << child_err;
  EXPECT_TRUE(Entries(tmp).empty()) << ::testing::PrintToString(Entries(tmp));
}

}  // namespace
}  // namespace bp::os
