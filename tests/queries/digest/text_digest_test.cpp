/*
 * Feeds SQL texts to a Digester and compares the results, chiefly the comment text gathered under
 * kCommentFlag. Whether a comment survives shows how the scanner read the text: one hidden in a
 * literal, past a statement's range or behind a column-strip cut leaves the result empty, so many
 * expectations of "" test tokenizing and limits. Settings stay on a Digester until replaced, so
 * within a test the order of setter calls matters and later checks build on earlier ones. The last
 * tests cover the setters' errors and how start-up options reach them.
 */
#include "queries/digest/text_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queries/digest/digest_options.h"

namespace bp::digest {
namespace {

struct CommentCase {
  std::string why;
  std::string text;
  std::string comments;
};

// Takes the Digester as the caller has set it up, so a table runs under the limits in force at the
// call. EXPECT lets the remaining rows run after a mismatch, and the reason and text identify the
// row.
void ExpectComments(const Digester& d, const std::vector<CommentCase>& cases) {
  for (const CommentCase& c : cases) {
    EXPECT_EQ(d.Digest(c.text, kCommentFlag).comments, c.comments) << c.why << ": " << c.text;
  }
}

TEST(TextDigestComments, GoldenTable) {
  Digester d;
  ExpectComments(d, {
      {"no comment", "select 1", ""},
      {"an empty comment adds nothing", "select /**/ 1", ""},
      {"a body ending in a blank gets no second one", "select /* a */ x /*b*/", "/*  a b */"},
      {"bodies in order, adjacent", "/* a *//*b */", "/*  a b */"},
      {"inside a quoted literal", "select '/* no */' x", ""},
      {"escaped quote inside the literal", "select 'it\\'s /* no */' x", ""},
      {"doubled quote continues the literal", "select 'a'' /* no */' x", ""},
      {"adjacent literals read as one", "select 'a'  '/* no */' x", ""},
      {"after a line comment on the last line", "select 1 -- /* hidden */", ""},
      {"on the line after a line comment", "select 1 -- note /* hidden */\n  /* next */", "/*  next */"},
      {"two dashes without a blank are ordinary", "select 1 --x /* c */", "/*  c */"},
      {"double quotes are ordinary in a statement", "select \"/* dq */\"", "/*  dq */"},
      {"but a literal in an in list", "select * from t where a in (\"/* no */\")", ""},
      {"quote roles swap in a list", "select * from t where a in (\"x\" '/* no */')", ""},
      {"no nesting: the first */ ends it", "/* x /* y */ z */", "/*  x /* y */"},
      {"unterminated: to the end, and the scan ends", "select /* open", "/*  open */"},
      {"an unterminated literal hides what follows", "select 'abc /* c */", ""},
      {"in an in list", "select * from t where a in (1, /* c */ 2)", "/*  c */"},
      {"a word without a comma ends the in list", "select * from t where a in (x \"/* c */\")", "/*  c */"},
      {"null continues the in list", "select * from t where a in (null \"/* no */\")", ""},
      {"in a values list, not in its literals", "insert into t values (1, '/* no */', /* yes */ 2)", "/*  yes */"},
      {"a value list ends at a word", "insert into t values (1) \"/* dq */\"", ""},
      {"a value list ends at a word", "insert into t values (1) x \"/* dq */\"", "/*  dq */"},
      {"field at the end of a longer word", "select myfield(\"/* no */\")", ""},
      {"value must be whole before a direct (", "select xvalue(\"/* yes */\")", "/*  yes */"},
      {"but may end a word before a blank", "select xvalue (\"/* no */\")", ""},
      {"a subquery and its statement", "select * from (select /* inner */ 1) t /* outer */", "/*  inner  outer */"},
      {"each statement", "select 1; /* second */; select 3 /* third */", "/*  second  third */"},
  });
}

// The flag governs only the comments field: tags are still parsed from the comment without it. The
// digest drops the comment, turns the literal into "?" and lowers the case of the remaining words.
TEST(TextDigestComments, OnlyWithTheCommentFlag) {
  Digester d;
  DigestResult r = d.Digest("select /* app=web */ 'x' FROM T", 0);
  EXPECT_EQ(r.comments, "");
  EXPECT_EQ(r.verb, "select");
  EXPECT_EQ(r.digest, "select ? from t");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "web"}}));
}

// The ranges: the first statement ends at the maximal length, every later statement and
// subquery has a range of its own, tokens begun inside a range run on within the buffer.
TEST(TextDigestComments, RangesOfTheMaximalLength) {
  Digester d;
  d.SetMaxLength(10);
  ExpectComments(d, {
      {"a 15-byte statement", "0123456789abcde /* c */", ""},
      {"a second statement has its own range", "select 1; /* c */", "/*  c */"},
      {"opens when two bytes are left", "012345 /* c */", "/*  c */"},
      {"its '*' the last byte ends the scan", "01234567/* c */", ""},
      {"a '/' as the last byte is ordinary", "012345678/* c */", ""},
      {"at the range end", "0123456789 /* c */", ""},
      {"a comment begun in range runs on", "0123456/* long comment body */", "/*  long comment body */"},
      {"a subquery's range is its own", "select (select /* c */ 1)", "/*  c */"},
  });
  // 50 separates the two ranges: the hidden comment of the first row starts at byte 68 of the text
  // but only 41 bytes into the subquery. If the ")" after "(1" ended the subquery, the outer range
  // would apply and the comment would be lost.
  d.SetMaxLength(50);
  ExpectComments(d, {
      {"the ')' of an in list does not end the subquery",
       "select * from t where a = (select b from u where c in (1) and d = 1 /* hidden */)", "/*  hidden */"},
      {"as that of a plain group does not",
       "select * from t where a = (select b from u where c = (1) and d = 1 /* hidden */)", "/*  hidden */"},
      {"the subquery still ends at its own ')'",
       "select * from t where a = (select b from u where c in (1)) and d = 1 /* out of range */", ""},
  });
  d.SetMaxLength(10);
  // An unterminated comment takes the buffer: M + 63 bytes of the text.
  EXPECT_EQ(d.Digest("/*" + std::string(100, 'x'), kCommentFlag).comments, "/* " + std::string(71, 'x') + " */");
}

// Each prefix is 64000 bytes: 8000 nested subqueries, 64000 empty statements or 16000 open in
// lists. The trailing comment is found only if the scan gets through all of them.
TEST(TextDigestComments, HostileNestingAndStatementCounts) {
  Digester d;
  d.SetMaxLength(kMaxDigestLength);
  std::string nested;
  while (nested.size() < 64000) nested += "(select ";
  EXPECT_EQ(d.Digest(nested + "/* end */", kCommentFlag).comments, "/*  end */");
  std::string statements;
  while (statements.size() < 64000) statements += ";";
  EXPECT_EQ(d.Digest(statements + "/* end */", kCommentFlag).comments, "/*  end */");
  std::string lists;
  while (lists.size() < 64000) lists += "in (";
  EXPECT_EQ(d.Digest(lists + "/* end */", kCommentFlag).comments, "/*  end */");
}

TEST(TextDigestComments, InsertColumnStripCutsTheScan) {
  const std::string insert = "insert into t (col, b) values (1, 2) /* c */";
  // Has no "(", so the strip expression can be tested only at the word set; the capitals show that
  // verb and keyword match in either case.
  const std::string set = "INSERT into t SET col = 1 /* c */";
  Digester d;
  EXPECT_EQ(d.Digest(insert, kCommentFlag).comments, "/*  c */");
  // An empty verb list reaches insert too, though only inserts are cut short. The match ends the
  // scan before the trailing comment and marks the result truncated.
  ASSERT_FALSE(d.SetColumnStripRegexp("col", {}));
  EXPECT_EQ(d.Digest(insert, kCommentFlag).comments, "");
  EXPECT_TRUE(d.Digest(insert, kCommentFlag).truncated);
  EXPECT_EQ(d.Digest(set, kCommentFlag).comments, "");
  EXPECT_EQ(d.Digest("select col from t /* c */", kCommentFlag).comments, "/*  c */") << "only inserts are cut";
  ASSERT_FALSE(d.SetColumnStripRegexp("nomatch", {"insert"}));
  EXPECT_EQ(d.Digest(insert, kCommentFlag).comments, "/*  c */");
}

// The test runs at the statement's first "(" and at a word set, not at every "(": a later "("
// would search the statement again up to its range end, which costs the square of a long text.
TEST(TextDigestComments, InsertColumnStripTestsTheFirstParenAndSetOnly) {
  // The search looks ahead over text not yet normalized. At the first "(" a lower-case "values"
  // further on already matches, while "VALUES" doesn't, and the second "(" brings no new test.
  Digester d;
  d.SetMaxLength(kMaxDigestLength);
  // "values" appears in lower case only once the second "(" has been read.
  ASSERT_FALSE(d.SetColumnStripRegexp("values", {"insert"}));
  EXPECT_EQ(d.Digest("insert into t (a) VALUES (1) /* c */", kCommentFlag).comments, "/*  c */");
  EXPECT_EQ(d.Digest("insert into t (a) values (1) /* c */", kCommentFlag).comments, "");
  // A word set after an unmatched "(" is still tested; the number has become "?" by then.
  ASSERT_FALSE(d.SetColumnStripRegexp(R"(\(\?\) SET)", {"insert"}));
  EXPECT_EQ(d.Digest("insert into t (1) SET a = 1 /* c */", kCommentFlag).comments, "");
}

TEST(TextDigestComments, PreservedLiteralsAreOneToken) {
  const std::string text = "select ab/*keep */ x";
  Digester d;
  EXPECT_EQ(d.Digest(text, kCommentFlag).comments, "/* keep */");
  ASSERT_FALSE(d.SetPreserveLiteralRegexp(R"(ab/\*[a-z]*)"));
  EXPECT_EQ(d.Digest(text, kCommentFlag).comments, "");
  // A lone "*" is no valid expression but the setting that preserves all literals, hence no error.
  ASSERT_FALSE(d.SetPreserveLiteralRegexp("*"));
  EXPECT_EQ(d.Digest(text, kCommentFlag).comments, "/* keep */") << "preserve-all changes no comment";
}

TEST(TextDigestSettings, SettersAndTheirErrors) {
  Digester d;
  EXPECT_EQ(d.SetColumnStripRegexp("x", {"delete"}).message(), "unsupported verb: delete");
  // Verbs after a bad one are left alone.
  ASSERT_FALSE(d.SetColumnStripRegexp("col", {"insert"}));
  // Verbs are handled from left to right and the call stops at "drop", so insert keeps "col" and
  // the next check still finds its comment cut. The text after "<<" there is printed only if that
  // fails.
  EXPECT_EQ(d.SetColumnStripRegexp("", {"update", "drop", "insert"}).message(), "unsupported verb: drop");
  EXPECT_EQ(d.Digest("insert into t (col) /* c */", kCommentFlag).comments, "") << "insert was cleared";
  // A compile error clears that verb.
  Error e = d.SetColumnStripRegexp("(", {"insert"});
  // rfind with position 0 tests for a prefix; the rest of the message is left unchecked.
  EXPECT_EQ(e.message().rfind("error parsing regexp: ", 0), 0u) << e.message();
  EXPECT_EQ(d.Digest("insert into t (col) /* c */", kCommentFlag).comments, "/*  c */");
  EXPECT_TRUE(d.SetPreserveLiteralRegexp("[").message().rfind("error parsing regexp: ", 0) == 0);

  // Zero, negative and too large values all become 65000; 1 to 65000 are kept as given.
  for (auto [value, want] : std::vector<std::pair<int64_t, size_t>>{
           {0, 65000}, {-1, 65000}, {70000, 65000}, {65001, 65000}, {1, 1}, {2048, 2048}, {65000, 65000}}) {
    d.SetMaxLength(value);
    EXPECT_EQ(d.MaxLength(), want) << value;
  }

  d.SetDenylistedTags({"user", ""});
  EXPECT_EQ(d.Digest("/* app=web user=bob */", 0).tags, (std::vector<Tag>{{"app", "web"}}));
  // The allowlist now decides: app, which the denylist let through, is dropped because only db is
  // listed.
  d.SetAllowlistedTags({"db"});
  EXPECT_TRUE(d.Digest("/* app=web db=x */", 0).tags == (std::vector<Tag>{{"db", "x"}}));
  // Delimiters apply to this one call: ":" parts key from value and "," parts the pairs. The
  // allowlist still holds, so app is parsed but not returned.
  std::vector<std::string> delims = {":,"};
  EXPECT_EQ(d.Digest("/* db:y, app:z */", 0, &delims).tags, (std::vector<Tag>{{"db", "y"}}));
}

TEST(TextDigestSettings, StartUpOptionErrorsAreTheFatalLines) {
  struct Case {
    DigestOptions o;
    std::string prefix;
  };
  // Builds options with a single expression set, so the error can come from that option alone.
  auto with = [](auto set) {
    DigestOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {with([](DigestOptions& o) { o.strip_columns = "("; }), "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: "},
      {with([](DigestOptions& o) { o.strip_columns_insert = "a("; }), "Invalid strip-columns-regexp-insert regexp \"a(\" : error parsing regexp: "},
      {with([](DigestOptions& o) { o.strip_columns_select = "[x"; }), "Invalid strip-columns-regexp-select regexp \"[x\" : error parsing regexp: "},
      {with([](DigestOptions& o) { o.strip_columns_update = "\\"; }), "Invalid strip-columns-regexp-update regexp \"\\\\\" : error parsing regexp: "},
      {with([](DigestOptions& o) { o.protect = "(?P<"; }), "Invalid digest-protect-regexp regexp \"(?P<\" : error parsing regexp: "},
  };
  for (const Case& c : cases) {
    // A new Digester for each case keeps one failed setting from affecting the next.
    Digester d;
    Error e = ApplyDigestOptions(c.o, d);
    EXPECT_EQ(e.message().rfind(c.prefix, 0), 0u) << e.message();
  }
  // A per-verb expression overrides the general one for its verb only.
  Digester d;
  DigestOptions o;
  o.max_digest_length = -1;
  o.strip_columns = "col";
  // Replaces "col" for insert, so the statement below, which names col, is not cut and keeps its
  // comment.
  o.strip_columns_insert = "nomatch";
  ASSERT_FALSE(ApplyDigestOptions(o, d));
  EXPECT_EQ(d.MaxLength(), 65000u);
  EXPECT_EQ(d.Digest("insert into t (col) /* c */", kCommentFlag).comments, "/*  c */");
}

}  // namespace
}  // namespace bp::digest
