/*
 * Renders values and printf-style formats as Go text, and parses numbers, booleans and durations
 * with Go's error wording. The ToOperand overloads turn a value into a tagged Operand that already
 * carries its plain text. Sprint and Sprintln only join those texts, while SprintfOperands scans
 * each directive and passes the operand to PrintOperand, which picks an integer, float or string
 * formatter by kind. Quoting, truncation and padding share DecodeRune, so they agree on what one
 * character is. Nothing is remembered between calls.
 */
#include "core/text/gotext.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace bp::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr uint32_t kRuneError = 0xFFFD;

// Both ends are inclusive.
struct Range {
  uint32_t lo, hi;
};
constexpr Range kPrintRanges[] = {
#include "core/text/print_ranges.inc"
};

// Decodes one rune as Go's utf8.DecodeRuneInString: an invalid sequence gives RuneError, width 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads s[i] unchecked, so callers must pass i < s.size().
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  // Callers advance by *width, so it is 1 before a check can fail: a broken sequence consumes one
  // byte and scanning resumes at the next.
  size_t left = s.size() - i;
  *width = 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && cont(i + 1)) {
      *width = 2;
      return ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left >= 3 && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = b(i + 1);
      // E0 with a second byte below A0 is an overlong form of a value under 0x800, and ED with one
      // above 9F would encode a surrogate. Both return while the width is still 1.
      if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F)) return kRuneError;
      *width = 3;
      return ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = b(i + 1);
      // The same two limits for four bytes: F0 below 90 is overlong for a value under 0x10000, and
      // F4 above 8F would exceed 0x10FFFF.
      if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F)) return kRuneError;
      *width = 4;
      return ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
  }
  return kRuneError;
}

// Encodes one rune as UTF-8. Surrogates and values above 0x10FFFF become U+FFFD, so the appended
// bytes are valid whatever comes in. Example: 0x20AC takes the three-byte branch and gives E2 82
// AC.
void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// ASCII is answered directly and the rest by binary search. upper_bound finds the first range
// starting after r, so the one before it is the only candidate. This needs kPrintRanges sorted by
// `lo` and free of overlaps.
bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](uint32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

// The unit of widths in Pad: runes, with an invalid byte counting as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t w;
    DecodeRune(s, i, &w);
    i += w;
    ++n;
  }
  return n;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// Appends one rune of a quoted literal, either as itself or as the shortest escape that fits.
// `quote` is the delimiter in use, so a single quote inside a double-quoted text stays bare.
void AppendQuotedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  // Tested before printability, because the delimiter and the backslash are printable and would
  // otherwise go out unescaped.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    // Writes the highest nibble first, with a fixed four digits here and eight below, so following
    // text cannot be read as part of the escape.
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = DecodeRune(s, i, &w);
    // Width 1 marks an undecodable byte, which is kept as \xNN. A real U+FFFD in the text decodes
    // with width 3 and is treated as an ordinary rune.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendQuotedRune(out, r, '"', ascii_only);
    }
    i += w;
  }
  out += '"';
  return out;
}

std::string QuoteRune(uint32_t r, bool ascii_only) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendQuotedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

// Tells whether a text can stand between backquotes unchanged. Such a literal has no escapes, so a
// backquote, a control character other than tab, DEL, a byte order mark or an invalid byte rules
// it out.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = DecodeRune(s, i, &w);
    i += w;
    // Multi-byte runes pass here, including a genuine U+FFFD. The RuneError test below therefore
    // sees only invalid bytes.
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// The time package's own quoting in its error texts: bytes outside printable ASCII as \x.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  // Goes by bytes rather than runes, so µ appears as \xc2\xb5 in the error text.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string ToCharsShortest(double v, std::chars_format fmt) {
  // The longest fixed form is a tiny value with its leading zeros, about 330 characters, so the
  // buffer holds any double.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

// A separate float overload because shortest means shortest for the type: 0.1f gives 0.1 here, but
// 0.10000000149011612 once widened to double.
std::string ToCharsShortest32(float v, std::chars_format fmt) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

// `prec` must not be negative, since it is added to the buffer size as a size_t. The fixed 400
// covers the sign, up to 309 integer digits and the point.
std::string ToCharsPrec(double v, std::chars_format fmt, int prec) {
  std::string buf(400 + static_cast<size_t>(prec), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

// Only for values already known to be infinite or NaN; a finite one would be reported as an
// infinity.
std::string SpecialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// %v of a float: shortest digits, exponent form when the decimal exponent is < -4 or >= 21
// (eprec 21) or >= 6 (eprec 6).
std::string FormatG(double v, bool is32) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  std::string sci = is32 ? ToCharsShortest32(static_cast<float>(v), std::chars_format::scientific)
                         : ToCharsShortest(v, std::chars_format::scientific);
  // The exponent is read back from the scientific text, so rounding is already settled. 1234567
  // gives 1.234567e+06, and 6 keeps that form; 123456 gives 5 and is formatted again as fixed.
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return is32 ? ToCharsShortest32(static_cast<float>(v), std::chars_format::fixed)
              : ToCharsShortest(v, std::chars_format::fixed);
}

// Callers pass the text as they received it, sign included, so the error quotes the whole input:
// strconv.ParseInt: parsing "-x": invalid syntax.
Error NumError(const char* fn, std::string_view s, const char* what) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": " + what);
}

// Sets bit 0x20, which folds ASCII letters. Other characters may change too, but none of them
// turns into a letter, so comparing the result with letters is exact.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Checks that each underscore stands between digits, or between a base prefix and a digit. `saw`
// remembers the last item: '^' start, '0' digit or prefix, '_' underscore, '!' anything else.
// 0x_1F and 1_000 pass; 1__0, 1_ and 1_.5 fail.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what allows an underscore right after it.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Syntax and range are kept apart because the callers word the two errors differently.
enum class UintStatus { kOk, kSyntax, kRange };

// Reads an unsigned number whose prefix chooses the base: 0b, 0o, 0x, a plain leading 0 for octal,
// otherwise decimal. It takes no sign. *out is 0 after a syntax error and the largest uint64 after
// a range error.
UintStatus ParseUintBase0(std::string_view s0, uint64_t* out) {
  *out = 0;
  if (s0.empty()) return UintStatus::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare 0x drops to the octal branch, where x
    // fails as a digit. A lone 0 also goes there and yields 0 from an empty rest; 0755 yields 493.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. In base 10 this is 1844674407370955162.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    // Letters were given values up to 35, so this one test rejects both 8 in octal and g in
    // hexadecimal.
    if (d >= base) return UintStatus::kSyntax;
    if (n >= cutoff) {
      *out = max;
      return UintStatus::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap. 18446744073709551616 reaches
    // 18446744073709551610 + 6, which becomes 0 and is caught as smaller than n.
    if (n1 < n) {
      *out = max;
      return UintStatus::kRange;
    }
    n = n1;
  }
  // Checks the text with its prefix, because an underscore directly after 0x is legal only in view
  // of that prefix.
  if (underscores && !UnderscoreOK(s0)) return UintStatus::kSyntax;
  *out = n;
  return UintStatus::kOk;
}

// Go's float literal grammar as strconv accepts it; on success `clean` holds the text without
// underscores, ready for strtod.
bool ValidFloatSyntax(std::string_view s, std::string* clean) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, underscores = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot only ends the mantissa. The length check further down then rejects the text,
      // as it does for 1.2.3.
      if (dot) break;
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  // Refuses texts with no digit at all, such as a lone dot, a sign or 0x.
  if (!digits) return false;
  // In hexadecimal e is a digit, so p marks the exponent there. The exponent's own digits are
  // decimal in both forms.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool edigits = false;
    for (; i < s.size(); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else if (s[i] >= '0' && s[i] <= '9') {
        edigits = true;
      } else {
        break;
      }
    }
    if (!edigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  // Works on `s`, not on the cleaned copy, since the underscores are gone from the latter.
  if (underscores && !UnderscoreOK(s)) return false;
  clean->clear();
  for (char c : s)
    if (c != '_') *clean += c;
  return true;
}

// Folds byte by byte. The casts matter because tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// ---- fmt's printer ----

struct FormatFlags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  // Presence is stored apart from the value because an explicit 0 has a meaning: %.0d prints
  // nothing for zero, while %d prints 0.
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

void WritePadding(std::string& out, int n, const FormatFlags& f) {
  // Callers pass width minus length without checking, so a text wider than its field arrives here
  // as a negative count.
  if (n <= 0) return;
  out.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

// Pads to the width in runes, not bytes: é in a field of 3 gets two spaces although it takes two
// bytes. Longer text is written whole.
void Pad(std::string& out, std::string_view s, const FormatFlags& f) {
  if (!f.wid_present || f.wid == 0) {
    out += s;
    return;
  }
  int width = f.wid - static_cast<int>(RuneCount(s));
  if (!f.minus) {
    WritePadding(out, width, f);
    out += s;
  } else {
    out += s;
    FormatFlags sp = f;
    // Zeros after the text would change a number's value, so padding on the right is spaces.
    sp.zero = false;
    WritePadding(out, width, sp);
  }
}

// Keeps the first `prec` runes and cuts only between runes: precision 2 turns héllo into hé. The
// result is a view into `s`.
std::string_view Truncate(std::string_view s, const FormatFlags& f) {
  if (f.prec_present) {
    size_t n = static_cast<size_t>(f.prec);
    for (size_t i = 0; i < s.size();) {
      if (n == 0) return s.substr(0, i);
      size_t w;
      DecodeRune(s, i, &w);
      i += w;
      --n;
    }
  }
  return s;
}

// Builds the number backwards, lowest digit first, then zeros, base prefix and sign, and reverses
// it at the end. Whatever must stand leftmost is therefore appended last.
void FmtInteger(std::string& out, uint64_t u, bool is_signed, int base, char verb, const FormatFlags& f0) {
  FormatFlags f = f0;
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating as unsigned gives the right magnitude for the smallest int64 too, 2^63, where signed
  // negation would overflow.
  if (negative) u = ~u + 1;
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of 0 prints no digits for zero, only the field's width in spaces.
    if (prec == 0 && u == 0) {
      FormatFlags sp = f;
      sp.zero = false;
      WritePadding(out, f.wid, sp);
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero padding becomes a digit count, so the zeros land between sign and digits. %05d of -42
    // gives one place to the sign, leaving 4 digits: -0042. A base prefix is not deducted and
    // comes on top.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;
  }
  std::string buf;
  do {
    buf += digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) buf += '0';
  if (f.sharp) {
    if (base == 2) {
      buf += 'b';
      buf += '0';
    } else if (base == 8) {
      // The last character is the leading digit at this point, so an octal number that already
      // starts with 0, such as zero itself, gets no second one.
      if (buf.back() != '0') buf += '0';
    } else if (base == 16) {
      buf += verb == 'X' ? 'X' : 'x';
      buf += '0';
    }
  }
  if (verb == 'O') {
    buf += 'o';
    buf += '0';
  }
  if (negative) {
    buf += '-';
  } else if (f.plus) {
    buf += '+';
  } else if (f.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  // Zeros were handled above. What is left to pad is spaces, also for %08.3d, where the precision
  // overrides the zero flag.
  f.zero = false;
  Pad(out, buf, f);
}

// Produces the number's text first, then settles sign and padding in one place for the verbs. A
// negative `prec` asks for the shortest digits that read back as the same value.
void FmtFloat(std::string& out, double v, bool is32, char verb, int prec, const FormatFlags& f0) {
  FormatFlags f = f0;
  std::string num;
  if (!std::isfinite(v)) {
    num = SpecialFloat(v);
  } else if (verb == 'g' || verb == 'G') {
    if (prec < 0) {
      num = FormatG(v, is32);
    } else {
      char buf[512];
      std::snprintf(buf, sizeof buf, verb == 'g' ? "%.*g" : "%.*G", prec == 0 ? 1 : prec, v);
      num = buf;
    }
  } else if (verb == 'x' || verb == 'X') {
    // Go writes "0x1.8p+00": a prefix and at least two exponent digits.
    std::string h = prec < 0 ? ToCharsShortest(std::fabs(v), std::chars_format::hex)
                             : ToCharsPrec(std::fabs(v), std::chars_format::hex, prec);
    // h[p + 1] is the exponent's sign, so its digits begin at p + 2. For 1.5, to_chars gives
    // 1.8p+0 and the single 0 is widened to 00.
    size_t p = h.find('p');
    std::string exp = h.substr(p + 2);
    if (exp.size() < 2) exp.insert(exp.begin(), '0');
    num = std::string(std::signbit(v) ? "-" : "") + "0x" + h.substr(0, p + 2) + exp;
    if (verb == 'X')
      for (char& c : num) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (verb == 'e' || verb == 'E') {
    num = prec < 0 ? ToCharsShortest(v, std::chars_format::scientific)
                   : ToCharsPrec(v, std::chars_format::scientific, prec);
  } else {  // 'f', 'F'
    num = prec < 0 ? ToCharsShortest(v, std::chars_format::fixed) : ToCharsPrec(v, std::chars_format::fixed, prec);
  }
  if (verb == 'E' || verb == 'G')
    for (char& c : num)
      if (c == 'e') c = 'E';
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are padded with spaces, as zeros in front would make no number. NaN also
    // drops the added plus unless a sign or space was asked for; +Inf keeps it.
    f.zero = false;
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    Pad(out, num, f);
    return;
  }
  if (f.plus || num[0] != '+') {
    // The sign goes before the zeros: %+08.2f of 3.14159 has +3.14, five characters, so three
    // zeros follow the plus and the result is +0003.14.
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      out += num[0];
      WritePadding(out, f.wid - static_cast<int>(num.size()), f);
      out.append(num, 1);
      return;
    }
    Pad(out, num, f);
    return;
  }
  // No sign was requested and the value is not negative, so the added plus is left out of both the
  // text and the width.
  Pad(out, std::string_view(num).substr(1), f);
}

// Callers admit only v, s, q, x and X; another verb would write nothing.
void FmtStringVerb(std::string& out, std::string_view s, char verb, const FormatFlags& f) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(out, Truncate(s, f), f);
      return;
    case 'q': {
      // Cut before quoting, so the precision counts the runes of the source and no escape is
      // split.
      std::string_view t = Truncate(s, f);
      if (f.sharp && CanBackquote(t)) {
        std::string q = "`";
        q += t;
        q += '`';
        Pad(out, q, f);
      } else {
        Pad(out, QuoteWith(t, f.plus), f);
      }
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
      size_t n = s.size();
      // For hexadecimal the precision counts bytes, unlike the runes of the other verbs.
      if (f.prec_present && static_cast<size_t>(f.prec) < n) n = static_cast<size_t>(f.prec);
      std::string buf;
      for (size_t i = 0; i < n; ++i) {
        if (f.space && i > 0) buf += ' ';
        // With a space flag each byte gets its own prefix, otherwise only the first. For hi, %#x
        // gives 0x6869 and the combined flags give 0x68 0x69.
        if (f.sharp && (f.space || i == 0)) {
          buf += '0';
          buf += verb;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        buf += digits[c >> 4];
        buf += digits[c & 0xF];
      }
      Pad(out, buf, f);
      return;
    }
    default:
      return;
  }
}

// Declared ahead because BadVerb and PrintOperand call each other.
void PrintOperand(std::string& out, const Operand& op, char verb, const FormatFlags& f, bool sharp_v);

// Reports a verb the kind does not support, such as %!d(string=hi). The value is printed with v,
// which PrintOperand accepts for each kind it lists, so the mutual recursion ends. Nil has no type
// to name and is written alone.
void BadVerb(std::string& out, const Operand& op, char verb, const FormatFlags& f) {
  out += "%!";
  AppendRune(out, static_cast<unsigned char>(verb));
  out += '(';
  if (op.kind == Operand::Kind::kNil) {
    out += "<nil>";
  } else {
    out += op.type.empty() ? std::string("?") : op.type;
    out += '=';
    PrintOperand(out, op, 'v', f, false);
  }
  out += ')';
}

std::string GoSyntax(const Operand& op);

// Writes one operand under one verb. %T and Go syntax apply to any kind and are settled first;
// after that the kind decides which verbs are valid, and the others go to BadVerb. It calls itself
// for the elements of slices and maps.
void PrintOperand(std::string& out, const Operand& op, char verb, const FormatFlags& f, bool sharp_v) {
  using K = Operand::Kind;
  if (verb == 'T') {
    Pad(out, op.kind == K::kNil ? std::string("<nil>") : (op.type.empty() ? std::string("?") : op.type), f);
    return;
  }
  if (sharp_v) {
    Pad(out, GoSyntax(op), f);
    return;
  }
  switch (op.kind) {
    case K::kNil:
      if (verb == 'v') {
        Pad(out, "<nil>", f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtStringVerb(out, op.text, verb, f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kBool:
      if (verb == 'v' || verb == 't') {
        Pad(out, op.i ? "true" : "false", f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kInt:
    case K::kUint: {
      bool is_signed = op.kind == K::kInt;
      uint64_t u = is_signed ? static_cast<uint64_t>(op.i) : op.u;
      // A value with its own text form (a duration) prints that for the text verbs.
      if (op.stringer && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        FmtStringVerb(out, op.text, verb, f);
        return;
      }
      switch (verb) {
        case 'v':
        case 'd': FmtInteger(out, u, is_signed, 10, verb, f); return;
        case 'b': FmtInteger(out, u, is_signed, 2, verb, f); return;
        case 'o':
        case 'O': FmtInteger(out, u, is_signed, 8, verb, f); return;
        case 'x':
        case 'X': FmtInteger(out, u, is_signed, 16, verb, f); return;
        case 'c': {
          std::string s;
          // Compared at full width before narrowing, since 0x100000041 cut to 32 bits would print
          // as A. Negative integers arrive as huge unsigned values and also become U+FFFD.
          AppendRune(s, u > 0x10FFFF ? kRuneError : static_cast<uint32_t>(u));
          Pad(out, s, f);
          return;
        }
        case 'q':
          Pad(out, QuoteRune(u > 0x10FFFF ? kRuneError : static_cast<uint32_t>(u), f.plus), f);
          return;
        case 'U': {
          char buf[32];
          // At least four digits, so 0x41 prints as U+0041.
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
          Pad(out, buf, f);
          return;
        }
        default: BadVerb(out, op, verb, f); return;
      }
    }
    case K::kFloat:
      switch (verb) {
        case 'v': FmtFloat(out, op.f, op.float32, 'g', -1, f); return;
        case 'g':
        case 'G':
        case 'e':
        case 'E': FmtFloat(out, op.f, op.float32, verb, f.prec_present ? f.prec : 6, f); return;
        case 'f':
        case 'F': FmtFloat(out, op.f, op.float32, 'f', f.prec_present ? f.prec : 6, f); return;
        case 'x':
        case 'X': FmtFloat(out, op.f, op.float32, verb, f.prec_present ? f.prec : -1, f); return;
        default: BadVerb(out, op, verb, f); return;
      }
    case K::kError:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtStringVerb(out, op.text, verb, f);
      } else {
        // Go prints the error's struct: &{ and its one text field under the verb }.
        out += "&{";
        // The text is passed on as a string operand, so an unsuited verb is reported inside the
        // braces: %d of an error boom gives &{%!d(string=boom)}.
        PrintOperand(out, ToOperand(std::string_view(op.text)), verb, f, false);
        out += '}';
      }
      return;
    case K::kOther:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtStringVerb(out, op.text, verb, f);
      } else {
        BadVerb(out, op, verb, f);
      }
      return;
    case K::kSlice:
    // Verb and flags go to the elements, not to the brackets around them: %02d of 1 and 2 gives
    // [01 02].
    case K::kMap: {
      if (op.kind == K::kSlice) {
        out += '[';
        for (size_t i = 0; i < op.elems.size(); ++i) {
          if (i) out += ' ';
          PrintOperand(out, op.elems[i], verb, f, false);
        }
      } else {
        out += "map[";
        // Map elements lie flat as key, value, key, value and are printed in stored order. The
        // bound i + 1 skips a key left without a value.
        for (size_t i = 0; i + 1 < op.elems.size(); i += 2) {
          if (i) out += ' ';
          PrintOperand(out, op.elems[i], verb, f, false);
          out += ':';
          PrintOperand(out, op.elems[i + 1], verb, f, false);
        }
      }
      out += ']';
      return;
    }
  }
}

// The text for %#v. Composites recurse here rather than through PrintOperand, so nested slices and
// maps show their types too.
std::string GoSyntax(const Operand& op) {
  using K = Operand::Kind;
  switch (op.kind) {
    case K::kNil: return "<nil>";
    case K::kString: return Quote(op.text);
    case K::kBool: return op.i ? "true" : "false";
    // A value with its own text form supplies separate Go syntax; for a duration that is the
    // nanosecond count.
    case K::kInt: return op.stringer ? op.go_syntax : std::to_string(op.i);
    case K::kUint: {
      std::string s;
      // Unsigned values appear in hexadecimal with a prefix: 255 becomes 0xff.
      FmtInteger(s, op.u, false, 16, 'x', FormatFlags{.sharp = true});
      return s;
    }
    case K::kFloat: return FormatG(op.f, op.float32);
    case K::kError: return op.go_syntax.empty() ? op.text : op.go_syntax;
    case K::kOther: return op.go_syntax.empty() ? op.text : op.go_syntax;
    case K::kSlice:
    case K::kMap: {
      std::string s = op.type + "{";
      if (op.kind == K::kSlice) {
        for (size_t i = 0; i < op.elems.size(); ++i) {
          if (i) s += ", ";
          s += GoSyntax(op.elems[i]);
        }
      } else {
        for (size_t i = 0; i + 1 < op.elems.size(); i += 2) {
          if (i) s += ", ";
          s += GoSyntax(op.elems[i]);
          s += ':';
          s += GoSyntax(op.elems[i + 1]);
        }
      }
      s += '}';
      return s;
    }
  }
  return op.text;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string FormatFloat(double v) { return FormatG(v, false); }

// Uses as few digits as read back to the same value, but no exponent however large or small it is.
std::string FormatFloatFixed(double v) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  return ToCharsShortest(v, std::chars_format::fixed);
}

std::string FormatFloatPrec(double v, int precision) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  // A negative precision counts as 0, because ToCharsPrec needs one that is not negative.
  return ToCharsPrec(v, std::chars_format::fixed, std::max(precision, 0));
}

// Writes the text from the end of the buffer towards its start, smallest unit first; `w` is the
// index of the first character in use. The longest result, -2562047h47m16.854775808s, fits with
// room to spare.
std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d.count());
  bool neg = d.count() < 0;
  // Unsigned negation also gives the magnitude of the smallest int64.
  if (neg) u = ~u + 1;
  // Writes the lowest `prec` digits as a fraction without trailing zeros and returns what lies
  // above them. For 1500 and 3 digits it skips two zeros, writes .5 and returns 1, giving 1.5µs.
  // An all-zero fraction gets no point either.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
    }
  };
  if (u < 1000000000ULL) {
    int prec;
    // Shared ending of ns, µs and ms; the branches below put the letter in front of it.
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes of µ go in last byte first, since the buffer fills backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Minutes appear once the value reaches 60 seconds, even when their remainder is 0. 3600
    // seconds leaves 60 minutes, which writes 0m and then 1h: 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

// Sums number and unit pairs such as 1h30m as an unsigned count of nanoseconds and applies the
// sign at the end. Errors quote the whole input, not the part already consumed.
Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  // 2^63 is one more than the largest positive duration. The loop allows it because the most
  // negative duration has that magnitude; the positive case is checked at the end.
  constexpr uint64_t kTop = 1ULL << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, fr = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so v * 10 plus a digit stays within 64 bits and the second
      // test can be trusted.
      if (v > kTop / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTop) return invalid();
    }
    s.remove_prefix(i);
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t k = 0;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Digits beyond what fits are consumed but ignored. `fr` and `scale` stop growing
        // together, so their ratio remains the fraction read so far.
        if (overflow) continue;
        if (fr > (kTop - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = fr * 10 + static_cast<uint64_t>(s[k] - '0');
        if (y > kTop) {
          overflow = true;
          continue;
        }
        fr = y;
        scale *= 10;
      }
      s.remove_prefix(k);
      post = pl2 != s.size();
    }
    // Digits are needed on at least one side of the point: 1.s and .5s are accepted, a lone .s is
    // not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so in 1h30m it is h. A space is taken as part
    // of the unit, which then matches none.
    size_t ui = 0;
    for (; ui < s.size(); ++ui) {
      char c = s[ui];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (ui == 0) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    std::string_view unit_text = s.substr(0, ui);
    s.remove_prefix(ui);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      // Accepts u, the micro sign U+00B5 and the Greek letter mu U+03BC.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000ULL;
    } else if (unit_text == "m") {
      unit = 60ULL * 1000000000ULL;
    } else if (unit_text == "h") {
      unit = 3600ULL * 1000000000ULL;
    } else {
      return Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    }
    // Division tests the product before it is formed, so the multiplication cannot wrap.
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (fr > 0) {
      // For 1.5h, fr is 5 and scale 10: 5 * (3600000000000 / 10) adds 1800000000000. The cast
      // drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(fr) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    d += v;
    if (d > kTop) return invalid();
  }
  // Negated while unsigned, so 2^63 becomes the smallest int64 without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kTop - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("ParseBool", s, "invalid syntax");
}

// A leading sign is a syntax error, even a plus.
Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v;
  switch (ParseUintBase0(s, &v)) {
    case UintStatus::kOk: return v;
    case UintStatus::kSyntax: return NumError("ParseUint", s, "invalid syntax");
    case UintStatus::kRange: break;
  }
  return NumError("ParseUint", s, "value out of range");
}

// Strips one sign and leaves the base and digits to ParseUintBase0. A sign alone or a second sign
// fails there as bad syntax.
Result<int64_t> ParseInt(std::string_view s0) {
  if (s0.empty()) return NumError("ParseInt", s0, "invalid syntax");
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  UintStatus st = ParseUintBase0(s, &un);
  if (st == UintStatus::kSyntax) return NumError("ParseInt", s0, "invalid syntax");
  constexpr uint64_t cutoff = 1ULL << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, the same digits
  // without the minus are out of range.
  if (st == UintStatus::kRange || (!neg && un >= cutoff) || (neg && un > cutoff))
    return NumError("ParseInt", s0, "value out of range");
  return neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Special names come before the grammar check, which would refuse their letters.
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean no sign was removed; a signed nan goes on to fail as bad syntax.
  if (EqualFold(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  if (!ValidFloatSyntax(s, &clean)) return NumError("ParseFloat", s, "invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // strtod may also set ERANGE when a value is too small. Only overflow is an error, so 1e-400
  // returns what strtod rounded it to.
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  return v;
}

Operand ToOperand(std::string_view s) {
  // The second value is is_string, which SprintOperands uses to decide on spaces. It is true only
  // for strings.
  Operand o{std::string(s), true};
  o.kind = Operand::Kind::kString;
  o.type = "string";
  return o;
}
Operand ToOperand(const std::string& s) { return ToOperand(std::string_view(s)); }
// A null pointer is treated as an empty string, since a string_view cannot be built from null.
Operand ToOperand(const char* s) { return ToOperand(std::string_view(s ? s : "")); }
Operand ToOperand(bool b) {
  Operand o{b ? "true" : "false", false};
  o.kind = Operand::Kind::kBool;
  o.i = b;
  o.type = "bool";
  return o;
}
Operand ToOperand(double v) {
  Operand o{FormatG(v, false), false};
  o.kind = Operand::Kind::kFloat;
  o.f = v;
  o.type = "float64";
  return o;
}
Operand ToOperand(float v) {
  Operand o{FormatG(v, true), false};
  o.kind = Operand::Kind::kFloat;
  o.f = v;
  // The value is stored widened to double; this flag makes FormatG narrow it again, so 0.1f prints
  // as 0.1.
  o.float32 = true;
  o.type = "float32";
  return o;
}
Operand ToOperand(const Error& e) {
  // An error without a failure prints as <nil>.
  if (e.ok()) return ToOperand(nullptr);
  Operand o{e.message(), false};
  o.kind = Operand::Kind::kError;
  o.type = "*errors.errorString";
  o.go_syntax = "&errors.errorString{s:" + Quote(e.message()) + "}";
  return o;
}
Operand ToOperand(std::nullptr_t) {
  Operand o{"<nil>", false};
  o.kind = Operand::Kind::kNil;
  return o;
}
Operand ToOperand(Duration d) {
  Operand o{FormatDuration(d), false};
  o.kind = Operand::Kind::kInt;
  o.i = d.count();
  o.type = "time.Duration";
  // Makes the text verbs use the readable form while %d still sees the number in `i`.
  o.stringer = true;
  o.go_syntax = std::to_string(d.count());
  return o;
}
// A char is a byte number, not a letter: 'A' prints as 65 under %v. The unsigned cast keeps bytes
// from 0x80 up positive.
Operand ToOperand(char c) {
  Operand o{std::to_string(static_cast<unsigned char>(c)), false};
  o.kind = Operand::Kind::kUint;
  o.u = static_cast<unsigned char>(c);
  o.type = "uint8";
  return o;
}
// The caller supplies all three forms: `text` for v, s, q and x, `go_syntax` for %#v, with `text`
// in its place when empty, and `type` for %T.
Operand CustomOperand(std::string text, std::string go_syntax, std::string type) {
  Operand o{std::move(text), false};
  o.kind = Operand::Kind::kOther;
  o.go_syntax = std::move(go_syntax);
  o.type = std::move(type);
  return o;
}

namespace detail {
// Must run after kind and elements are set, since it renders the text from them. The joining
// functions and the EXTRA list read only that text.
void FinishComposite(Operand& o) {
  std::string out;
  PrintOperand(out, o, 'v', FormatFlags{}, false);
  o.text = std::move(out);
}
}  // namespace detail

std::string SprintOperands(const std::vector<Operand>& ops) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < ops.size(); ++i) {
    bool is_string = ops[i].is_string;
    // A space goes only between two operands that are both not strings: 1, 2, "a", 3 gives 1 2a3.
    if (i > 0 && !is_string && !prev_string) out += ' ';
    out += ops[i].text;
    prev_string = is_string;
  }
  return out;
}

std::string SprintlnOperands(const std::vector<Operand>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) out += ' ';
    out += ops[i].text;
  }
  out += '\n';
  return out;
}

// Copies literal text and handles one directive per round: flags, width, precision, verb. `arg` is
// the next unused operand, and a * takes one before the value itself. Mistakes in the format are
// written into the output and do not stop the call.
std::string SprintfOperands(std::string_view format, const std::vector<Operand>& ops) {
  std::string out;
  out.reserve(format.size() + 16 * ops.size());
  size_t arg = 0;
  const size_t end = format.size();
  // Takes an operand for *, and uses it up even when it is unsuitable. On failure *v keeps its old
  // value.
  auto int_arg = [&](int* v) {
    if (arg >= ops.size()) return false;
    const Operand& o = ops[arg++];
    if (o.kind == Operand::Kind::kInt && o.i >= -1000000 && o.i <= 1000000) {
      *v = static_cast<int>(o.i);
      return true;
    }
    if (o.kind == Operand::Kind::kUint && o.u <= 1000000) {
      *v = static_cast<int>(o.u);
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    FormatFlags f;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order, so the two flags do not reach the formatters
        // together.
        f.zero = !f.minus;
      } else if (c == '+') {
        f.plus = true;
      } else if (c == '-') {
        f.minus = true;
        f.zero = false;
      } else if (c == ' ') {
        f.space = true;
      } else {
        break;
      }
    }
    if (i < end && format[i] == '*') {
      ++i;
      if (int_arg(&f.wid)) {
        f.wid_present = true;
        if (f.wid < 0) {
          // A negative width from an operand means left-justified in its absolute value.
          f.wid = -f.wid;
          f.minus = true;
          f.zero = false;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // Clamping at each digit keeps the product within int and limits the padding a format can
        // ask for.
        f.wid = std::min(f.wid * 10 + (format[i] - '0'), 1000000);
        f.wid_present = true;
        ++i;
      }
    }
    if (i < end && format[i] == '.') {
      ++i;
      // Set before any digit is seen, so a point alone means precision 0, as in %.f.
      f.prec_present = true;
      if (i < end && format[i] == '*') {
        ++i;
        if (!int_arg(&f.prec) || f.prec < 0) {
          f.prec = 0;
          // A bad or negative precision is reported and then treated as not given; the verb still
          // prints its operand.
          f.prec_present = false;
          out += "%!(BADPREC)";
        }
      } else {
        while (i < end && format[i] >= '0' && format[i] <= '9') {
          f.prec = std::min(f.prec * 10 + (format[i] - '0'), 1000000);
          ++i;
        }
      }
    }
    if (i >= end) {
      // The format ended inside a directive: 50% at the end gives 50%!(NOVERB).
      out += "%!(NOVERB)";
      break;
    }
    size_t w;
    uint32_t verb_rune = DecodeRune(format, i, &w);
    i += w;
    // %% takes no value operand and ignores its flags.
    if (verb_rune == '%') {
      out += '%';
      continue;
    }
    if (arg >= ops.size()) {
      out += "%!";
      AppendRune(out, verb_rune);
      out += "(MISSING)";
      continue;
    }
    const Operand& op = ops[arg++];
    bool sharp_v = false;
    if (verb_rune == 'v') {
      if (f.sharp) {
        // The flag is moved to sharp_v so that %#v selects Go syntax as a whole instead of the
        // prefixes # asks of other verbs.
        f.sharp = false;
        sharp_v = true;
      }
      if (f.plus) f.plus = false;  // %+v adds field names to records; simple values ignore it
    }
    // PrintOperand takes the verb as a char, so a verb outside ASCII has to be reported here,
    // using the operand's prepared text.
    if (verb_rune > 0x7F) {
      out += "%!";
      AppendRune(out, verb_rune);
      out += '(';
      out += op.kind == Operand::Kind::kNil ? "<nil>" : (op.type.empty() ? "?" : op.type) + "=" + op.text;
      out += ')';
      continue;
    }
    PrintOperand(out, op, static_cast<char>(verb_rune), f, sharp_v);
  }
  // Operands no directive used are listed at the end: %d with 1 and "a" gives 1%!(EXTRA string=a).
  if (arg < ops.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < ops.size(); ++k) {
      if (k > arg) out += ", ";
      if (ops[k].kind == Operand::Kind::kNil) {
        out += "<nil>";
      } else {
        out += ops[k].type.empty() ? std::string("?") : ops[k].type;
        out += '=';
        out += ops[k].text;
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace bp::text
