/*
 * Checks the rules that decide whether a captured query sample is kept and what text it still
 * carries. The pattern filter, the allow list and the comment rule are tried alone first; then
 * SampleRules combines them and ApplyTextRules edits a sample in place, returning false when it is
 * to be dropped. The last test takes samples off a queue through TryGetSample, which applies the
 * rules on the way out. Reasons and log lines are compared literally, so rewording one breaks a
 * test here.
 */
#include "queries/samples/filters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/log/log_capture.h"

namespace bp::samples {
namespace {

// Truncated starts out true, so an expected false in the table shows that a rule cleared it, and
// an expected true that the sample was left alone.
api::QuerySample Sample(uint64_t id, std::optional<std::string> text, std::string reason = "", bool truncated = true) {
  api::QuerySample s;
  s.Query = id;
  s.Text = std::move(text);
  s.TextEmptyReason = std::move(reason);
  s.Truncated = truncated;
  return s;
}

TEST(PatternFilter, AllowAndDenyExpressions) {
  struct Case {
    std::string allow, deny, text;
    bool can;
  };
  const std::vector<Case> cases = {
      {"", "", "anything", true},
      {"", "secret", "select secret from t", false},
      {"", "secret", "select open from t", true},
      {"orders", "secret", "select secret from orders", false},  // deny first
      {"orders", "secret", "select x from orders", true},
      {"orders", "secret", "select x from users", false},
      {"^find", "", "db.c.find()", false},  // unanchored search, but ^ still anchors
      {"\\bfind\\b", "", "db.c.find()", true},  // Perl classes
  };
  for (const Case& c : cases) {
    auto f = PatternFilter::New(c.allow, c.deny);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(f->CanSample(c.text), c.can) << c.allow << " / " << c.deny << " / " << c.text;
  }
  // rfind with position 0 looks for the prefix at the very start, so a result of 0 means the
  // message begins with it. The regexp library's own wording after the prefix is left open.
  EXPECT_EQ(PatternFilter::New("(", "").error().message().rfind("Invalid whitelist pattern: error parsing regexp: ", 0), 0u);
  EXPECT_EQ(PatternFilter::New("", "[").error().message().rfind("Invalid blacklist pattern: error parsing regexp: ", 0), 0u);
}

TEST(SampleTextAllowList, MissingIdsReadFalse) {
  SampleTextAllowList l;
  l.Set(7, true);
  l.Set(8, false);
  EXPECT_TRUE(l.Get(7));
  EXPECT_FALSE(l.Get(8));
  EXPECT_FALSE(l.Get(9));
}

TEST(CommentRule, StartUpError) {
  EXPECT_FALSE(CommentRule::New("")->On());
  // A lone * is not a valid regular expression, yet it is accepted: it selects the mode that keeps
  // all comments, as the table below shows.
  EXPECT_TRUE(CommentRule::New("*")->On());
  EXPECT_EQ(CommentRule::New("(a").error().message().rfind("Invalid query-comment-pattern regexp \"(a\" : error parsing regexp: ", 0), 0u);
}

// The text rules in their order, one row per rule and outcome.
TEST(SampleRules, TextRulesTable) {
  link::AtomicBool off;
  SampleTextAllowList allow;
  allow.Set(42, true);
  struct Case {
    std::string why;
    bool disable_sampling = false;
    bool disable_text = false;
    std::string deny;
    std::string comment_pattern;
    api::QuerySample in;
    // When false, the three expectations after it are not compared, since a dropped sample ends
    // its row early.
    bool kept;
    std::optional<std::string> text;
    std::string reason;
    bool truncated;
  };
  // Which reason wins depends on the rule: text-disabled replaces the reason "capture", while an
  // empty text keeps "too-long" and gets text-empty when it came without a reason. A pattern that
  // finds nothing, or matches the empty string as z* does on user=x, gives comments-mismatch.
  // Where the pattern takes in the comment markers, the result still has one pair of them.
  const std::vector<Case> cases = {
      {"sampling disabled", true, false, "", "", Sample(1, "find"), false, {}, "", false},
      {"denied text", false, false, "secret", "", Sample(1, "a secret"), false, {}, "", false},
      {"a plain text passes untouched", false, false, "secret", "", Sample(1, "find"), true, "find", "", true},
      {"text disabled, not listed", false, true, "", "", Sample(1, "find", "capture"), true, "", "text-disabled", false},
      {"text disabled, listed", false, true, "", "", Sample(42, "find"), true, "find", "", true},
      {"empty comment text", false, false, "", "", Sample(1, "/**/"), true, "", "text-empty", false},
      {"empty text keeps the capture's reason", false, false, "", "", Sample(1, "", "too-long"), true, "", "too-long", false},
      {"no text at all", false, false, "", "", Sample(1, std::nullopt), true, "", "text-empty", false},
      {"comment mode without comments", false, false, "", "*", Sample(1, "select 1", "x"), true, "", "comments-empty", false},
      {"comment mode keeps all comments", false, false, "", "*", Sample(1, "select /* a */ 1 /* b */"), true, "/*  a  b */", "", false},
      {"a match gets the markers", false, false, "", "app=[a-z]+", Sample(1, "select /* app=web */ 1"), true, "/* app=web */", "", false},
      {"a match with its markers", false, false, "", "/\\*.*\\*/", Sample(1, "select /* x */"), true, "/*  x */", "", false},
      {"no match", false, false, "", "app=[a-z]+", Sample(1, "select /* user=x */ 1"), true, "", "comments-mismatch", false},
      {"an empty match", false, false, "", "z*", Sample(1, "select /* user=x */ 1"), true, "", "comments-mismatch", false},
  };
  for (const Case& c : cases) {
    SampleRules r;
    r.disable_sampling = c.disable_sampling;
    r.disable_sampling_text = c.disable_text;
    r.sampling_switch = &off;
    r.filter = *PatternFilter::New("", c.deny);
    r.text_allow = &allow;
    r.comments = *CommentRule::New(c.comment_pattern);
    api::QuerySample s = c.in;
    ASSERT_EQ(ApplyTextRules(s, r), c.kept) << c.why;
    if (!c.kept) continue;
    // value_or keeps a missing text apart from an empty one: the row that goes in without a text
    // must come out with an empty one.
    EXPECT_EQ(s.Text.value_or("<none>"), c.text.value_or("<none>")) << c.why;
    EXPECT_EQ(s.TextEmptyReason, c.reason) << c.why;
    EXPECT_EQ(s.Truncated, c.truncated) << c.why;
  }
}

// Rule 4 and the comment rules withhold texts; their DEBUG lines never carry the text.
TEST(SampleRules, WithheldTextsAreNeverLogged) {
  bp::testing::LogCapture log;
  SampleRules r;
  r.disable_sampling_text = true;
  // The id has its top bit set, so a log line printing it as a signed number would turn negative
  // and miss the search below.
  api::QuerySample s = Sample(0x900150983cd24fb0, "select password from users where pw = 'hunter2'");
  ASSERT_TRUE(ApplyTextRules(s, r));
  SampleRules c;
  c.comments = *CommentRule::New("nomatch");
  api::QuerySample t = Sample(5, "select /* hunter2 */ 1");
  ASSERT_TRUE(ApplyTextRules(t, c));
  const std::string text = log.Text();
  EXPECT_NE(text.find("sample text withheld (text-disabled) for query " + std::to_string(0x900150983cd24fb0ull) + ": 47 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("(comments-mismatch) for query 5: 22 bytes"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST(SampleRules, TryGetSampleDrainsWithoutWaiting) {
  link::SampleQueue q(4);
  SampleRules r;
  r.filter = *PatternFilter::New("", "drop");
  ASSERT_EQ(q.try_send(std::make_unique<api::QuerySample>(Sample(1, "drop me"))), SendStatus::kOk);
  ASSERT_EQ(q.try_send(std::make_unique<api::QuerySample>(Sample(2, "keep me"))), SendStatus::kOk);
  // A denied sample is used up and yields nothing, but go_on tells the caller to ask again; an
  // open queue that is empty yields nothing with go_on false.
  Take a = TryGetSample(q, r);
  EXPECT_TRUE(!a.sample && a.open && a.go_on);
  Take b = TryGetSample(q, r);
  ASSERT_TRUE(b.sample);
  EXPECT_EQ(b.sample->Query, 2u);
  EXPECT_TRUE(b.open && b.go_on);
  Take none = TryGetSample(q, r);
  EXPECT_TRUE(!none.sample && none.open && !none.go_on);
  q.close();
  Take closed = TryGetSample(q, r);
  EXPECT_TRUE(!closed.sample && !closed.open && !closed.go_on);
}

}  // namespace
}  // namespace bp::samples
