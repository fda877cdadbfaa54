// The agent leaves nothing of the database driver behind: the driver makes a shared-memory
// counters file for every process before main runs, and an agent ends with _exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "e2e/agent_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {
namespace {

// The names in the shared-memory folder now.
std::set<std::string> SharedMemoryNames() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(AgentDriverFiles, NoSharedMemoryCountersFileOutlivesTheProcess) {
  testing::TempDir dir;
  // A file left by an earlier process (not an agent of this build) of the pid the agent gets
  // makes the driver refuse the name and warn, whatever the agent does: such a start proves
  // nothing, so it is made again, with another pid.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::set<std::string> before = SharedMemoryNames();
    // Without the variable that turns the counters off, as a production start has it; the
    // start-up failure ends the process through the fatal exit.
    AgentProcess agent({"-config-file=", "-host-id=0"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.File("")},
                       dir.File("agent"));
    const std::string name = "mongoc-" + std::to_string(agent.pid());
    ASSERT_EQ(agent.Wait(std::chrono::seconds(20)), 1) << agent.Err();
    if (before.count(name)) continue;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name));
    EXPECT_EQ(agent.Err().find("counters"), std::string::npos) << agent.Err();
    return;
  }
  FAIL() << "every start got the pid of a file left in /dev/shm by an earlier process";
}

}  // namespace
}  // namespace bp::e2e
