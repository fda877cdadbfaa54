#pragma once
// The ASCII text helpers every layer uses, in place of <cctype>, whose answers depend on the
// process locale: white space as C's isspace in the "C" locale, letters and digits of ASCII
// only, and case changes of 'A'..'Z' / 'a'..'z' only (every other byte, UTF-8 included, stays as
// it is). Pure and thread-safe.
#include <string>
#include <string_view>

namespace bp::text {

// ' ', '\t', '\n', '\v', '\f', '\r'.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// JSON's white space: ' ', '\t', '\n', '\r' (no '\v' or '\f').
inline constexpr std::string_view kJsonSpace = " \t\n\r";

constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiAlpha(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }
constexpr bool IsAsciiHexDigit(char c) { return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char LowerAscii(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerAscii(std::string_view s);

// `s` is one or more ASCII digits.
constexpr bool AllAsciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsAsciiDigit(c)) return false;
  return true;
}
// `s` holds nothing but JSON white space (an empty `s` does).
constexpr bool OnlyJsonSpace(std::string_view s) { return s.find_first_not_of(kJsonSpace) == std::string_view::npos; }
// `a` and `b` are equal but for the case of ASCII letters.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// `s` without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);
// `s` without the bytes of `cutset` at either end.
std::string_view Trim(std::string_view s, std::string_view cutset);

}  // namespace bp::text
