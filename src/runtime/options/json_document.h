#pragma once
// The one decoding rule for the JSON files an operator writes (option files, credentials files):
// the whole text is the document, a NUL byte included, and values nest at most kMaxJsonDepth
// levels, so a hostile file can neither end early nor exhaust the stack of whoever walks the
// result. Pure; safe from any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bp::options {

// Deep enough for any real file (they nest two or three levels).
inline constexpr int kMaxJsonDepth = 100;

// The document of `text`. Throws nlohmann::json::parse_error for bad syntax, for a NUL byte
// anywhere in the text ("invalid character '\x00'") and for a value nested deeper than
// kMaxJsonDepth ("values nested deeper than 100 levels"); whichever comes first in the text is
// the one reported, with its byte position.
nlohmann::json ParseJsonDocument(std::string_view text);

// A configuration-file member value in its default printed form: strings unchanged, true/false,
// numbers as float64 %v (1000000 -> "1e+06"), null "<nil>", arrays "[a b]", objects "map[k:v]".
std::string JsonMemberText(const nlohmann::json& value);

// The parser's message without its "[json.exception...] " tag and without the "; last read:"
// excerpt, which could show part of a secret from the file: "parse error at line 1, column 7:
// syntax error while parsing value - invalid literal".
std::string JsonErrorText(const nlohmann::json::exception& e);

}  // namespace bp::options
