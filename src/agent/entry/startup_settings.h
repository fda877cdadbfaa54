#pragma once
// The process-wide settings the configuration start-up prepares for later stages (sampling,
// digests, comments, the gateway, the robust runner), and the small helpers it is made of.
// Every setting is written once on the start-up task before any reader exists; readers of the
// sample-text allow list take its read lock, everything else is read without a lock.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "agent/entry/options.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ticker.h"
#include "queries/digest/digest_options.h"
#include "queries/samples/filters.h"
#include "runtime/process/robustly.h"
#include "service/gateway/client.h"

namespace bp::entry {

// The agent type put in place of "%t" in the credentials-file path.
inline constexpr const char* kAgentType = "docdb";

// Query IDs whose sample texts are kept while sample text is disabled.
using SampleTextAllowList = samples::SampleTextAllowList;

struct StartupSettings {
  process::RunOptions robust;
  SampleTextAllowList sample_text_allow;
  // What the digester was given (it holds its own copy).
  digest::DigestOptions digest;
  std::set<std::string> deny_tag_names;
  std::set<std::string> allow_tag_names;
  bool comment_only = false;
  samples::CommentRule comments;  // off unless "query-comment-pattern" is set
  // The gateway's address and client, made only while sampling and sample text are both on;
  // empty and null otherwise.
  std::string security_gateway;
  std::shared_ptr<gateway::Client> gateway;
  samples::PatternFilter pattern_filter;  // lets every text through unless the patterns are set
  std::shared_ptr<Ticker> ticker;  // the process-wide ticker, once made
  std::shared_ptr<Subscriber> tag_syncer_subscription;
};

StartupSettings& Settings();

// A text whose length is not 16 is read as decimal first (a non-zero result wins); otherwise,
// or when that fails or gives 0, as hexadecimal, whose result or error is returned.
Result<uint64_t> parseQueryID(const std::string& text);

// True when "__BP_SUPERVISOR" is set and not empty; the first call logs the result at DEBUG.
bool IsSupervisorChild();

// The period of the two size tickers: 5 s, or the duration "__BP_SIZE_TICKER_PERIOD" holds when
// it is a whole number of seconds from 1 s to 5 s (tests shorten the sizes' rhythm with it). An
// environment seam rather than an option: the tickers exist before the options are parsed.
Duration SizeTickerPeriod(const std::function<const char*(const char*)>& getenv = [](const char* name) -> const char* {
  return std::getenv(name);
});

// Starts a task running fn under the restart-on-panic runner with the robust run options.
Task GoRobust(std::string name, std::function<void()> fn);

// Step helpers, each one rule of the start-up (exposed for tests).
// "max-sample-length" and "max-important-sample-length" into 1..63488, the second at least the first.
void ClampSampleLengths(AgentOptions& o);
// Splits at ", " and adds each ID; the first bad piece logs "Ignoring sample-text-whitelist due
// to error:" and stops the reading.
void ApplySampleTextWhitelist(const std::string& text, SampleTextAllowList& allow);
// Every "%h" by the host ID in decimal, then every "%t" by the agent type.
std::string ExpandCredentialsPath(const std::string& path, uint64_t host_id);

}  // namespace bp::entry
