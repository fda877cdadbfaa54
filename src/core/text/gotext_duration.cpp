// Go's time.Duration text, printed and parsed, with the time package's error texts.
#include "core/text/gotext.h"

#include "core/text/ascii.h"
#include "core/text/gotext_internal.h"

namespace bp::text {

using namespace detail;  // the helpers the Go text files share

namespace {

// The time package's own quoting in its error texts: bytes outside printable ASCII as \x.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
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

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d.count());
  bool neg = d.count() < 0;
  if (neg) u = ~u + 1;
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
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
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

namespace {

// The largest magnitude a duration holds: 1<<63 ns when negative, one less when not.
constexpr uint64_t kTop = 1ULL << 63;

// Takes the digits at the front of s into v; false when the number exceeds kTop.
bool TakeWhole(std::string_view& s, uint64_t* v) {
  size_t i = 0;
  for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
    if (*v > kTop / 10) return false;
    *v = *v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*v > kTop) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Takes the digits after a '.' into fr, scale being 10 to the number of digits kept; digits
// past what fits are dropped, as the time package drops them.
void TakeFraction(std::string_view& s, uint64_t* fr, double* scale) {
  bool overflow = false;
  size_t k = 0;
  for (; k < s.size() && IsAsciiDigit(s[k]); ++k) {
    if (overflow) continue;
    if (*fr > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *fr * 10 + static_cast<uint64_t>(s[k] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    *fr = y;
    *scale *= 10;
  }
  s.remove_prefix(k);
}

// Takes the unit: everything up to the next digit or '.'.
std::string_view TakeUnit(std::string_view& s) {
  size_t ui = 0;
  for (; ui < s.size(); ++ui) {
    char c = s[ui];
    if (c == '.' || IsAsciiDigit(c)) break;
  }
  std::string_view unit = s.substr(0, ui);
  s.remove_prefix(ui);
  return unit;
}

// Nanoseconds per unit; 0 for a unit the time package does not know.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000ULL;
  if (unit == "m") return 60ULL * 1000000000ULL;
  if (unit == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Adds one term, v.fr (fr over scale) units, to the total d; false when either exceeds kTop.
bool AddTerm(uint64_t* d, uint64_t v, uint64_t fr, double scale, uint64_t unit) {
  if (v > kTop / unit) return false;
  v *= unit;
  if (fr > 0) {
    v += static_cast<uint64_t>(static_cast<double>(fr) * (static_cast<double>(unit) / scale));
    if (v > kTop) return false;
  }
  *d += v;
  return *d <= kTop;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    // One term: a number with an optional fraction, then its unit.
    uint64_t v = 0, fr = 0;
    double scale = 1;
    if (!(s[0] == '.' || IsAsciiDigit(s[0]))) return invalid();
    const size_t before_whole = s.size();
    if (!TakeWhole(s, &v)) return invalid();
    const bool pre = before_whole != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_fraction = s.size();
      TakeFraction(s, &fr, &scale);
      post = before_fraction != s.size();
    }
    if (!pre && !post) return invalid();
    std::string_view unit_text = TakeUnit(s);
    if (unit_text.empty()) return Error::New("time: missing unit in duration " + TimeQuote(orig));
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0)
      return Error::New("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    if (!AddTerm(&d, v, fr, scale, unit)) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kTop - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace bp::text
