#pragma once
// The filters the sample sender applies to each query sample just before upload: sampling
// off, the allow and deny expressions over query texts, sample text withheld (with an allow
// list of query IDs), empty texts, and the comment-only mode that keeps just the comments.
// When a text is withheld, DEBUG lines name the query ID and the text's length, never the text.
//
// Threading: the rules are built once at start-up and read afterwards; the allow list takes its
// read lock on every look-up; the sampling switch is atomic.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "queries/digest/text_digest.h"
#include "queries/link/agent_link.h"
#include "queries/link/sample_intake.h"
#include "service/api/records.h"

namespace bp::samples {

// Texts of TextEmptyReason.
inline constexpr const char* kTextDisabled = "text-disabled";
inline constexpr const char* kTextEmpty = "text-empty";
inline constexpr const char* kCommentsEmpty = "comments-empty";
inline constexpr const char* kCommentsMismatch = "comments-mismatch";

// The allow and deny expressions over query texts ("query-whitelist-pattern",
// "query-blacklist-pattern"); unanchored search.
class PatternFilter {
 public:
  PatternFilter() = default;  // lets every text through
  // Each non-empty text compiled; errors "Invalid whitelist pattern: " or "Invalid blacklist
  // pattern: " and the compiler's message.
  static Result<PatternFilter> New(const std::string& allow, const std::string& deny);
  // False when the deny expression matches anywhere; else true without an allow expression or
  // when it matches.
  bool CanSample(std::string_view text) const;

 private:
  std::shared_ptr<const RE2> whitelist_;
  std::shared_ptr<const RE2> blacklist_;
};

// Query IDs whose texts stay while sample text is disabled ("sample-text-whitelist").
class SampleTextAllowList {
 public:
  void Set(uint64_t query_id, bool allowed);
  // False for an ID never set.
  bool Get(uint64_t query_id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> ids_;  // guarded by mu_
};

struct SampleRules;

// Comment mode ("query-comment-pattern"): off when empty, whole comments for "*", otherwise the
// first match of the expression in the comments.
class CommentRule {
 public:
  CommentRule() = default;  // off
  // Error "Invalid query-comment-pattern regexp %q : %v", the start-up's fatal line.
  static Result<CommentRule> New(const std::string& pattern);
  bool On() const { return on_; }

 private:
  friend bool ApplyTextRules(api::QuerySample& s, const SampleRules& rules);
  bool on_ = false;
  std::shared_ptr<const RE2> expression_;  // null in "*" mode
};

struct SampleRules {
  bool disable_sampling = false;                     // "disable-sampling"
  bool disable_sampling_text = false;                // "disable-sampling-text"
  const link::AtomicBool* sampling_switch = nullptr;  // null reads as off
  PatternFilter filter;
  const SampleTextAllowList* text_allow = nullptr;  // null: no ID is listed
  CommentRule comments;
  const digest::Digester* digester = nullptr;  // null: the process's digester
};

// Rules 2 to 6 on one sample: false when the sample is to be discarded; otherwise its text is
// kept, emptied with a reason, or cut to its comments.
bool ApplyTextRules(api::QuerySample& s, const SampleRules& rules);

// One step of the sample sender's drain: a sample to send, or none (one the filters discarded,
// or nothing waiting).
struct Take {
  std::unique_ptr<api::QuerySample> sample;  // null: nothing to send from this step
  bool open = true;                          // false once the queue is closed and drained
  bool go_on = false;                        // true: call again, more may be waiting
};

// One step of the sender's drain: a sample taken without waiting, through the rules.
Take TryGetSample(link::SampleQueue& queue, const SampleRules& rules);

}  // namespace bp::samples
