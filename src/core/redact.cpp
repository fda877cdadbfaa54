#include "core/redact.h"

#include "core/text/ascii.h"

namespace bp {
namespace {

bool SchemeChar(char c, bool first) {
  if (text::IsAsciiAlpha(c)) return true;
  return !first && (text::IsAsciiDigit(c) || c == '+' || c == '-' || c == '.');
}

bool EndsAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || text::IsAsciiSpace(c);
}

}  // namespace

std::string RedactURLPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this offset has been copied to out
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // A scheme must stand right before "://".
    size_t start = pos;
    while (start > 0 && SchemeChar(text[start - 1], false)) --start;
    while (start < pos && !SchemeChar(text[start], true)) ++start;
    size_t auth = pos + 3;
    if (start == pos) {
      pos = auth;
      continue;
    }
    size_t end = auth;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    std::string_view authority = text.substr(auth, end - auth);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      size_t colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) {
        out.append(text.substr(done, auth + colon + 1 - done));
        out.append("xxxxx");
        done = auth + at;
      }
    }
    pos = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace bp
