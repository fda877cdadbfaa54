#include "platform/os/errno_text.h"

#include <string.h>

namespace bp::os {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: returns the text, in buf or static; never fails.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  // Past the end of the table the C library says "Unknown error N", Go says "errno N".
  if (s.rfind("Unknown error", 0) == 0) return "errno " + std::to_string(err);
  // The first letter lower-cased unless it starts an upper-case word ("RFS specific error").
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace bp::os
