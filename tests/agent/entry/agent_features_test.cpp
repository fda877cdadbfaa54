/*
 * Registers the agent's five features under different options and checks the state, description
 * and attributes each one would publish. RegisterAgentFeatures is called again and again on the
 * same process-wide set reached through Features(), so each registration must fully replace what
 * the previous one left. The last check reads the default registry, after all those calls, to see
 * that no feature was lost or added twice.
 */
#include "agent/entry/agent_features.h"

#include <gtest/gtest.h>

namespace bp::entry {
namespace {

// What the service is shown for the sampling options, and that the other capabilities start
// Disabled exactly when their option turns them off.
TEST(AgentFeatures, StatesAndSamplingAttributesFollowTheOptions) {
  struct Case {
    const char* name;
    // Changes fresh default options just before registration, so a case states only what differs
    // from the defaults.
    std::function<void(AgentOptions&, StartupSettings&)> set;
    std::string samples_state;
    std::map<std::string, std::string> attributes;
  };
  // For "default" the strongest switch wins: disable_sampling gives "disabled" even with the two
  // others set, then disable_sampling_text gives "metadata" even with comment_only, and
  // comment_only alone gives "comments". "dyn" follows dyn_sample_text, and "sdv" is on once a
  // gateway is set. In the last case sampling is disabled but dynamic text is allowed, so the
  // state stays Initializing instead of Disabled.
  const std::vector<Case> cases{
      {"defaults", [](AgentOptions&, StartupSettings&) {}, "Initializing",
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"sampling off", [](AgentOptions& o, StartupSettings& st) { o.disable_sampling = true, o.disable_sampling_text = true, st.comment_only = true; },
       "Disabled", {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"text off", [](AgentOptions& o, StartupSettings& st) { o.disable_sampling_text = true, st.comment_only = true; },
       "Initializing", {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {"comments only, gateway", [](AgentOptions&, StartupSettings& st) { st.comment_only = true, st.security_gateway = "https://gw"; },
       "Initializing", {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "on"}}},
      {"dynamic text", [](AgentOptions& o, StartupSettings&) { o.disable_sampling = true, o.dyn_sample_text = true; },
       "Initializing", {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "off"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o;
    StartupSettings st;
    c.set(o, st);
    // Without a full reset here, the Disabled state of the "sampling off" case would carry over
    // into the next one.
    RegisterAgentFeatures(nullptr, nullptr, "bp-docdb-metrics", o, st);
    api::AgentFeature samples = Features().query_samples.Published();
    EXPECT_EQ(samples.Name, "Query Samples");
    EXPECT_EQ(samples.Description, "Query samples");
    EXPECT_EQ(samples.State, c.samples_state);
    EXPECT_EQ(samples.Attributes, c.attributes);
    // The connection feature has no option that turns it off, so it is the same in every case.
    EXPECT_EQ(Features().db_connection.Published().State, "Initializing");
  }

  // A dynamic-text override keeps a later "OK" at Initializing.
  {
    AgentOptions o;
    StartupSettings st;
    o.dyn_sample_text = true;
    RegisterAgentFeatures(nullptr, nullptr, "bp-docdb-metrics", o, st);
    Features().query_samples.SetState(features::kOk);
    EXPECT_EQ(Features().query_samples.Published().State, "Initializing");
  }

  for (bool off : {false, true}) {
    SCOPED_TRACE(off);
    AgentOptions o;
    StartupSettings st;
    if (off) {
      // These two options take text and Set returns an error for a value it refuses, so a false
      // result means it was accepted; the process list is a plain bool.
      ASSERT_FALSE(o.enable_explains.Set("false"));
      ASSERT_FALSE(o.enable_cloudwatch.Set("false"));
      o.enable_processlist = false;
    }
    RegisterAgentFeatures(nullptr, nullptr, "bp-docdb-metrics", o, st);
    const std::string want = off ? "Disabled" : "Initializing";
    EXPECT_EQ(Features().explain_query_samples.Published().State, want);
    EXPECT_EQ(Features().explain_query_samples.Published().Description, "Explain query samples");
    EXPECT_EQ(Features().db_processlist.Published().State, want);
    EXPECT_EQ(Features().db_processlist.Published().Description, "Processlist");
    EXPECT_EQ(Features().cloudwatch_metrics.Published().State, want);
    EXPECT_EQ(Features().cloudwatch_metrics.Published().Description, "CloudWatch");
  }
  // The registry the publisher sends holds exactly the five.
  std::vector<std::string> names;
  for (const api::AgentFeature& f : features::Default().List()) names.push_back(f.Name);
  // List returns the features sorted by name, so the expected names are in alphabetical order and
  // not in order of registration.
  EXPECT_EQ(names, (std::vector<std::string>{"CloudWatch Metrics", "DB Connection", "DB Processlist",
                                             "Explain Query Samples", "Query Samples"}));
}

}  // namespace
}  // namespace bp::entry
