#include "core/text/outside_text.h"

namespace bp::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t n = max_bytes;
  // Back off to the start of the character that the cut would split.
  while (n > 0 && IsContinuation(static_cast<unsigned char>(s[n]))) --n;
  return s.substr(0, n);
}

std::string ForLog(std::string_view s, size_t max_bytes) {
  const std::string_view kept = CutUtf8(s, max_bytes);
  std::string out;
  out.reserve(kept.size() + 8);
  for (size_t i = 0; i < kept.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(kept[i]);
    if (c < 0x20 || c == 0x7F) {
      AppendEscapedByte(out, c);
      continue;
    }
    if (c == 0xC2 && i + 1 < kept.size()) {  // U+0080..U+009F: the C1 controls (NEL among them)
      const unsigned char d = static_cast<unsigned char>(kept[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        AppendU(out, d);
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < kept.size() && static_cast<unsigned char>(kept[i + 1]) == 0x80) {
      const unsigned char d = static_cast<unsigned char>(kept[i + 2]);
      if (d == 0xA8 || d == 0xA9) {  // U+2028, U+2029
        AppendU(out, 0x2000u + (d - 0x80));
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  if (kept.size() < s.size()) {
    out += "...(";
    out += std::to_string(s.size());
    out += " bytes)";
  }
  return out;
}

std::string ForLog(const Error& err, size_t max_bytes) {
  if (!err) return "<nil>";
  return ForLog(err.message(), max_bytes);
}

}  // namespace bp::text
