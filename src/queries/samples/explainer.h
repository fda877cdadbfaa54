#pragma once
// The sample handler and its explainer. The handler ("handleSamples") takes every query sample
// from the sample queue, offers the ones that can be explained to the explainer (a queue of 5,
// never waiting) and passes all others on to the explained queue. The explainer waits for the
// one enable value, then runs "explain" for each sample's find or aggregate on the sample's
// database, writes the plan record into the sample and passes it on. A query ID that can never
// be explained is blacklisted for the life of the process; a database that refuses explain for
// lack of rights is not asked again for an hour.
//
// Threading: Handle runs on its own task and starts the explainer task; the two share only the
// blacklist (under its lock) and the explainer queue. A sample belongs to whichever task holds
// it. The database runner is shared with other tasks and is thread-safe.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/mongo/connector.h"
#include "core/chan.h"
#include "core/error.h"
#include "core/sample.h"
#include "queries/link/sample_intake.h"
#include "queries/samples/plan_summary.h"
#include "queries/sketch/probabilistic_sets.h"
#include "service/reports/features/features.h"
#include "service/api/records.h"

namespace bp::samples {

// The database runner to use for the next explain: the process-wide DefaultConnector, which a
// re-dial may replace. Null while there is none (the explain then fails and is logged).
using RunnerSource = std::function<std::shared_ptr<mongo::CommandRunner>()>;
RunnerSource DefaultRunner();

// The query IDs never to explain, shared by the handler and the explainer; every call takes
// the one lock.
class QueryBlacklist {
 public:
  explicit QueryBlacklist(std::unique_ptr<sketch::SetSketch> set) : set_(std::move(set)) {}
  int Lookup(uint64_t id) const;
  int Update(uint64_t id);

 private:
  mutable std::mutex mu_;
  std::unique_ptr<sketch::SetSketch> set_;  // guarded by mu_
};

struct ExplainOptions {
  int64_t max_sample_slots = 7500;  // "max-sample-slots", checked at start-up
  uint64_t host_id = 0;             // the Host of the no-index metric samples
  // True when the text is withheld from the service ("disable-sampling-text" while the
  // sampling switch is off, or a "query-comment-pattern"); read for every sample.
  std::function<bool()> text_withheld;
  RunnerSource runner = DefaultRunner();
  // Closed once the agent's stop has begun: from then on the samples still queued pass on
  // unexplained, so the handler's drain costs at most the explain in progress. Null: never.
  const Done* stopping = nullptr;
};

// The handler task body: runs until `samples` is closed and the explainer has ended, then
// returns (the caller closes `explained`). `enable` carries the one value that lets the
// explainer start (false or a close: it never explains). `metric_samples` receives the
// no-index metrics; `events` is handed over for the explainer and not written.
void Handle(Chan<bool>& enable, link::SampleQueue& samples, link::SampleQueue& explained,
            Chan<Sample>& metric_samples, Chan<api::Event>& events, const features::Feature& feature,
            const ExplainOptions& options);

// --- Parts exposed for tests ---

// Whether a sample may be offered to the explainer: a database name without quote, backslash,
// '.', ';' or blank characters, not truncated, no sample error, a text, and the gate agrees.
class SampleGate {
 public:
  SampleGate(std::unique_ptr<sketch::SetSketch> seen, QueryBlacklist& blacklist)
      : seen_(std::move(seen)), blacklist_(blacklist) {}
  bool Candidate(const api::QuerySample& s);
  // The per-query gate: ID 0, a blacklisted ID, and the first sample of an ID whose text
  // contains "explain" (which blacklists it) say no.
  bool explainGate(std::string_view text, uint64_t query_id);

 private:
  std::unique_ptr<sketch::SetSketch> seen_;  // the handler's own
  QueryBlacklist& blacklist_;
};

struct ExplainInput {
  uint64_t query_id = 0;
  std::string_view text;
  std::string_view command_bson;  // the capture agent's BSON bytes of the command
  std::string db;
  bool find = false;
  std::string collection;
  bool text_withheld = false;
  // Why this agent dropped the command or the collection on arrival (the intake's note), or
  // empty: such a sample is not explained, and its query is not blacklisted for it.
  std::string_view cut = {};
};

// The error of a sample this agent cut, coded kSampleCutCode; its explain error is
// {0, kSampleCutCode, the error's text}.
inline constexpr std::string_view kSampleCutCode = "SampleCut";

// Explains one sample: the plan text and the no-index flag, ErrBlacklisted (the ID is already
// on `blacklist` for the reasons found before running), ErrUnauthorized, the cut error, or
// another error.
Result<PlanSummary> explainQuery(const ExplainInput& in, mongo::CommandRunner* runner, QueryBlacklist& blacklist);

// The indexes of a collection through the runner ("listIndexes", 1 s server time limit).
IndexListing ListIndexes(mongo::CommandRunner& runner, const std::string& db, const std::string& collection);

}  // namespace bp::samples
