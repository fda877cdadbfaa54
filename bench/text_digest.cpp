// The query-text digester with the comment flag, as the sample filter calls it in comment mode,
// on texts of about 500 bytes and 5 KB with comments, literals, value lists and a subquery.
#include <benchmark/benchmark.h>

#include <string>

#include "queries/digest/text_digest.h"

namespace {

std::string QueryText(size_t size) {
  const std::string unit =
      "select /* app=web,route=/orders */ o.id, o.total from orders o where o.customer in (12, 'x''y', null) "
      "and o.state = 'open' and exists (select 1 from lines l where l.order_id = o.id /* lines */) -- tail\n";
  std::string text;
  while (text.size() + unit.size() <= size) text += unit;
  text += "insert into audit (who, what) values ('me', 'read /* not a comment */'), ('you', 'x') /* done */";
  text.resize(size, ' ');
  return text;
}

void BM_DigestComments(benchmark::State& state) {
  bp::digest::Digester d;
  d.SetMaxLength(bp::digest::kMaxDigestLength);
  const std::string text = QueryText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    bp::digest::DigestResult r = d.Digest(text, bp::digest::kCommentFlag);
    benchmark::DoNotOptimize(r.comments.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DigestComments)->Arg(500)->Arg(5000);

// An insert column-strip expression that never matches, over insert texts near the 65,000-byte
// ceiling: one of nothing but "(" (arg 0), a bulk insert of value tuples (arg 1) and 3,600 short
// insert statements (arg 2). The expression is searched at a statement's first "(" only, so the
// first two stay linear in the text; the third still searches up to each statement's range end.
void BM_InsertColumnStrip(benchmark::State& state) {
  bp::digest::Digester d;
  d.SetMaxLength(bp::digest::kMaxDigestLength);
  if (bp::Error e = d.SetColumnStripRegexp("never_here", {"insert"})) state.SkipWithError(e.message().c_str());
  std::string text = "insert into t ";
  if (state.range(0) == 0) {
    text += std::string(65063, '(');
  } else if (state.range(0) == 2) {
    while (text.size() < 65000) text += "(a);insert into t ";
  } else {
    text += "(a, b) values ";
    while (text.size() < 65000) text += "(1, 'x'), ";
  }
  for (auto _ : state) {
    bp::digest::DigestResult r = d.Digest(text, bp::digest::kCommentFlag);
    benchmark::DoNotOptimize(r.comments.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_InsertColumnStrip)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
