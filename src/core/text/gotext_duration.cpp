// Go's time.Duration text, printed and parsed, with the time package's error texts.
#include "core/text/gotext.h"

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

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  constexpr uint64_t kTop = 1ULL << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, fr = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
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
    if (!pre && !post) return invalid();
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
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (fr > 0) {
      v += static_cast<uint64_t>(static_cast<double>(fr) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    d += v;
    if (d > kTop) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kTop - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

}  // namespace bp::text
