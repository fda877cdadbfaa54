// The demo as a new user runs it (scripts/demo.py, what scripts/demo.sh starts after the build):
// it must show both halves of the agent, not only the server-status metrics, and end cleanly.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/run_binary.h"

namespace bp::e2e {
namespace {

TEST(DemoE2E, ShowsTheSurveyDigestsAndExplainedSamplesWithIndexAdviceAndEndsCleanly) {
#ifndef BP_GOB_WRITER
  GTEST_SKIP() << "the Go gob peer is not built (no Go toolchain)";
#else
  const std::string peers = BP_PEERS_DIR;
  RunResult r = RunProgram({"/usr/bin/python3", peers + "/../../scripts/demo.py", "--agent", BP_AGENT_BINARY,
                            "--gob-writer", BP_GOB_WRITER, "--peers", peers, "--seconds", "10"},
                           {"PATH=/usr/bin:/bin"}, 120000);
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out << r.err;
  EXPECT_NE(out.find("exiting on terminated [event:sent] [extra:clean]"), std::string::npos) << out;
  EXPECT_NE(out.find("-- the query half: "), std::string::npos) << out;
  EXPECT_NE(out.find("   survey at the aggregator ("), std::string::npos) << out;
  // A scan gets index advice, a lookup on an indexed field does not.
  EXPECT_NE(out.find("COLLSCAN; suggested index: db.orders.createIndex({status:1})"), std::string::npos) << out;
  EXPECT_NE(out.find("FETCH > IXSCAN email_1"), std::string::npos) << out;

  std::smatch m;
  const std::regex summary(R"(== the query half: (\d+) digests, (\d+) samples \((\d+) with a plan, (\d+) with index advice\))");
  ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
  EXPECT_GE(std::stoi(m[1]), 5) << m[0];
  EXPECT_GE(std::stoi(m[2]), 5) << m[0];
  EXPECT_GE(std::stoi(m[3]), 5) << m[0];
  EXPECT_GE(std::stoi(m[4]), 1) << m[0];
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(== peers ended; \S+ removed)"))) << out;
#endif
}

}  // namespace
}  // namespace bp::e2e
