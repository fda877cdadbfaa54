#include "runtime/options/json_document.h"

#include <algorithm>
#include <string>

#include "core/text/gotext.h"

namespace bp::options {
namespace {

[[noreturn]] void Fail(size_t byte, const std::string& what) {
  throw nlohmann::json::parse_error::create(101, byte, what, static_cast<const nlohmann::json*>(nullptr));
}

// The offset of the first '[' or '{' that opens a value deeper than the limit (outside strings),
// or npos. Brackets that do not balance are left to the parser.
size_t TooDeepAt(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

nlohmann::json ParseJsonDocument(std::string_view text) {
  // The parser takes a NUL for the end of its input and would quietly drop what follows; its
  // own stack is on the heap, but whoever walks a deep document recursively is not.
  const size_t nul = text.find('\0');
  const size_t deep = TooDeepAt(text.substr(0, nul));
  const size_t cut = std::min(nul, deep);
  const std::string_view head = text.substr(0, cut);
  try {
    nlohmann::json doc = nlohmann::json::parse(head.begin(), head.end());
    if (cut == std::string_view::npos) return doc;
  } catch (const nlohmann::json::parse_error& e) {
    // A fault before the cut is the text's first; one at the cut is the parser meeting its end.
    if (cut == std::string_view::npos || e.byte <= cut) throw;
  }
  if (cut == nul) Fail(nul + 1, "syntax error - invalid character '\\x00'");
  Fail(deep + 1, "syntax error - values nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
}

std::string JsonMemberText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return text::FormatFloat(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return text::FormatFloat(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return text::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) s += ' ';
        first = false;
        s += JsonMemberText(e);
      }
      return s + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann keeps object members in name order, as Go prints map keys.
      std::string s = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) s += ' ';
        first = false;
        s += it.key();
        s += ':';
        s += JsonMemberText(it.value());
      }
      return s + "]";
    }
    default:
      return "<nil>";
  }
}

std::string JsonErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  size_t excerpt = what.find("; last read: ");
  if (excerpt != std::string::npos) what.erase(excerpt);
  return what;
}

}  // namespace bp::options
