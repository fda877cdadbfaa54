#pragma once
// The agent's features: what the service shows about each capability (the database connection,
// query samples, explains, the current-operations survey, cloud metrics). Registered once on the
// start-up task, before any task that sets their states; the handles are then read-only values
// shared by every task (a Feature is safe to use from any thread).
#include <cstdint>
#include <memory>
#include <string>

#include "agent/entry/options.h"
#include "agent/entry/startup_settings.h"
#include "core/ticker.h"
#include "service/api/client.h"
#include "service/reports/features/features.h"

namespace bp::entry {

struct AgentFeatures {
  features::Feature db_connection;          // "DB Connection"
  features::Feature query_samples;          // "Query Samples"
  features::Feature explain_query_samples;  // "Explain Query Samples"
  features::Feature db_processlist;         // "DB Processlist"
  features::Feature cloudwatch_metrics;     // "CloudWatch Metrics"
};

// The process's handles; empty (every call ignored) until registered.
AgentFeatures& Features();

// Registers "DB Connection" and "Query Samples" with the sampling attributes and, when a ticker
// is given, starts the publisher on the subscription "FeatureSendLoop" under the restart runner.
void RegisterMetricAgentFeatures(const std::shared_ptr<Ticker>& ticker, const std::shared_ptr<api::Client>& client,
                                 const std::string& agent_name, const AgentOptions& o, const StartupSettings& st);

// RegisterMetricAgentFeatures, then the features of the explainer, the survey and the cloud metrics.
void RegisterAgentFeatures(const std::shared_ptr<Ticker>& ticker, const std::shared_ptr<api::Client>& client,
                           const std::string& agent_name, const AgentOptions& o, const StartupSettings& st);

}  // namespace bp::entry
