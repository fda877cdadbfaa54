// The demo as a new user runs it (scripts/demo.py, what scripts/demo.sh starts after the build):
// it must show both halves of the agent, not only the server-status metrics, and end cleanly.
#include <gtest/gtest.h>
#include <re2/re2.h>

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

  int digests = 0, samples = 0, planned = 0, advised = 0;
  ASSERT_TRUE(RE2::PartialMatch(
      out, R"(== the query half: (\d+) digests, (\d+) samples \((\d+) with a plan, (\d+) with index advice\))", &digests,
      &samples, &planned, &advised))
      << out;
  EXPECT_GE(digests, 5);
  EXPECT_GE(samples, 5);
  EXPECT_GE(planned, 5);
  EXPECT_GE(advised, 1);
  EXPECT_TRUE(RE2::PartialMatch(out, R"(== peers ended; \S+ removed)")) << out;
#endif
}

}  // namespace
}  // namespace bp::e2e
