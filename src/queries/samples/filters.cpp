/*
 * Decides for each query sample whether it is sent and how much of its text goes with it.
 * TryGetSample takes one sample off the queue without waiting and runs ApplyTextRules on it in
 * place, which reads the compiled patterns, the allow list and the sampling switch from
 * SampleRules. The first rule that settles a sample ends the run, so the order of the rules is
 * part of the behaviour.
 */
#include "queries/samples/filters.h"

#include <mutex>
#include <tuple>

#include "core/text/gotext.h"
#include "runtime/log/log.h"

namespace bp::samples {

namespace {

bool SwitchOn(const SampleRules& r) { return r.sampling_switch != nullptr && r.sampling_switch->Get(); }

size_t TextLength(const api::QuerySample& s) { return s.Text ? s.Text->size() : 0; }

// Withholds the text, logging the query and the length only.
void Withhold(api::QuerySample& s, const char* reason, bool replace_reason) {
  // Must come before the text is cleared, since the length is read from it.
  log::Debugf("sample text withheld (%s) for query %d: %d bytes", reason, s.Query, TextLength(s));
  s.Text = std::string();
  if (replace_reason || s.TextEmptyReason.empty()) s.TextEmptyReason = reason;
  s.Truncated = false;
}

}  // namespace

Result<PatternFilter> PatternFilter::New(const std::string& allow, const std::string& deny) {
  PatternFilter f;
  for (auto [text, into, name] : {std::tuple{&allow, &f.whitelist_, "whitelist"}, std::tuple{&deny, &f.blacklist_, "blacklist"}}) {
    if (text->empty()) continue;
    Result<std::unique_ptr<const RE2>> re = digest::Compile(*text);
    if (!re.ok()) return Error::New(std::string("Invalid ") + name + " pattern: " + re.error().message());
    *into = std::move(*re);
  }
  return f;
}

bool PatternFilter::CanSample(std::string_view text) const {
  re2::StringPiece t(text.data(), text.size());
  // Deny is tried first, so a text matching both expressions is refused.
  if (blacklist_ && RE2::PartialMatch(t, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(t, *whitelist_);
}

void SampleTextAllowList::Set(uint64_t query_id, bool allowed) {
  std::unique_lock lk(mu_);
  ids_[query_id] = allowed;
}

bool SampleTextAllowList::Get(uint64_t query_id) const {
  std::shared_lock lk(mu_);
  auto it = ids_.find(query_id);
  return it != ids_.end() && it->second;
}

Result<CommentRule> CommentRule::New(const std::string& pattern) {
  CommentRule r;
  if (pattern.empty()) return r;
  r.on_ = true;
  // Leaves expression_ null with on_ set, which ApplyTextRules reads as "keep all comments"; "*"
  // alone would not compile as an expression.
  if (pattern == "*") return r;
  Result<std::unique_ptr<const RE2>> re = digest::Compile(pattern);
  if (!re.ok()) return Error::New(text::Sprintf("Invalid query-comment-pattern regexp %q : %v", pattern, re.error().message()));
  r.expression_ = std::move(*re);
  return r;
}

bool ApplyTextRules(api::QuerySample& s, const SampleRules& r) {
  if (r.disable_sampling && !SwitchOn(r)) return false;
  // A missing text is matched as an empty one, so an allow expression that needs at least one
  // character discards the sample.
  const std::string_view text = s.Text ? std::string_view(*s.Text) : std::string_view();
  if (!r.filter.CanSample(text)) return false;
  // Comes after the pattern filter, which therefore still judges the full text of a sample whose
  // text is then withheld.
  if (r.disable_sampling_text && !SwitchOn(r) && !(r.text_allow != nullptr && r.text_allow->Get(s.Query))) {
    Withhold(s, kTextDisabled, true);
    return true;
  }
  if (text.empty() || text == "/**/") {
    // A reason already set on the sample is kept here; the other rules overwrite it.
    Withhold(s, kTextEmpty, false);
    return true;
  }
  if (!r.comments.on_) return true;
  const digest::Digester& d = r.digester != nullptr ? *r.digester : digest::Default();
  std::string comments = d.Digest(text, digest::kCommentFlag).comments;
  s.Truncated = false;
  if (comments.empty()) {
    Withhold(s, kCommentsEmpty, true);
    return true;
  }
  if (!r.comments.expression_) {
    s.Text = std::move(comments);
    return true;
  }
  re2::StringPiece m;
  re2::StringPiece all(comments);
  if (!r.comments.expression_->Match(all, 0, all.size(), RE2::UNANCHORED, &m, 1) || m.empty()) {
    Withhold(s, kCommentsMismatch, true);
    return true;
  }
  std::string kept(m.data(), m.size());
  if (kept.rfind("/*", 0) != 0) kept = "/* " + kept;
  if (kept.size() < 2 || kept.compare(kept.size() - 2, 2, "*/") != 0) kept += " */";
  s.Text = std::move(kept);
  return true;
}

Take TryGetSample(link::SampleQueue& queue, const SampleRules& rules) {
  RecvResult<link::QueuedSample> got = queue.try_recv();
  if (got.status == RecvStatus::kClosed) return {nullptr, false, false};
  if (!got.ok()) return {nullptr, true, false};
  std::unique_ptr<api::QuerySample> s = std::move(*got.value);
  // A discarded sample is freed here, and go_on stays true so that the null sample does not end
  // the drain.
  if (!s || !ApplyTextRules(*s, rules)) return {nullptr, true, true};
  return {std::move(s), true, true};
}

}  // namespace bp::samples
