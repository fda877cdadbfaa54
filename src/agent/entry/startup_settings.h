#pragma once
// The process-wide settings the configuration start-up prepares for later stages (sampling,
// digests, comments, the gateway, the robust runner), and the small helpers it is made of.
// Every setting is written once on the start-up task before any reader exists; readers of the
// sample-text allow list take its read lock, everything else is read without a lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <re2/re2.h>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "agent/entry/options.h"
#include "core/error.h"
#include "core/ticker.h"
#include "runtime/process/robustly.h"

namespace bp::entry {

// The agent type put in place of "%t" in the credentials-file path.
inline constexpr const char* kAgentType = "docdb";

// Query IDs whose sample texts are kept while sample text is disabled.
class SampleTextAllowList {
 public:
  void Add(uint64_t id);
  bool Has(uint64_t id) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::set<uint64_t> ids_;  // guarded by mu_
};

// Settings of the digester (text length, stop words, tag lists, column stripping, protected
// literals); the expressions are compiled here so the start-up can refuse bad ones.
struct DigestSettings {
  int64_t max_length = 65000;
  std::vector<std::string> stopwords;
  std::vector<std::string> deny_tags;
  std::vector<std::string> allow_tags;
  std::shared_ptr<const RE2> strip_columns;  // all verbs; null: none
  std::shared_ptr<const RE2> strip_columns_insert;
  std::shared_ptr<const RE2> strip_columns_select;
  std::shared_ptr<const RE2> strip_columns_update;
  std::shared_ptr<const RE2> protect;  // literal-preserving expression; null: none
};

struct StartupSettings {
  process::RunOptions robust;
  SampleTextAllowList sample_text_allow;
  DigestSettings digest;
  std::set<std::string> deny_tag_names;
  std::set<std::string> allow_tag_names;
  bool comment_only = false;
  std::shared_ptr<const RE2> comment_expression;  // null: every comment counts
  std::string security_gateway;                   // empty: no gateway client
  std::shared_ptr<const RE2> whitelist_pattern;
  std::shared_ptr<const RE2> blacklist_pattern;
  std::shared_ptr<Ticker> ticker;  // the process-wide ticker, once made
  std::shared_ptr<Subscriber> tag_syncer_subscription;
};

StartupSettings& Settings();

// A text whose length is not 16 is read as decimal first (a non-zero result wins); otherwise,
// or when that fails or gives 0, as hexadecimal, whose result or error is returned.
Result<uint64_t> parseQueryID(const std::string& text);

// True when "__BP_SUPERVISOR" is set and not empty; the first call logs the result at DEBUG.
bool IsSupervisorChild();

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
// The compiled expression, or the compiler's message.
Result<std::shared_ptr<const RE2>> CompileExpression(const std::string& text);

}  // namespace bp::entry
