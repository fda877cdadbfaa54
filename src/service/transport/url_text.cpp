#include "service/transport/url_text.h"

#include "core/text/ascii.h"
#include "core/text/gotext.h"

namespace bp::transport {
namespace {

Error ParseError(std::string_view raw, const std::string& reason) {
  return Error::New("parse " + text::Quote(RedactPassword(raw)) + ": " + reason);
}

// Gives -1 for a character that is no hex digit, so Unescape can use the same value for a digit
// cut off by the end of the text.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes: "%41" gives 4 << 4 | 1 = 0x41, the letter A. A "+" stays a plus. A
// cut-off escape such as "%4" at the end is an error.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? HexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexVal(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New("invalid URL escape " + text::Quote(s.substr(i, 3)));
    out += static_cast<char>(hi << 4 | lo);
    // Steps over both digits, so decoded text is not decoded again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

// Checks the form and not the range: a lone ":" passes, as the digit loop then has nothing to look
// at.
bool ValidPort(std::string_view port) {  // ":digits" or empty
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (text::IsAsciiAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

std::string RedactPassword(std::string_view raw) {
  size_t sep = raw.find("://");
  if (sep == std::string_view::npos) return std::string(raw);
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = raw.size();
  std::string_view authority = raw.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(raw);
  return std::string(raw.substr(0, start + colon + 1)) + "xxxxx" + std::string(raw.substr(start + at));
}

Result<Url> ParseUrl(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return ParseError(raw, "net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  Url u;
  // Scheme: letters first, then letters, digits, "+", "-", "."; anything else means none.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (text::IsAsciiAlpha(c)) continue;
    if (text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme = text::LowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty() && !rest.starts_with("/")) {
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return ParseError(raw, "first path segment in URL cannot contain colon");
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return ParseError(raw, "net/url: invalid userinfo");
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon));
      if (!user.ok()) return ParseError(raw, user.error().message());
      u.has_user = true;
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1));
        if (!pass.ok()) return ParseError(raw, pass.error().message());
        u.has_password = true;
        u.password = *pass;
      }
    }
    if (host.starts_with("[")) {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return ParseError(raw, "missing ']' in host");
      std::string_view port = host.substr(close + 1);
      if (!ValidPort(port)) return ParseError(raw, "invalid port " + text::Quote(port) + " after host");
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      std::string_view port = host.substr(colon);
      if (!ValidPort(port)) return ParseError(raw, "invalid port " + text::Quote(port) + " after host");
    }
    auto h = Unescape(host);
    if (!h.ok()) return ParseError(raw, h.error().message());
    u.host = *h;
  }
  u.path = std::string(rest);
  return u;
}

// For "[::1]:1080" the "]" is at 4 and the last colon at 5, which gives "::1" and "1080". The port
// is returned as text and may be empty, as for "h:".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Error::New("address " + std::string(hp) + ": " + why); };
  size_t last = hp.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (hp.starts_with("[")) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Has to come before the next test, which reads the character behind the "]".
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (close + 1 != last) return fail(hp[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, close - 1);
  } else {
    host = hp.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // The search starts at 1 to pass over a legal opening bracket; the next one starts behind the
  // matching "]" for the same reason.
  if (hp.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', hp.starts_with("[") ? hp.find(']') + 1 : 0) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(hp.substr(last + 1)));
}

}  // namespace bp::transport
