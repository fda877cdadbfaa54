/*
 * Turns numbers from AWS answers into int64_t values inside the caller's bounds. Text is parsed to
 * a double and, like a JSON float, ends in WholeNumber, while JSON integers are compared as
 * integers so that large ones lose no digits. Refusals are built in Refused.
 */
#include "platform/aws/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/text/gotext.h"
#include "platform/aws/aws_error.h"

namespace bp::aws {
namespace {

// Enough of a value to recognise it; an answer's field can be of any length.
constexpr size_t kShownBytes = 40;

Error Refused(std::string_view field, std::string_view shown, int64_t lo, int64_t hi) {
  std::string value(shown.substr(0, kShownBytes));
  if (shown.size() > kShownBytes) value += "...";
  return ToError(ApiError{"SerializationError",
                          text::Sprintf("%s %s is not a whole number from %d to %d", field, text::Quote(value), lo, hi),
                          0, ""});
}

}  // namespace

Result<int64_t> WholeNumber(std::string_view field, double v, std::string_view shown, int64_t lo, int64_t hi) {
  // Compared as doubles first: only a value inside the 64-bit range may be converted at all
  // (2^63 itself is not, though INT64_MAX rounds up to it).
  constexpr double kTwo63 = 9223372036854775808.0;
  // -2^63 is exactly a double and may pass, hence >= above but < below. 60.0 passes, 1.5 fails the
  // trunc test.
  if (!std::isfinite(v) || v != std::trunc(v) || v >= kTwo63 || v < -kTwo63) return Refused(field, shown, lo, hi);
  const auto whole = static_cast<int64_t>(v);
  if (whole < lo || whole > hi) return Refused(field, shown, lo, hi);
  return whole;
}

Result<int64_t> WholeNumberText(std::string_view field, std::string_view text, int64_t lo, int64_t hi) {
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  const char* begin = s.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n') ++begin;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  const char* rest = end;
  while (*rest == ' ' || *rest == '\t' || *rest == '\r' || *rest == '\n') ++rest;
  // end == begin means no number was read (empty or blank text); "5 s" stops at the "s" and is
  // refused too.
  if (end == begin || *rest != '\0') return Refused(field, text, lo, hi);
  return WholeNumber(field, v, text, lo, hi);
}

Result<int64_t> WholeNumberJson(std::string_view field, const nlohmann::json& v, int64_t lo, int64_t hi) {
  // Must come before is_number_integer, which is also true for unsigned values: 2^63 read as
  // int64_t would turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(u) < lo || static_cast<int64_t>(u) > hi)
      return Refused(field, v.dump(), lo, hi);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i < lo || i > hi) return Refused(field, v.dump(), lo, hi);
    return i;
  }
  if (v.is_number_float()) return WholeNumber(field, v.get<double>(), v.dump(), lo, hi);
  return Refused(field, v.dump(), lo, hi);
}

}  // namespace bp::aws
