#include "runtime/options/json_document.h"

#include <gtest/gtest.h>

#include <string>

namespace bp::options {
namespace {

std::string Nested(int levels, const std::string& inner = "1") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

// The error text of decoding `text`, or "" when it decodes.
std::string DecodeError(std::string_view text) {
  try {
    (void)ParseJsonDocument(text);
  } catch (const nlohmann::json::exception& e) {
    return JsonErrorText(e);
  }
  return "";
}

TEST(ParseJsonDocument, TheWholeTextIsTheDocumentAndTheFirstFaultIsReported) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a": [1, {"b": "c"}]})", ""},
      {"{\"a\": 1}\0"s, "parse error at byte 9: syntax error - invalid character '\\x00'"},
      {"{\"a\": \"x\0y\"}"s, "parse error at byte 9: syntax error - invalid character '\\x00'"},
      {"\0{}"s, "parse error at byte 1: syntax error - invalid character '\\x00'"},
      // A fault before the NUL is the text's first.
      {"{\"a\": x}\0"s, "parse error at line 1, column 7: syntax error while parsing value - invalid literal"},
      {Nested(kMaxJsonDepth), ""},
      {Nested(kMaxJsonDepth + 1), "parse error at byte 101: syntax error - values nested deeper than 100 levels"},
      {Nested(50000), "parse error at byte 101: syntax error - values nested deeper than 100 levels"},
      {std::string(50000, '['), "parse error at byte 101: syntax error - values nested deeper than 100 levels"},
      // A syntax fault before the limit is the first.
      {std::string(50000, '{'), "parse error at line 1, column 2: syntax error while parsing object key - unexpected '{'; expected string literal"},
      // Brackets inside strings do not nest.
      {"[\"" + std::string(500, '[') + "\"]", ""},
      {"[\"\\\"" + std::string(500, '{') + "\"]", ""},
      // Whichever comes first: deep nesting before a NUL, a NUL before deep nesting.
      {Nested(200) + "\0"s, "parse error at byte 101: syntax error - values nested deeper than 100 levels"},
      {"[\0"s + Nested(200), "parse error at byte 2: syntax error - invalid character '\\x00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(DecodeError(c.text), c.error);
  }
}

TEST(JsonErrorText, LeavesOutTheTagAndTheExcerptOfTheText) {
  // The excerpt would show the start of a secret whose string holds a bad escape.
  const std::string error = DecodeError(R"({"api-token": "s3cr3t\q"})");
  EXPECT_EQ(error.rfind("parse error at line 1, column 23: syntax error while parsing value - invalid string", 0), 0u)
      << error;
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
}

}  // namespace
}  // namespace bp::options
