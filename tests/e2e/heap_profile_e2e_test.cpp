// Heap self-profiles through the real binary: with gperftools' allocator preloaded the agent
// uploads heap profiles that gperftools' reader opens, keeps the profiler's lines off standard
// error and leaves no file behind; without it, profiling ends with a line that says what is
// needed, and the agent goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/sanitized.h"
#include "core/text/json.h"
#include "e2e/agent_fixture.h"
#include "e2e/run_binary.h"
#include "peers/aggregator_listener.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sanitizer's runtime must be the first library of the process, so these builds cannot
// preload another allocator.
using testing::kSanitized;

constexpr const char* kHeapPath = "/api/v2/hosts/42/agents/bp-docdb-metrics/profiles/heap";

std::vector<fs::path> Entries(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class HeapProfileE2E : public AgentFixture {
 protected:
  void SetUp() override {
    StartRecordingService(nlohmann::json::array({EmptyConfigRule()}));
    fs::create_directories(dir_.File("log"));
    fs::create_directories(dir_.File("tmp"));
  }
  std::unique_ptr<AgentProcess> Start(std::vector<std::string> extra, std::vector<std::string> env) {
    return std::make_unique<AgentProcess>(Args(std::move(extra)), Env(std::move(env)), dir_.File("agent"));
  }
};

TEST_F(HeapProfileE2E, WithTheAllocatorPreloadedUploadsProfilesThatGperftoolsReads) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot preload another allocator";
  auto agent = Start({"-enable-cloudwatch=false", "-profiling=heap/2s", "-binding=127.0.0.1:1"},
                     {"LD_PRELOAD=libtcmalloc.so.4", "TMPDIR=" + dir_.File("tmp")});
  nlohmann::json upload;
  ASSERT_TRUE(WaitForRequest(*agent, [&](const nlohmann::json& r) {
    if (r["method"] != "POST" || r["path"] != kHeapPath) return false;
    upload = r;
    return true;
  })) << agent->Err();
  EXPECT_TRUE(agent->WaitForErr("] will send heap profile every 2s")) << agent->Err();
  EXPECT_TRUE(agent->WaitForErr("] sent heap profile")) << agent->Err();

  // The body is the profile's bytes as a Base64 JSON string.
  nlohmann::json body = BodyOf(upload);
  ASSERT_TRUE(body.is_string()) << upload.dump().substr(0, 500);
  Result<std::string> profile = text::Base64Decode(body.get<std::string>());
  ASSERT_TRUE(profile.ok()) << profile.error().message();
  EXPECT_EQ(profile->rfind("heap profile: ", 0), 0u) << profile->substr(0, 200);
  const std::string file = dir_.Write("agent.heap", *profile);
  RunResult pprof = RunProgram({"/usr/bin/google-pprof", "--text", BP_AGENT_BINARY, file}, {"PATH=/usr/bin:/bin"}, 120000);
  ASSERT_EQ(pprof.status, 0) << "google-pprof (Debian package google-perftools) failed:\n" << pprof.err << pprof.out;
  EXPECT_NE(pprof.out.find("Total: "), std::string::npos) << pprof.out << pprof.err;

  // While it runs, the profiler's dumps would go into one private directory under TMPDIR.
  std::vector<fs::path> made = Entries(dir_.File("tmp"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].filename().string().rfind("bp-heap-profile-", 0), 0u) << made[0];
  EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_all) << made[0];

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  const std::string err = agent->Err();
  EXPECT_NE(err.find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << err;
  // Nothing is left behind, and none of the profiler's own lines reached standard error.
  EXPECT_TRUE(Entries(dir_.File("tmp")).empty()) << ::testing::PrintToString(Entries(dir_.File("tmp")));
  EXPECT_EQ(err.find("Starting tracking the heap"), std::string::npos) << err;
  EXPECT_EQ(err.find("Dumping heap profile"), std::string::npos) << err;
}

TEST_F(HeapProfileE2E, WithoutTheAllocatorProfilingEndsWithWhatIsNeededAndTheAgentGoesOn) {
  auto db = StartDatabase();
  testing::AggregatorListener aggr;
  auto agent = Start({"-credentials-file=" + dir_.File("creds.json"), "-binding=127.0.0.1:" + db->port_text(),
                      "-aggr-uri=" + aggr.address(), "-enable-cloudwatch=false", "-profiling=heap/1s"},
                     {"TMPDIR=" + dir_.File("tmp")});
  ASSERT_TRUE(agent->WaitForErr(
      "[INFO] pid[" + std::to_string(agent->pid()) +
      "] prof: heap profiles need the tcmalloc allocator: start the agent with LD_PRELOAD=libtcmalloc.so.4\n"))
      << agent->Err();

  // Status samples still reach the aggregator after the refusal.
  aggr.Clear();
  bool status = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!status && std::chrono::steady_clock::now() < until && !agent->Exited()) {
    for (const auto& r : aggr.Records()) {
      for (const auto& p : r.value("points", nlohmann::json::array())) {
        status = status || p["name"].get<std::string>().rfind("docdb.status.", 0) == 0;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(status) << agent->Err();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_EQ(agent->Err().find("will send heap profile"), std::string::npos) << agent->Err();
  for (const auto& r : Requests(dir_.File("requests.jsonl"))) EXPECT_NE(r["path"], kHeapPath);
  EXPECT_TRUE(Entries(dir_.File("tmp")).empty());
}

}  // namespace
}  // namespace bp::e2e
