#include "core/text/ascii.h"

namespace bp::text {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

}  // namespace bp::text
