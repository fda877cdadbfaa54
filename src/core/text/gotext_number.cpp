// Go's number texts: strconv's parsing (base prefixes, '_' rules, bools, floats) and float text.
#include "core/text/gotext.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/text/ascii.h"
#include "core/text/gotext_internal.h"

namespace bp::text {

using namespace detail;  // the helpers the Go text files share

namespace {

std::string ToCharsShortest32(float v, std::chars_format fmt) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

Error NumError(const char* fn, std::string_view s, const char* what) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + Quote(s) + ": " + what);
}

bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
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

enum class UintStatus { kOk, kSyntax, kRange };

UintStatus ParseUintBase0(std::string_view s0, uint64_t* out) {
  *out = 0;
  if (s0.empty()) return UintStatus::kSyntax;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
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
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      d = static_cast<unsigned>(LowerAscii(c) - 'a' + 10);
    } else {
      return UintStatus::kSyntax;
    }
    if (d >= base) return UintStatus::kSyntax;
    if (n >= cutoff) {
      *out = max;
      return UintStatus::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      *out = max;
      return UintStatus::kRange;
    }
    n = n1;
  }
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
  if (i + 1 < s.size() && s[i] == '0' && LowerAscii(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool digits = false, underscores = false, dot = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) break;
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && LowerAscii(s[i]) == (hex ? 'p' : 'e')) {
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
  if (underscores && !UnderscoreOK(s)) return false;
  clean->clear();
  for (char c : s)
    if (c != '_') *clean += c;
  return true;
}

}  // namespace

namespace detail {

std::string ToCharsShortest(double v, std::chars_format fmt) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  return std::string(buf, r.ptr);
}

std::string ToCharsPrec(double v, std::chars_format fmt, int prec) {
  std::string buf(400 + static_cast<size_t>(prec), '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, prec);
  buf.resize(static_cast<size_t>(r.ptr - buf.data()));
  return buf;
}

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
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return is32 ? ToCharsShortest32(static_cast<float>(v), std::chars_format::fixed)
              : ToCharsShortest(v, std::chars_format::fixed);
}

}  // namespace detail

std::string FormatFloat(double v) { return FormatG(v, false); }

std::string FormatFloatFixed(double v) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  return ToCharsShortest(v, std::chars_format::fixed);
}

std::string FormatFloatPrec(double v, int precision) {
  if (!std::isfinite(v)) return SpecialFloat(v);
  return ToCharsPrec(v, std::chars_format::fixed, std::max(precision, 0));
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return NumError("ParseBool", s, "invalid syntax");
}

Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v;
  switch (ParseUintBase0(s, &v)) {
    case UintStatus::kOk: return v;
    case UintStatus::kSyntax: return NumError("ParseUint", s, "invalid syntax");
    case UintStatus::kRange: break;
  }
  return NumError("ParseUint", s, "value out of range");
}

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
  if (EqualFoldAscii(body, "inf") || EqualFoldAscii(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFoldAscii(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  if (!ValidFloatSyntax(s, &clean)) return NumError("ParseFloat", s, "invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (errno == ERANGE && std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  return v;
}

}  // namespace bp::text
