#pragma once
// Go's printed and parsed text forms, which many of the agent's required texts depend on.
// Every function is pure and thread-safe.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bp::text {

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

// time.Time's String() in local time, without the monotonic reading:
// "2024-03-05 14:07:09.5 +0000 UTC" (fraction trimmed, left out when zero).
std::string FormatTime(std::chrono::system_clock::time_point t);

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
  enum class Kind : uint8_t { kOther, kString, kBool, kInt, kUint, kFloat, kNil, kError, kSlice, kMap };
  Operand() = default;
  Operand(std::string t, bool str) : text(std::move(t)), is_string(str) {}
  std::string text;  // the %v form
  bool is_string = false;
  Kind kind = Kind::kOther;
  int64_t i = 0;          // kInt, kBool (0/1)
  uint64_t u = 0;         // kUint
  double f = 0;           // kFloat
  bool float32 = false;   // a float32 prints with float32's shortest digits
  bool stringer = false;  // a number with its own text (a duration): %v %s %q %x print `text`
  std::string type;       // %T; empty prints as "?"
  std::string go_syntax;  // %#v; empty means text (or Go's form of the kind)
  std::vector<Operand> elems;  // kSlice elements; kMap keys and values alternating, keys sorted
};

// The Go name of a C++ value type, for %T and %#v (int -> "int", int64_t -> "int64", double ->
// "float64", std::string -> "string", std::vector<T> -> "[]T", std::map<K,V> -> "map[K]V").
template <class T>
std::string TypeName();

Operand ToOperand(std::string_view s);
Operand ToOperand(const std::string& s);
Operand ToOperand(const char* s);
Operand ToOperand(bool b);
Operand ToOperand(double v);
Operand ToOperand(float v);
Operand ToOperand(const Error& e);  // "<nil>" when no error
Operand ToOperand(std::nullptr_t);  // "<nil>"
Operand ToOperand(Duration d);  // time.Duration: %v is its String(), %d the nanoseconds
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, char>)
Operand ToOperand(T v) {
  Operand o{std::to_string(v), false};
  if constexpr (std::is_signed_v<T>) {
    o.kind = Operand::Kind::kInt;
    o.i = static_cast<int64_t>(v);
  } else {
    o.kind = Operand::Kind::kUint;
    o.u = static_cast<uint64_t>(v);
  }
  o.type = TypeName<T>();
  return o;
}
Operand ToOperand(char c);  // a byte is a number in Go
// An operand with a caller-given %v text, %#v text and %T name (records, errors of a named type).
Operand CustomOperand(std::string text, std::string go_syntax, std::string type);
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

namespace detail {
template <class T>
struct TypeNameOf {
  static std::string Get() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, unsigned char>) return "uint8";
    else if constexpr (std::is_same_v<T, signed char>) return "int8";
    else if constexpr (std::is_same_v<T, int>) return "int";
    else if constexpr (std::is_same_v<T, unsigned>) return "uint32";
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
    else if constexpr (std::is_integral_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, Duration>) return "time.Duration";
    else if constexpr (std::is_same_v<T, Error>) return "error";
    else if constexpr (std::is_convertible_v<T, std::string_view>) return "string";
    else return "?";
  }
};
template <class T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <class K, class V>
struct TypeNameOf<std::map<K, V>> {
  static std::string Get() { return "map[" + TypeNameOf<K>::Get() + "]" + TypeNameOf<V>::Get(); }
};
// The %v text of a slice or map operand from its elements.
void FinishComposite(Operand& o);
}  // namespace detail

template <class T>
std::string TypeName() {
  return detail::TypeNameOf<T>::Get();
}

// %#v of a map[string]string: map[string]string{"a":"1", "b":"2"}, keys in the map's order
// (sorted for std::map).
template <class M>
std::string SharpVStringMap(const M& m) {
  std::string s = "map[string]string{";
  bool first = true;
  for (const auto& [k, val] : m) {
    if (!first) s += ", ";
    first = false;
    s += Quote(k);
    s += ':';
    s += Quote(val);
  }
  s += '}';
  return s;
}

template <class T>
Operand ToOperand(const std::vector<T>& v) {
  Operand o;
  o.kind = Operand::Kind::kSlice;
  o.type = TypeName<std::vector<T>>();
  o.elems.reserve(v.size());
  for (const auto& e : v) o.elems.push_back(ToOperand(e));
  detail::FinishComposite(o);
  return o;
}

// std::map keeps its keys ordered as Go's printer sorts them for text and integer keys.
template <class K, class V>
Operand ToOperand(const std::map<K, V>& m) {
  Operand o;
  o.kind = Operand::Kind::kMap;
  o.type = TypeName<std::map<K, V>>();
  o.elems.reserve(m.size() * 2);
  for (const auto& [k, val] : m) {
    o.elems.push_back(ToOperand(k));
    o.elems.push_back(ToOperand(val));
  }
  detail::FinishComposite(o);
  return o;
}

}  // namespace bp::text
