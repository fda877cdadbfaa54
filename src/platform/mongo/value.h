#pragma once
// BSON documents as plain values, so code above the platform builds commands and reads replies
// without the driver's headers. Keys keep their order. Reading is lenient the way the agent's
// records are: int32, int64 and double all serve a numeric field, a missing key reads as the
// zero value, and only a field of a wrong kind is a decode error. Values are immutable once
// shared; distinct values may be used from any thread.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bp::mongo {

enum class Kind { Null, Bool, Int32, Int64, Double, String, Document, Array, DateTime, ObjectId, Binary, Other };

// The BSON type name of a kind, as decode errors print it ("int32", "document", ...).
std::string_view KindName(Kind k);

struct Field;

class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value String(std::string s);
  static Value DateTime(int64_t ms_since_epoch);
  static Value ObjectId(std::string hex24);
  static Value Binary(std::string bytes, uint8_t subtype = 0);
  static Value Doc();
  static Value Doc(std::initializer_list<Field> fields);
  static Value Array();
  static Value Array(std::initializer_list<Value> items);
  // A value of a kind this model does not take apart (regex, timestamp, decimal...), kept as its
  // relaxed extended JSON text so it can still be shown.
  static Value Other(std::string text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const { return kind_ == Kind::Int32 || kind_ == Kind::Int64 || kind_ == Kind::Double; }

  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }  // Int32, Int64, DateTime
  double double_value() const { return d_; }
  const std::string& string_value() const { return s_; }  // String, ObjectId hex, Binary bytes, Other text
  uint8_t binary_subtype() const { return static_cast<uint8_t>(i_); }

  // Document fields in order, and array items.
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<Value>& items() const { return items_; }

  // Builders: append a field (documents) or an item (arrays); return *this for chaining.
  Value& Append(std::string key, Value v);
  Value& Push(Value v);
  // Room for n more fields or items, for a caller that knows how many come.
  void Reserve(size_t n);

  // The first field of that key, or nullptr (also when this is not a document).
  const Value* Find(std::string_view key) const;
  // The first key of a document ("" when empty): a command's name.
  std::string_view FirstKey() const;

  // Relaxed extended JSON text of the value (documents as objects).
  std::string ToJson() const;

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Field> fields_;
  std::vector<Value> items_;
};

struct Field {
  std::string key;
  Value value;
};

// Lenient field readers over a document. Missing key (or a null value): the zero value.
// Wrong kind: an error "cannot decode <kind> into <wanted> (field <key>)".
Result<double> ReadDouble(const Value& doc, std::string_view key);  // int32, int64, double
Result<int64_t> ReadInt(const Value& doc, std::string_view key);    // a double is truncated
Result<std::string> ReadString(const Value& doc, std::string_view key);
Result<bool> ReadBool(const Value& doc, std::string_view key);  // bool, or a number != 0
// A sub-document or array; missing reads as an empty one of the wanted kind.
Result<Value> ReadDocument(const Value& doc, std::string_view key);
Result<Value> ReadArray(const Value& doc, std::string_view key);

// The BSON bytes of a document, and the document of BSON bytes from outside (validated first:
// a malformed or truncated input is an error, never a crash).
std::string EncodeBson(const Value& doc);
Result<Value> DecodeBson(std::string_view bytes);

}  // namespace bp::mongo
