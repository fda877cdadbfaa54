// Go's runes and %q quoting: UTF-8 decoding, the printable-rune table and the escapes.
#include "core/text/gotext.h"

#include <algorithm>
#include <iterator>

#include "core/text/gotext_internal.h"

namespace bp::text {

using namespace detail;  // the helpers the Go text files share

namespace {

// Both ends are included. IsPrint searches the table by halves, so its ranges must be sorted by lo
// and must not overlap.
struct Range {
  uint32_t lo, hi;
};
constexpr Range kPrintRanges[] = {
#include "core/text/print_ranges.inc"
};

bool IsPrint(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // upper_bound gives the first range that starts after r, so the one before it is the only range
  // that can hold r. If there is none before it, r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](uint32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

// Writes one rune inside quotes. The order of tests matters: the quote and backslash are
// printable, so they must be escaped before the printable test lets them through.
void AppendQuotedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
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
    // Takes four bits at a time from the top, giving exactly four digits: 0x200B gives 2, 0, 0, b.
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

}  // namespace

namespace detail {

// Decodes one rune as Go's utf8.DecodeRuneInString: an invalid sequence gives RuneError, width 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // The bytes are read as unsigned, since the comparisons below would fail with a signed char. i
  // must be inside s.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    *width = 1;
    return c0;
  }
  size_t left = s.size() - i;
  *width = 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  // C3 A9 gives (3 << 6) | 0x29 = 0xE9, é.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left >= 2 && cont(i + 1)) {
      *width = 2;
      return ((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left >= 3 && cont(i + 1) && cont(i + 2)) {
      unsigned char c1 = b(i + 1);
      // Refuses overlong forms after 0xE0 and the surrogates D800 to DFFF after 0xED. The width is
      // still 1 here, so the caller tries again at the next byte.
      if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F)) return kRuneError;
      *width = 3;
      return ((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      unsigned char c1 = b(i + 1);
      // Refuses overlong forms after 0xF0 and values above 10FFFF after 0xF4.
      if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F)) return kRuneError;
      *width = 4;
      return ((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    }
  }
  return kRuneError;
}

void AppendRune(std::string& out, uint32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so kRuneError is written in
  // their place.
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

// An invalid byte counts as one rune, in step with DecodeRune.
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

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = DecodeRune(s, i, &w);
    // Width 1 tells a broken byte from a replacement rune really present in the text, which is
    // wider. The broken byte is kept as \xNN, so it is not lost.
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

// A raw Go string has no escapes, so a backquote, a control character other than tab, DEL, a byte
// order mark or invalid UTF-8 rules it out. Newline counts as a control character here.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    uint32_t r = DecodeRune(s, i, &w);
    i += w;
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

}  // namespace detail

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

}  // namespace bp::text
