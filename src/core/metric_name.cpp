/*
 * Normalises text for metric names: one function narrows the character set, the other collapses
 * digit runs into '?', which scrubbing keeps.
 */
#include "core/metric_name.h"

namespace bp {

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= '0' && c <= '9') || c == '?' || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      // Separator runs collapse and leading ones vanish, but a trailing one stays: "--A b!" gives
      // "a_b_".
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_digits = false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_digits) {
      // Only a run's first digit leaves a mark: "db12x3" gives "db?x?".
      out += '?';
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace bp
