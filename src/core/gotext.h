#pragma once
// Go's printed and parsed text forms, which many of the agent's required texts depend on.
// Every function is pure and thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace bp::go {

using Duration = std::chrono::nanoseconds;

// %q: a double-quoted Go string literal with Go's escapes.
std::string Quote(std::string_view s);

// %v of a float64: shortest digits that read back; exponent form below 1e-4 and from 1e+06.
std::string FormatFloat(double v);
// strconv 'f' with shortest digits (NaN, +Inf, -Inf special-cased).
std::string FormatFloatFixed(double v);
// %.Nf (precision >= 0), as Go rounds it.
std::string FormatFloatPrec(double v, int precision);

// time.Duration's String(): "0s", "999ns", "1.5µs", "1.5ms", "1h30m0s", "-1.5s".
std::string FormatDuration(Duration d);
// time.ParseDuration, with Go's error texts ("time: missing unit in duration \"30\"", ...).
Result<Duration> ParseDuration(std::string_view s);

// strconv.ParseBool spellings: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// strconv.ParseInt / ParseUint with base 0 (0x, 0o, 0b prefixes, leading 0 octal, '_' rules),
// bit size 64. Error texts as Go's: strconv.ParseInt: parsing "x": invalid syntax / value out of range.
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
// strconv.ParseFloat bit size 64.
Result<double> ParseFloat(std::string_view s);

// One operand of Sprint and friends: its %v text and whether it is a string operand (Sprint
// puts a blank between two operands only when neither is a string).
struct Operand {
  std::string text;
  bool is_string = false;
};

Operand ToOperand(std::string_view s);
Operand ToOperand(const std::string& s);
Operand ToOperand(const char* s);
Operand ToOperand(bool b);
Operand ToOperand(double v);
Operand ToOperand(float v);
Operand ToOperand(const Error& e);  // "<nil>" when no error
Operand ToOperand(std::nullptr_t);  // "<nil>"
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
Operand ToOperand(T v) {
  return Operand{std::to_string(v), false};
}
Operand ToOperand(char c);  // a byte is a number in Go
template <class T>
Operand ToOperand(const std::vector<T>& v);
template <class K, class V>
Operand ToOperand(const std::map<K, V>& m);

// %v of a value: Sprint of one operand.
template <class T>
std::string V(const T& v) {
  return ToOperand(v).text;
}

std::string SprintOperands(const std::vector<Operand>& ops);
std::string SprintlnOperands(const std::vector<Operand>& ops);
// fmt.Sprintf over the verbs the agent uses: %s %d %v %q %x %X %016x %f %.2f %.f %g %t %T %%
// with flags '-', '0', '+', ' ', '#' (for %#v of simple values) and widths. A verb that does not
// fit its operand prints Go's "%!d(string=x)" form; missing operands print "%!s(MISSING)".
std::string SprintfOperands(std::string_view format, const std::vector<Operand>& ops);

template <class... A>
std::string Sprint(const A&... a) {
  return SprintOperands({ToOperand(a)...});
}
template <class... A>
std::string Sprintln(const A&... a) {
  return SprintlnOperands({ToOperand(a)...});
}
template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return SprintfOperands(format, {ToOperand(a)...});
}

template <class T>
Operand ToOperand(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += ToOperand(v[i]).text;
  }
  s += ']';
  return Operand{std::move(s), false};
}

template <class K, class V>
Operand ToOperand(const std::map<K, V>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) s += ' ';
    first = false;
    s += ToOperand(k).text;
    s += ':';
    s += ToOperand(val).text;
  }
  s += ']';
  return Operand{std::move(s), false};
}

}  // namespace bp::go
