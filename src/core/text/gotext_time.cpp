/*
 * Builds the text form of a wall-clock instant in local time: seconds, trimmed fraction, then UTC
 * offset and zone name.
 */
#include <cstdio>
#include <ctime>

#include "core/text/gotext.h"

namespace bp::text {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so instants before 1970 need a borrow: -0.5 s gives secs 0 and
  // frac -500000000, which become -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[16];
    // Zero padding keeps the place value: 5000000 ns becomes 005000000, then .005.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  out += buf;
  return out;
}

}  // namespace bp::text
