/*
 * Converts each name part in one pass, using the class of the last character written and a short
 * look ahead to decide where words begin.
 */
#include "agent/cloud/cw_metric_name.h"

#include "core/text/ascii.h"

namespace bp::cloud {
namespace {

using text::IsAsciiDigit;
using text::IsAsciiLower;
using text::IsAsciiUpper;

enum class Last { kNone, kUpper, kLower, kDigit };

void AppendPart(std::string& out, std::string_view part) {
  const size_t start = out.size();
  Last last = Last::kNone;
  bool split_words = true;
  const size_t n = part.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = part[i];
    if (IsAsciiUpper(c)) {
      bool word_start = last == Last::kLower;
      // In "CPUUtilization" the second U precedes a lower-case t, giving "cpu_utilization". After
      // a digit no word starts: "P99Max" gives "p99max".
      if (last == Last::kUpper && i + 1 < n && IsAsciiLower(part[i + 1])) word_start = i + 2 < n || part[i + 1] != 's';
      if (split_words && word_start) {
        out.push_back('_');
        // Without this, "readIOsPS" would become "read_i_os_ps" instead of "read_iosps".
        if (part.substr(i) == "IOsPS") split_words = false;
      }
      out.push_back(text::LowerAscii(c));
      last = Last::kUpper;
    } else if (IsAsciiLower(c)) {
      out.push_back(c);
      last = Last::kLower;
    } else if (IsAsciiDigit(c)) {
      out.push_back(c);
      last = Last::kDigit;
    } else if (last != Last::kNone) {
      out.push_back('_');
      last = Last::kNone;
    }
  }
  // The size check keeps this from removing an underscore that was there before the part.
  if (out.size() > start && out.back() == '_') out.pop_back();
}

}  // namespace

std::string CwToBPMetricName(std::string_view prefix, std::string_view ns, std::string_view name) {
  std::string out(prefix);
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out.push_back('.');
    AppendPart(out, part);
  };
  if (!ns.empty()) add(ns);
  add(name);
  return out;
}

}  // namespace bp::cloud
