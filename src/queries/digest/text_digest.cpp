/*
 * Turns a query text into its digest in one forward pass, with literals and numbers as "?", words
 * lower-cased and runs of white space as one space. Digester keeps the settings, and each Digest
 * call makes a Scan that refers to them, runs its loop once and moves the result out. The loop
 * hands the byte at p_ to the reader for the top frame's mode: statement, IN list or VALUES list.
 * A reader either consumes bytes or ends its mode or frame, so the scan always advances. Comment
 * bodies go back to the Digester for their tags, and column stripping for select and update waits
 * until the digest is complete.
 */
#include "queries/digest/text_digest.h"

#include "core/text/ascii.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bp::digest {

namespace {

// Counts every control byte as white space, the zero byte included.
inline bool IsSpace(unsigned char c) { return c <= 0x20 || c == 0xA0; }
inline bool IsWordChar(unsigned char c) { return text::IsAsciiAlnum(c) || c == '_' || c == '$'; }

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// No set means no filter. An empty allowlist kept as a set would make ReadTags reject every tag,
// so a list without non-empty texts becomes nullopt.
std::optional<std::set<std::string>> NonEmptySet(const std::vector<std::string>& tags) {
  std::set<std::string> s;
  for (const std::string& t : tags) {
    if (!t.empty()) s.insert(t);
  }
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// One Digest call. Statements and subqueries are frames of an explicit stack: a subquery pushes
// a frame, its closing ")" or its range end pops it, and a ';' replaces the whole stack by the
// next statement. Value lists are a mode of the frame they appear in.
class Scan {
 public:
  // Keeps references to the digester and the delimiters, so both must outlive the scan. The buffer
  // runs up to kBufferSlack bytes past the maximal length, so that a token begun inside the range
  // can be read to its end.
  Scan(const Digester& d, std::string_view text, uint32_t flags, const std::string& delimiters)
      : d_(d),
        len_(text.size()),
        m_(d.max_length_),
        buf_(text.substr(0, std::min(text.size(), d.max_length_ + kBufferSlack))),
        b_(buf_.size()),
        collect_((flags & kCommentFlag) != 0),
        delimiters_(delimiters) {}

  DigestResult Run() {
    stack_.push_back(Frame{0, std::min(len_, m_), false, 0});
    while (!done_ && !stack_.empty()) {
      // This reference dies when a step pushes, pops or clears the stack, so each step returns
      // right after doing so.
      Frame& f = stack_.back();
      if (p_ >= f.e) {  // the range end: a list ends, then the statement
        if (f.list != List::kNone) {
          f.list = List::kNone;
          continue;
        }
        EndStatementScan();
        continue;
      }
      switch (f.list) {
        case List::kNone:
          StatementStep(f);
          break;
        case List::kIn:
          InListStep(f);
          break;
        case List::kValues:
          ValuesListStep(f);
          break;
      }
    }
    if (!r_.comments.empty()) r_.comments += "*/";
    // The verb is that of the first statement, but the replacement runs over the whole digest,
    // later statements included.
    if (r_.verb == "select" && d_.strip_select_) RE2::GlobalReplace(&r_.digest, *d_.strip_select_, "");
    if (r_.verb == "update" && d_.strip_update_) RE2::GlobalReplace(&r_.digest, *d_.strip_update_, "");
    while (!r_.digest.empty() && r_.digest.back() == ' ') r_.digest.pop_back();
    r_.truncated = cut_ || p_ < len_;
    // Subqueries and later statements have ranges of their own that may reach into the slack, so
    // the digest can outgrow the limit before this cut.
    if (r_.digest.size() > m_) {
      r_.digest.resize(m_);
      r_.truncated = true;
    }
    return std::move(r_);
  }

 private:
  enum class List { kNone, kIn, kValues };
  // kOn: tested at the next "(" and the next word set; kSetOnly: the first "(" did not match, so
  // only a word set is still tested.
  enum class InsertTest { kUndecided, kOn, kSetOnly, kOff };
  struct Frame {
    size_t s;  // start
    // Never past b_, so p_ < e also makes At(p_) a valid read.
    size_t e;  // range end
    bool subquery;
    size_t out_start;  // where its digest begins
    int depth = 0;     // open parentheses of the statement context
    List list = List::kNone;
    int list_depth = 0;
    bool seen_word = false;
    InsertTest insert = InsertTest::kUndecided;
  };

  // Does no bounds check: the caller must have i < b_.
  unsigned char At(size_t i) const { return static_cast<unsigned char>(buf_[i]); }
  bool StartsComment(size_t i) const { return At(i) == '/' && i + 1 < b_ && At(i + 1) == '*'; }

  void Emit(char c) { r_.digest.push_back(c); }
  // Adds nothing at the start of the digest or after a space, so neither a run of blanks nor a
  // comment between blanks leaves two spaces.
  void EmitSpace() {
    if (!r_.digest.empty() && r_.digest.back() != ' ') r_.digest.push_back(' ');
  }
  void SkipSpace() {
    while (p_ < b_ && IsSpace(At(p_))) ++p_;
    EmitSpace();
  }

  // The statement on top reached its end: a subquery hands back to its statement at p_, any
  // other statement ends the scan. REQUIRES: the caller touches no frame afterwards.
  void EndStatementScan() {
    if (stack_.back().subquery) {
      stack_.pop_back();
    } else {
      done_ = true;
    }
  }

  void StatementStep(Frame& f) {
    const unsigned char c = At(p_);
    if (IsSpace(c)) {
      SkipSpace();
      return;
    }
    if (StartsComment(p_)) {
      if (p_ + 2 < f.e) {
        BlockComment();
        return;
      }
      if (p_ + 2 == f.e) {  // its '*' is the last byte of the range
        EndStatementScan();
        return;
      }
    }
    // Two dashes start a comment only when white space follows. "5--3" is arithmetic and gives
    // "?--?".
    if (c == '-' && p_ + 1 < b_ && At(p_ + 1) == '-') {
      if (p_ + 2 >= f.e) {
        EndStatementScan();
        return;
      }
      if (IsSpace(At(p_ + 2))) {
        // The search starts at the white space itself, since that may be the newline. Without one,
        // p_ stays on the dashes, so each enclosing statement meets them in turn and ends as well.
        size_t nl = buf_.find('\n', p_ + 2);
        if (nl == std::string_view::npos) {
          EndStatementScan();
          return;
        }
        p_ = nl + 1;
        SkipSpace();
        return;
      }
      Emit('-');
      Emit('-');
      p_ += 2;
      return;
    }
    // Only the single quote opens a literal here. A double quote is emitted as it stands and the
    // text after it is read as words, whereas the list readers take both quotes as literals.
    if (c == '\'') {
      Literal(false);
      return;
    }
    if (c == ';') {
      NextStatement();
      return;
    }
    if (c == '(') {
      OpenParen(f);
      return;
    }
    if (c == ')') {
      Emit(')');
      ++p_;
      // The "(" of a subquery was never counted in any depth, so a ")" at depth 0 is its closing
      // one. In a plain statement a surplus ")" is emitted and the depth stays at 0.
      if (f.subquery && f.depth == 0) {
        stack_.pop_back();
        return;
      }
      if (f.depth > 0) --f.depth;
      return;
    }
    // A word starts with a letter or digit. A leading '_' or '$' is emitted alone first, so "$1"
    // gives "$?".
    if (text::IsAsciiAlnum(c)) {
      Word(f);
      return;
    }
    Emit(static_cast<char>(c));
    ++p_;
  }

  void BlockComment() {
    const size_t body = p_ + 2;
    const size_t close = buf_.find("*/", body);
    // An unterminated comment ends the whole scan, from inside a subquery too, but the part in the
    // buffer is still collected.
    if (close == std::string_view::npos) {
      if (body < b_) Collect(buf_.substr(body));
      p_ = b_;
      done_ = true;
      return;
    }
    Collect(buf_.substr(body, close - body));
    p_ = close + 2;
    EmitSpace();
  }

  void Collect(std::string_view body) {
    if (body.empty()) return;
    if (collect_) {
      if (r_.comments.empty()) {
        r_.comments.reserve(body.size() + 6);
        r_.comments = "/* ";
      }
      r_.comments.append(body);
      if (body.back() != ' ') r_.comments.push_back(' ');
    }
    // Tags are read whether or not the comment flag is set.
    std::vector<Tag> tags = d_.ReadTags(body, delimiters_);
    r_.tags.insert(r_.tags.end(), std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end()));
  }

  // The end of the literal opened at `start` (just past its closing quote), or npos when it is
  // unterminated. A quote preceded by an odd number of backslashes is escaped; a quote that is
  // the next byte after the close (white space aside) continues the literal, and with `swap`
  // either quote character does, becoming the new quote.
  size_t LiteralEnd(size_t start, bool swap) const {
    char q = buf_[start];
    size_t from = start + 1;
    for (;;) {
      size_t j = from;
      for (;;) {
        j = buf_.find(q, j);
        if (j == std::string_view::npos) return j;
        // Counts the backslashes directly before the quote, never going back past the opening one.
        // 'it\'s' has one there, so the search goes on; 'a\\' has two, which escape each other, so
        // the quote closes.
        size_t k = j;
        while (k > from && buf_[k - 1] == '\\') --k;
        if ((j - k) % 2 == 0) break;
        ++j;
      }
      size_t r = j + 1;
      while (r < b_ && IsSpace(At(r))) ++r;
      // A doubled quote is handled here too: 'it''s' closes and reopens at once, and so gives a
      // single "?".
      if (r < b_ && (buf_[r] == q || (swap && (buf_[r] == '\'' || buf_[r] == '"')))) {
        q = buf_[r];
        from = r + 1;
        continue;
      }
      // Returns the position after the quote, not after the blanks skipped above, so the reader
      // still emits their space.
      return j + 1;
    }
  }

  void Literal(bool swap) {
    size_t end = LiteralEnd(p_, swap);
    if (end == std::string_view::npos) {
      // An unterminated literal leaves no "?" and ends the scan at the buffer's end, so the result
      // counts as truncated only if the text is longer than the buffer.
      p_ = b_;
      done_ = true;
      return;
    }
    Emit('?');
    p_ = end;
  }

  void NextStatement() {
    Emit(';');
    Emit(' ');
    size_t s = p_ + 1;
    if (s < b_ && IsSpace(At(s))) ++s;
    // A ';' inside a subquery drops the enclosing statements as well. The new frame starts above
    // 0, which keeps Word from taking a verb from it, and its out_start lies after the "; ", so
    // the insert test sees this statement alone.
    stack_.clear();
    stack_.push_back(Frame{s, std::min(s + m_, b_), false, r_.digest.size()});
    p_ = s;
  }

  // REQUIRES: lower_word in lower case. "SELECT 1" matches "select"; "selected" does not, as a
  // word character follows.
  bool WordAt(size_t i, std::string_view lower_word) const {
    if (i + lower_word.size() > b_) return false;
    for (size_t k = 0; k < lower_word.size(); ++k) {
      if (text::LowerAscii(static_cast<char>(At(i + k))) != lower_word[k]) return false;
    }
    return i + lower_word.size() == b_ || !IsWordChar(At(i + lower_word.size()));
  }

  // The list that the word before the '(' at `paren` opens, if any.
  List ListBefore(const Frame& f, size_t paren) const {
    // The look-back stops at the frame's start, so a subquery never takes a word of its outer
    // statement.
    size_t q = paren;
    while (q > f.s && IsSpace(At(q - 1))) --q;
    const bool spaced = q < paren;
    size_t w = q;
    // Seven bytes tell every keyword and whether it is a whole word.
    while (w > f.s && q - w < 7 && IsWordChar(At(w - 1))) --w;
    if (w == q) return List::kNone;
    const bool whole = w == f.s || !IsWordChar(At(w - 1));
    const std::string word = text::LowerAscii(buf_.substr(w, q - w));
    if (whole && (word == "in" || word == "values" || word == "value")) return word == "in" ? List::kIn : List::kValues;
    if (EndsWith(word, "field")) return List::kValues;
    // A longer word that ends in "value" needs white space before the parenthesis: "my_value ("
    // opens a list, "my_value(" does not.
    if (spaced && EndsWith(word, "value")) return List::kValues;
    return List::kNone;
  }

  // The insert column-strip expression over the statement: its digest so far, then the rest of
  // its range as received.
  bool InsertMatches(const Frame& f) const {
    // REQUIRES: strip_insert_ is set, which Word checks before it turns the test on.
    std::string text = r_.digest.substr(f.out_start);
    if (p_ < f.e) text.append(buf_.substr(p_, f.e - p_));
    return RE2::PartialMatch(text, *d_.strip_insert_);
  }

  void OpenParen(Frame& f) {
    // Only the statement's first "(" is tested: each test searches up to the range end, so a
    // test at every "(" costs the square of the text (a 65,000-byte text of "(" took 200 ms).
    if (f.insert == InsertTest::kOn) {
      if (InsertMatches(f)) {
        // The digest stops before the parenthesis: if the expression matches, "insert into t (a)
        // values (1)" gives "insert into t", marked truncated.
        cut_ = true;
        done_ = true;
        return;
      }
      f.insert = InsertTest::kSetOnly;
    }
    size_t q = p_ + 1;
    while (q < b_ && IsSpace(At(q))) ++q;
    Emit('(');
    ++p_;
    if (WordAt(q, "select")) {
      // The frame starts right behind the "(", so blanks before "select" are still read, and
      // emitted, by the subquery.
      stack_.push_back(Frame{p_, std::min(p_ + m_, b_), true, r_.digest.size()});
      return;
    }
    switch (ListBefore(f, p_ - 1)) {
      case List::kIn:
        // The list ends before its ')' (rule of the list reader), so the statement reader
        // meets that ')' and must find its '(' counted, or a subquery would end there.
        f.list = List::kIn;
        ++f.depth;
        return;
      case List::kValues:
        f.list = List::kValues;
        // The VALUES reader consumes its own ")", so the parenthesis is counted here and not in
        // the statement's depth.
        f.list_depth = 1;
        return;
      case List::kNone:
        ++f.depth;
        return;
    }
  }

  void Word(Frame& f) {
    if (d_.preserve_) {
      re2::StringPiece rest(buf_.data() + p_, b_ - p_);
      re2::StringPiece m;
      // An empty match must not count as a token, since p_ would then never advance. A preserved
      // token returns before the first-word handling below, so it becomes neither the verb nor the
      // start of an insert.
      if (d_.preserve_->Match(rest, 0, rest.size(), RE2::ANCHOR_START, &m, 1) && !m.empty()) {
        r_.digest.append(m.data(), m.size());
        p_ += m.size();
        return;
      }
    }
    size_t q = p_;
    while (q < b_ && IsWordChar(At(q))) ++q;
    const std::string word = text::LowerAscii(buf_.substr(p_, q - p_));
    if (!f.seen_word) {
      f.seen_word = true;
      if (!f.subquery && f.s == 0 && r_.verb.empty()) r_.verb = word;
      // Decided once per frame, at its first word. Later words only use up the test.
      f.insert = (word == "insert" || word == "replace") && d_.strip_insert_ ? InsertTest::kOn : InsertTest::kOff;
    } else if (word == "set" && (f.insert == InsertTest::kOn || f.insert == InsertTest::kSetOnly)) {
      if (InsertMatches(f)) {
        cut_ = true;
        done_ = true;
        return;
      }
      f.insert = InsertTest::kOff;
    }
    // The whole run of word characters becomes one "?", so "0x1F" gives "?". A dot is no word
    // character, so "1.5" gives "?.?" here but "?" in a list, where Number reads it.
    if (text::IsAsciiDigit(At(p_))) {
      Emit('?');
    } else if (d_.preserve_all_) {
      // Keeps the case as received and ignores the stopwords.
      r_.digest.append(buf_.substr(p_, q - p_));
    } else if (d_.stopwords_.count(word) == 0) {
      r_.digest.append(word);
    }
    p_ = q;
  }

  // Reads digits and dots, and an exponent only if a digit follows it: "1.5e-3" is one number,
  // while "1e" stops before the "e".
  void Number() {
    size_t q = p_;
    while (q < b_ && (text::IsAsciiDigit(At(q)) || At(q) == '.')) ++q;
    if (q < b_ && (At(q) == 'e' || At(q) == 'E')) {
      size_t r = q + 1;
      if (r < b_ && (At(r) == '+' || At(r) == '-')) ++r;
      if (r < b_ && text::IsAsciiDigit(At(r))) {
        q = r;
        while (q < b_ && text::IsAsciiDigit(At(q))) ++q;
      }
    }
    Emit('?');
    p_ = q;
  }

  void InListStep(Frame& f) {
    const unsigned char c = At(p_);
    if (IsSpace(c)) {
      SkipSpace();
      return;
    }
    if (StartsComment(p_) && p_ + 1 < f.e) {
      BlockComment();
      return;
    }
    if (c == '\'' || c == '"') {
      Literal(true);
      return;
    }
    if (text::IsAsciiDigit(c)) {
      Number();
      return;
    }
    if (text::IsAsciiAlpha(c)) {
      size_t q = p_;
      while (q < b_ && IsWordChar(At(q))) ++q;
      const std::string word = text::LowerAscii(buf_.substr(p_, q - p_));
      size_t r = q;
      while (r < b_ && IsSpace(At(r))) ++r;
      // A word stays in the list only if it is "null" or a comma follows. In "in (a, b)" the "a"
      // is taken here, and the "b" ends the list without being consumed, so the statement reader
      // gets it.
      if (word == "null" || (r < b_ && At(r) == ',')) {
        r_.digest.append(word);
        p_ = q;
        return;
      }
      f.list = List::kNone;  // the statement reader takes the word
      return;
    }
    // strchr also finds the terminator when asked for a zero byte, hence the second test.
    if (std::strchr("%*+-/<=>,?", c) != nullptr && c != 0) {
      Emit(static_cast<char>(c));
      ++p_;
      return;
    }
    // Whatever else comes, both parentheses included, goes unconsumed to the statement reader,
    // which keeps the depth. "in (1, 2)" gives "in (?, ?)": the number of elements stays visible.
    f.list = List::kNone;
  }

  void ValuesListStep(Frame& f) {
    const unsigned char c = At(p_);
    if (StartsComment(p_)) {
      if (p_ + 2 < f.e) {
        BlockComment();
        return;
      }
      if (p_ + 2 == f.e) {
        EndStatementScan();
        return;
      }
    }
    if (c == '\'' || c == '"') {
      Literal(true);
      return;
    }
    if (IsSpace(c)) {
      SkipSpace();
      return;
    }
    if (f.list_depth > 0) {
      if (text::IsAsciiDigit(c)) {
        Number();
        return;
      }
      if (text::IsAsciiAlpha(c)) {
        size_t q = p_;
        while (q < b_ && IsWordChar(At(q))) ++q;
        r_.digest.append(text::LowerAscii(buf_.substr(p_, q - p_)));
        p_ = q;
        return;
      }
      // For "values (now(), 1)" the depth goes 1, 2, 1, 0.
      if (c == '(') ++f.list_depth;
      if (c == ')') --f.list_depth;
      Emit(static_cast<char>(c));
      ++p_;
      return;
    }
    // At depth 0 the list is between rows: in "(1),(2) on" the comma and the next "(" continue it
    // and the "o" ends it. A ';' or ')' must end it too, so that the statement reader can start
    // the next statement or close the subquery.
    const bool ends = text::IsAsciiAlnum(c) || (c != 0 && std::strchr("#%*+-;<=>_`)", c) != nullptr) ||
                      (c == '!' && p_ + 1 < b_ && At(p_ + 1) == '=');
    if (ends) {
      f.list = List::kNone;
      return;
    }
    if (c == '(') ++f.list_depth;
    Emit(static_cast<char>(c));
    ++p_;
  }

  const Digester& d_;
  const size_t len_;  // L
  const size_t m_;    // M
  const std::string_view buf_;
  const size_t b_;  // the buffer's length
  const bool collect_;
  const std::string& delimiters_;
  std::vector<Frame> stack_;
  // The next byte to read, shared by all frames. It only moves forward.
  size_t p_ = 0;
  bool done_ = false;
  bool cut_ = false;
  DigestResult r_;
};

void Digester::SetDenylistedTags(const std::vector<std::string>& tags) {
  // Built before the lock is taken, so running digests wait only for the move.
  auto s = NonEmptySet(tags);
  std::lock_guard lk(tag_mu_);
  deny_tags_ = std::move(s);
}

void Digester::SetAllowlistedTags(const std::vector<std::string>& tags) {
  auto s = NonEmptySet(tags);
  std::lock_guard lk(tag_mu_);
  allow_tags_ = std::move(s);
}

void Digester::SetStopwords(const std::vector<std::string>& words) {
  stopwords_.clear();
  for (const std::string& w : words) stopwords_.insert(text::LowerAscii(w));
}

Error Digester::SetColumnStripRegexp(const std::string& expr, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  // Stops at the first failing verb; the verbs before it keep their new expression.
  for (const std::string& verb : verbs.empty() ? kAll : verbs) {
    std::unique_ptr<const RE2>* slot = verb == "insert"   ? &strip_insert_
                                       : verb == "select" ? &strip_select_
                                       : verb == "update" ? &strip_update_
                                                          : nullptr;
    if (slot == nullptr) return Error::New("unsupported verb: " + verb);
    slot->reset();
    if (expr.empty()) continue;
    Result<std::unique_ptr<const RE2>> re = Compile(expr);
    if (!re.ok()) return re.error();
    *slot = std::move(*re);
  }
  return Error();
}

Error Digester::SetPreserveLiteralRegexp(const std::string& expr) {
  preserve_.reset();
  // "*" alone is no valid expression, so it must be caught before Compile.
  preserve_all_ = expr == "*";
  if (preserve_all_ || expr.empty()) return Error();
  Result<std::unique_ptr<const RE2>> re = Compile(expr);
  if (!re.ok()) return re.error();
  preserve_ = std::move(*re);
  return Error();
}

void Digester::SetMaxLength(int64_t option_value) {
  max_length_ = static_cast<size_t>(option_value >= 1 && option_value <= kMaxDigestLength ? option_value : kMaxDigestLength);
}

void Digester::SetTagDelimiters(const std::string& two) { delimiters_ = two; }

std::vector<Tag> Digester::ReadTags(std::string_view body, const std::string& delimiters) const {
  std::vector<Tag> tags;
  if (delimiters.size() != 2) return tags;
  const char name_sep = delimiters[0];
  const char tag_sep = delimiters[1];
  // Held over the whole body, so all tags of one comment are filtered by the same sets.
  std::lock_guard lk(tag_mu_);
  while (!body.empty()) {
    size_t end = body.find(tag_sep);
    std::string_view piece = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    size_t eq = piece.find(name_sep);
    // With the delimiters "= ", the body "app=web note x=1=2" gives app with "web" and x with
    // "1=2"; "note" has no name separator and is skipped.
    if (eq == std::string_view::npos) continue;
    std::string name(TrimBlanks(piece.substr(0, eq)));
    if (name.empty()) continue;
    if (allow_tags_ && allow_tags_->count(name) == 0) continue;
    // Checked after the allowlist, so a name in both sets is dropped.
    if (deny_tags_ && deny_tags_->count(name) != 0) continue;
    tags.push_back(Tag{std::move(name), std::string(TrimBlanks(piece.substr(eq + 1)))});
  }
  return tags;
}

DigestResult Digester::Digest(std::string_view text, uint32_t flags, const std::vector<std::string>* delimiters) const {
  // Binds to the caller's string or the member without a copy; either outlives the scan, which
  // ends within this call.
  const std::string& delims =
      delimiters != nullptr && !delimiters->empty() && (*delimiters)[0].size() == 2 ? (*delimiters)[0] : delimiters_;
  return Scan(*this, text, flags, delims).Run();
}

Digester& Default() {
  static Digester* d = new Digester();  // read by the sample tasks up to the process exit
  return *d;
}

Result<std::unique_ptr<const RE2>> Compile(const std::string& expr) {
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(expr, opts);
  if (!re->ok()) return Error::New("error parsing regexp: " + re->error());
  return std::unique_ptr<const RE2>(std::move(re));
}

}  // namespace bp::digest
