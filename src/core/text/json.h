#pragma once
// JSON as Go's encoding/json writes and reads it, for bodies the service reads byte for byte:
// Go's float text, its string escapes (<, >, & and U+2028/2029 in the \u form, invalid UTF-8 as
// U+FFFD), standard Base64 for byte lists, NaN and infinities refused. The record writers choose
// field order and omission; map writers sort keys by bytes. Reading goes through nlohmann-json
// with Go's member matching (exact name first, then without regard to ASCII case).
// A Writer is used by one thread; the free functions are thread-safe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bp::text {

// A JSON string literal with Go's escapes.
std::string QuoteString(std::string_view s);
// The same with "<", ">" and "&" left as they are when escape_html is false (Go's
// Encoder.SetEscapeHTML(false)); U+2028, U+2029 and invalid UTF-8 are still escaped.
std::string QuoteString(std::string_view s, bool escape_html);
// A float64 as Go writes it: shortest digits, plain between 1e-6 and 1e21, else 1e-7 / 1e+21.
// NaN and ±Inf are the error "json: unsupported value: NaN" ("+Inf", "-Inf").
Result<std::string> FormatNumber(double v);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard Base64 (Go also accepts unpadded input and ignores \r and \n).
Result<std::string> Base64Decode(std::string_view text);
// Valid JSON text without insignificant blanks, with Go's HTML escapes inside strings (a
// json.RawMessage as Go writes it). Invalid text is an error.
Result<std::string> Compact(std::string_view json);

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The member name; the value follows with one of the value calls.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void UintAsText(uint64_t v) { String(std::to_string(v)); }
  void Float(double v);  // NaN or ±Inf records the error and writes nothing
  void Bool(bool v);
  void Null();
  void Bytes(std::string_view bytes) { String(Base64Encode(bytes)); }
  // An already valid JSON value, compacted with Go's escapes (errors recorded).
  void Raw(std::string_view json);
  // A parsed JSON value as Go writes the equivalent interface{} (object keys sorted).
  void Value(const nlohmann::json& v);

  // Key-sorted maps of texts (std::map orders by bytes already).
  void StringMap(const std::map<std::string, std::string>& m);
  void StringList(const std::vector<std::string>& v);

  // Keeps at most `limit` bytes of text. Past it the writer only counts what it would write,
  // strings included, without building any of it: a caller that keeps only results within a
  // bound learns the size of a larger one without ever holding it. Set before writing.
  void KeepAtMost(size_t limit) { limit_ = limit; }
  // The size of the text written so far, also of text past the limit.
  size_t size() const { return counting_ ? counted_ : out_.size(); }

  // The first error, if any (then the output must not be used).
  const Error& error() const { return err_; }
  // The text written, or the first error; text past the limit is an error too.
  Result<std::string> Finish();

 private:
  void Separate();
  void Put(std::string_view s);
  void PutString(std::string_view s);  // quoted, with Go's escapes
  void StartCounting();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  size_t limit_ = SIZE_MAX;
  bool counting_ = false;  // past the limit: out_ is dropped and counted_ holds the size
  size_t counted_ = 0;
  Error err_;
};

// Go's struct-field matching: the member named exactly `key`, else the first whose name equals
// it without regard to ASCII case, else nullptr. `obj` that is not an object gives nullptr.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

// Parses a body; a syntax error keeps nlohmann's description.
Result<nlohmann::json> Parse(std::string_view body);

// Reads the members of one record as Go decodes a struct: members that are missing or null
// leave the field as it is, unknown members are ignored, and the first type mismatch is kept
// as Go's "json: cannot unmarshal <kind> into Go struct field <Record>.<key> of type <type>".
class FieldReader {
 public:
  FieldReader(const nlohmann::json& obj, std::string record);

  void String(std::string_view key, std::string& out);
  void OptString(std::string_view key, std::optional<std::string>& out);
  void Bool(std::string_view key, bool& out);
  void Int64(std::string_view key, int64_t& out);
  void Uint64(std::string_view key, uint64_t& out);
  void Uint32(std::string_view key, uint32_t& out);
  void Uint8(std::string_view key, uint8_t& out);
  void Float(std::string_view key, double& out);
  // An unsigned 64-bit number sent as a JSON string of decimal digits.
  void UintAsText(std::string_view key, uint64_t& out);
  void Bytes(std::string_view key, std::optional<std::string>& out);
  void StringList(std::string_view key, std::optional<std::vector<std::string>>& out);
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  void Uint64List(std::string_view key, std::vector<uint64_t>& out);
  void AnyValue(std::string_view key, nlohmann::json& out);  // any JSON value; null stays null
  void RawValue(std::string_view key, std::string& out);     // the value's compact text

  // A member holding a nested record; `read` decodes it and returns its error.
  template <class F>
  void Object(std::string_view key, F&& read) {
    const nlohmann::json* v = Find(key);
    if (!v) return;
    if (!v->is_object()) return Mismatch(key, *v, "object");
    Keep(read(*v));
  }
  // A member holding a list; `read_elem` decodes one element and returns its error.
  template <class F>
  void Array(std::string_view key, F&& read_elem) {
    const nlohmann::json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Mismatch(key, *v, "array");
    for (const auto& e : *v) Keep(read_elem(e));
  }
  // Whether the member is present and not null (for lists that distinguish never-made ones).
  bool Present(std::string_view key) const { return Find(key) != nullptr; }

  void Keep(Error e) {
    if (e && !err_) err_ = std::move(e);
  }
  const Error& error() const { return err_; }

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void Mismatch(std::string_view key, const nlohmann::json& v, std::string_view go_type);
  void NumberOutOfRange(std::string_view key, const nlohmann::json& v, std::string_view go_type);

  const nlohmann::json& obj_;
  std::string record_;
  Error err_;
};

// The kind name Go uses in its decode errors: "string", "number", "bool", "array", "object".
std::string JsonKind(const nlohmann::json& v);

}  // namespace bp::text
