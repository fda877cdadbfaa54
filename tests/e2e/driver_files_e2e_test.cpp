// The agent leaves nothing of the database driver behind: the driver makes a shared-memory
// counters file for every process before main runs, and an agent ends with _exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "e2e/agent_process.h"
#include "peers/temp_dir.h"

namespace bp::e2e {
namespace {

TEST(AgentDriverFiles, NoSharedMemoryCountersFileOutlivesTheProcess) {
  testing::TempDir dir;
  // Without the variable that turns the counters off, as a production start has it; the
  // start-up failure ends the process through the fatal exit.
  AgentProcess agent({"-config-file=", "-host-id=0"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.File("")},
                     dir.File("agent"));
  const pid_t pid = agent.pid();
  ASSERT_EQ(agent.Wait(std::chrono::seconds(20)), 1) << agent.Err();
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(pid)));
  EXPECT_EQ(agent.Err().find("counters"), std::string::npos) << agent.Err();
}

}  // namespace
}  // namespace bp::e2e
