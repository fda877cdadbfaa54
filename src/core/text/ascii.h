#pragma once
// The ASCII text helpers every layer uses: white space as C's isspace in the "C" locale, and
// lower case of 'A'..'Z' only (every other byte, UTF-8 included, stays as it is). Pure and
// thread-safe.
#include <string>
#include <string_view>

namespace bp::text {

// ' ', '\t', '\n', '\v', '\f', '\r'.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerAscii(std::string_view s);

// `s` without the ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);
// `s` without the bytes of `cutset` at either end.
std::string_view Trim(std::string_view s, std::string_view cutset);

}  // namespace bp::text
