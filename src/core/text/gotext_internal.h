#pragma once
// What the files of Go's text forms share among themselves (runes and quoting, float text); not
// for use outside core/text. Pure and thread-safe.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bp::text::detail {

inline constexpr char kLowerHex[] = "0123456789abcdef";
inline constexpr char kUpperHex[] = "0123456789ABCDEF";
inline constexpr uint32_t kRuneError = 0xFFFD;

// Runes and quoting (gotext_quote.cpp).
// Decodes one rune as Go's utf8.DecodeRuneInString: an invalid sequence gives RuneError, width 1.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, uint32_t r);
size_t RuneCount(std::string_view s);
void AppendHexByte(std::string& out, unsigned char c);
std::string QuoteWith(std::string_view s, bool ascii_only);
std::string QuoteRune(uint32_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

// Float text (gotext_number.cpp).
std::string ToCharsShortest(double v, std::chars_format fmt);
std::string ToCharsPrec(double v, std::chars_format fmt, int prec);
// "NaN", "+Inf" or "-Inf".
std::string SpecialFloat(double v);
// %v of a float: shortest digits, exponent form when the decimal exponent is < -4 or >= 21
// (eprec 21) or >= 6 (eprec 6).
std::string FormatG(double v, bool is32);

}  // namespace bp::text::detail
