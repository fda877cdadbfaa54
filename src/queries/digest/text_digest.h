#pragma once
// The query-text digester: reads a query text the way a SQL tokenizer does (white space,
// quoted literals, line and block comments, words, numbers, parenthesised value lists,
// subqueries, statements separated by ';') and gives a normalised digest, the verb, the
// name-value tags of its comments, whether the scan was cut short, and with the comment flag
// the bodies of its block comments wrapped as one comment text. The comment text is what the
// sample filter keeps in comment mode; the other outputs have no reader in this system.
//
// Hostile texts are expected: the scan never recurses (statements and subqueries are frames of
// an explicit stack), reads at most "max-digest-length" + 63 bytes, and never fails.
//
// Threading: the setters run on the start-up task before any Digest call; the tag sets are
// guarded by the tag lock, everything else is read without a lock. Digest is const and may run
// on several threads at once.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bp::digest {

// The one flag this system reads: collect block comments.
inline constexpr uint32_t kCommentFlag = 0x1000;

inline constexpr int64_t kMaxDigestLength = 65000;
inline constexpr int64_t kDefaultDigestLength = 2048;
// How far past the maximal length the scan buffer reaches.
inline constexpr size_t kBufferSlack = 63;

struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct DigestResult {
  std::string digest;
  std::string verb;
  std::vector<Tag> tags;
  bool truncated = false;
  std::string comments;  // "" or "/* body body */"
};

class Digester {
 public:
  Digester() = default;
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  // Each replaces its set by the list's non-empty texts; no set at all when there is none.
  void SetDenylistedTags(const std::vector<std::string>& tags);
  void SetAllowlistedTags(const std::vector<std::string>& tags);
  // Words left out of the digest, compared without regard to case; empty texts included.
  void SetStopwords(const std::vector<std::string>& words);
  // For each verb in order ("insert", "select", "update"; none given means all three): an empty
  // expression clears it, any other is compiled anew. Another verb gives "unsupported verb: "
  // and the verb; a compile error clears that verb's expression. Either leaves later verbs alone.
  Error SetColumnStripRegexp(const std::string& expr, const std::vector<std::string>& verbs);
  // "*" preserves every word; any other non-empty text is compiled as the expression whose
  // matches at the start of a word are read as one token. A compile error leaves no expression.
  Error SetPreserveLiteralRegexp(const std::string& expr);
  // "max-digest-length": values outside 1..65000 give 65000.
  void SetMaxLength(int64_t option_value);
  // The "tag-delimiters" value: two characters, name-value and between tags.
  void SetTagDelimiters(const std::string& two);

  size_t MaxLength() const { return max_length_; }

  // The first delimiters text, when it is exactly 2 bytes, replaces the tag delimiters for
  // this call.
  DigestResult Digest(std::string_view text, uint32_t flags, const std::vector<std::string>* delimiters = nullptr) const;

 private:
  friend class Scan;
  std::vector<Tag> ReadTags(std::string_view body, const std::string& delimiters) const;

  mutable std::mutex tag_mu_;  // the tag lock
  std::optional<std::set<std::string>> deny_tags_;   // guarded by tag_mu_
  std::optional<std::set<std::string>> allow_tags_;  // guarded by tag_mu_
  std::set<std::string> stopwords_;                  // lower-cased
  std::unique_ptr<const RE2> strip_insert_;
  std::unique_ptr<const RE2> strip_select_;
  std::unique_ptr<const RE2> strip_update_;
  std::unique_ptr<const RE2> preserve_;
  bool preserve_all_ = false;
  size_t max_length_ = kDefaultDigestLength;
  std::string delimiters_ = "= ";
};

// The process's digester, configured by the start-up.
Digester& Default();

// The compiled expression (RE2 syntax, Perl classes, leftmost-first) or "error parsing regexp: "
// and the compiler's message.
Result<std::unique_ptr<const RE2>> Compile(const std::string& expr);

}  // namespace bp::digest
