// The CPU profiler: one profile at a time per process, kept in an anonymous memory file that
// is released when the profile is read, in a format gperftools' own reader opens.
#include "platform/os/cpu_profiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "peers/temp_dir.h"

namespace bp::os {
namespace {

namespace fs = std::filesystem;

// The targets of this process's open descriptors.
std::vector<std::string> OpenFiles() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

size_t CountMatching(const std::vector<std::string>& files, const std::string& prefix) {
  size_t n = 0;
  for (const auto& f : files) n += f.starts_with(prefix) ? 1 : 0;
  return n;
}

// Gives the profiler something to sample.
void BurnCpu(std::chrono::milliseconds d) {
  volatile double x = 0;
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) x = x + 1.0;
}

std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST(CpuProfilerTest, ProfileLivesInAMemoryFileReleasedWhenRead) {
  const std::string kMemfd = "/memfd:bp-cpu-profile";
  ASSERT_EQ(CountMatching(OpenFiles(), kMemfd), 0u);
  CpuProfiler p;
  ASSERT_FALSE(p.Start());
  // Only memory files back the running profile: nothing with a name on any file system.
  EXPECT_GE(CountMatching(OpenFiles(), kMemfd), 1u);
  BurnCpu(std::chrono::milliseconds(50));
  Result<std::string> bytes = p.Stop();
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(CountMatching(OpenFiles(), kMemfd), 0u) << "the profile's file was not released";
  // gperftools' CPU format starts with the header words 0, 3 (header size), 0 (version).
  ASSERT_GE(bytes->size(), 5 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(bytes->data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
}

TEST(CpuProfilerTest, OneProfileAtATimeAndRestartable) {
  CpuProfiler first;
  EXPECT_EQ(first.Stop().error().message(), "no CPU profile is running");
  ASSERT_FALSE(first.Start());
  EXPECT_EQ(first.Start().message(), "a CPU profile is already running in this process");
  {
    CpuProfiler second;
    EXPECT_EQ(second.Start().message(), "a CPU profile is already running in this process");
  }
  // The failed second object did not stop the first one's profile.
  ASSERT_TRUE(first.running());
  ASSERT_TRUE(first.Stop().ok());
  // Started again after a stop, also through another object, and stopped by its destructor.
  {
    CpuProfiler again;
    ASSERT_FALSE(again.Start());
  }
  ASSERT_FALSE(first.Start());
  ASSERT_TRUE(first.Stop().ok());
}

// gperftools writes a line of its own to standard error at every stop: it goes nowhere, the
// stop runs inside the caller's hook (also the destructor's), and descriptor 2 is the same file
// again afterwards.
TEST(CpuProfilerTest, StopsKeepGperftoolsLineOffStandardErrorInsideTheHook) {
  testing::TempDir dir;
  const std::string file = dir.File("stderr");
  const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(capture, STDERR_FILENO), STDERR_FILENO);
  int held = 0;
  {
    CpuProfiler p([&](const std::function<void()>& stop) {
      ++held;
      stop();
    });
    EXPECT_FALSE(p.Start());
    BurnCpu(std::chrono::milliseconds(20));
    EXPECT_TRUE(p.Stop().ok());
    EXPECT_FALSE(p.Start());  // stopped by the destructor
  }
  const char kAfter[] = "after the stops\n";
  EXPECT_EQ(::write(STDERR_FILENO, kAfter, sizeof kAfter - 1), static_cast<ssize_t>(sizeof kAfter - 1));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(capture);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(held, 2);
  EXPECT_EQ(text.str(), kAfter);
}

TEST(CpuProfilerTest, GperftoolsReaderOpensTheProfile) {
  int status = 0;
  RunCommand("command -v google-pprof >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "google-pprof (Debian package google-perftools) is not installed";

  CpuProfiler p;
  ASSERT_FALSE(p.Start());
  BurnCpu(std::chrono::milliseconds(200));
  Result<std::string> bytes = p.Stop();
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();

  testing::TempDir dir;
  std::string file = dir.File("cpu.prof");
  std::ofstream(file, std::ios::binary) << *bytes;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string text = RunCommand("google-pprof --text '" + self + "' '" + file + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  // A damaged profile is read as empty (no total line) with status 0 as well.
  EXPECT_NE(text.find("Total: "), std::string::npos) << text;
}

}  // namespace
}  // namespace bp::os
