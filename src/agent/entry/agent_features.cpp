/*
 * Gives each agent feature its starting state from the settled options, then publishes the states
 * from a background loop. The full registration runs the metric one first, and both fill the
 * single object behind Features(). They read values that the configuration start-up works out, so
 * ConfigInit has to come before them.
 */
#include "agent/entry/agent_features.h"

namespace bp::entry {

using namespace features;

AgentFeatures& Features() {
  static AgentFeatures* f = new AgentFeatures();  // read by detached tasks up to the process exit
  return *f;
}

void RegisterMetricAgentFeatures(const std::shared_ptr<Ticker>& ticker, const std::shared_ptr<api::Client>& client,
                                 const std::string& agent_name, const AgentOptions& o, const StartupSettings& st) {
  AgentFeatures& f = Features();
  f.db_connection = Register("DB Connection", "DB Connection");
  f.db_connection.SetState(kInitializing);

  f.query_samples = Register("Query Samples", "Query samples");
  // The start-up has switched "dyn-sample-text" off by now; should it ever stay on, samples
  // keep showing "Initializing" rather than a misleading "OK" (or "Disabled").
  f.query_samples.SetState(o.disable_sampling && !o.dyn_sample_text ? kDisabled : kInitializing);
  if (o.dyn_sample_text) f.query_samples.OverrideOkState(kInitializing, kSeverityDefault, "");
  // The first match wins: with sampling and sample text both disabled the attribute is "disabled",
  // not "metadata".
  f.query_samples.SetAttribute("default", o.disable_sampling        ? "disabled"
                                          : o.disable_sampling_text ? "metadata"
                                          : st.comment_only         ? "comments"
                                                                    : "enabled");
  f.query_samples.SetAttribute("dyn", o.dyn_sample_text ? "allowed" : "forbidden");
  // The start-up copies the gateway address into st only while sampling and sample text are
  // enabled, so a configured gateway can still show "off".
  f.query_samples.SetAttribute("sdv", st.security_gateway.empty() ? "off" : "on");

  if (!ticker) return;
  std::shared_ptr<Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
  // The detached task outlives this call, so it captures copies and shared pointers, not the
  // reference parameters.
  GoRobust("FeatureSendLoop", [sub, client, agent_name, host = o.host_id] {
    Default().SendLoop(agent_name, host, PublishVia(client), sub->C());
    sub->Unsubscribe();
  }).detach();
}

void RegisterAgentFeatures(const std::shared_ptr<Ticker>& ticker, const std::shared_ptr<api::Client>& client,
                           const std::string& agent_name, const AgentOptions& o, const StartupSettings& st) {
  RegisterMetricAgentFeatures(ticker, client, agent_name, o, st);
  AgentFeatures& f = Features();
  f.explain_query_samples = Register("Explain Query Samples", "Explain query samples");
  // Only an explicit "false" disables this feature; the processlist below is a plain switch.
  f.explain_query_samples.SetState(o.enable_explains.Is("false") ? kDisabled : kInitializing);
  f.db_processlist = Register("DB Processlist", "Processlist");
  f.db_processlist.SetState(o.enable_processlist ? kInitializing : kDisabled);
  f.cloudwatch_metrics = Register("CloudWatch Metrics", "CloudWatch");
  f.cloudwatch_metrics.SetState(o.enable_cloudwatch.Is("false") ? kDisabled : kInitializing);
}

}  // namespace bp::entry
