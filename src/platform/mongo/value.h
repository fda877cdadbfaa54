#pragma once
// BSON documents as plain values, so code above the platform builds commands and reads replies
// without the driver's headers. A value is a view of BSON bytes it shares with the document it
// came from: reading a reply copies nothing and takes apart nothing the caller does not ask for,
// and every value, of any BSON type, is written back exactly as it came in. Keys keep their
// order. Reading is lenient the way the agent's records are: int32, int64 and double all serve a
// numeric field, a missing key reads as the zero value, and only a field of a wrong kind is a
// decode error. Values are immutable once shared; distinct values may be used from any thread.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace bp::mongo {

// How deep documents and arrays may nest in any BSON that enters the process (the outermost
// document is level 1). Servers refuse to store documents nested beyond about 100 to 200 levels,
// so nothing sound comes near it, while every recursive walk of a value stays far inside a
// thread's stack at this depth.
inline constexpr int kMaxBsonDepth = 512;

// Null also stands for BSON undefined; Other is every type this model does not take apart
// (regex, timestamp, Decimal128, MinKey, MaxKey, JavaScript, symbol, DBPointer), which still
// keeps its type and bytes.
enum class Kind { Null, Bool, Int32, Int64, Double, String, Document, Array, DateTime, ObjectId, Binary, Other };

// The BSON type name of a kind, as decode errors print it ("int32", "document", ...).
std::string_view KindName(Kind k);

struct Field;
class SharedBytes;  // the bytes values share (bson_internal.h)

class Value {
 public:
  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Double(double v);
  static Value String(std::string_view s);
  static Value DateTime(int64_t ms_since_epoch);
  static Value ObjectId(std::string_view hex24);  // null when not 24 hex digits
  static Value Binary(std::string_view bytes, uint8_t subtype = 0);
  static Value Doc();
  static Value Doc(std::initializer_list<Field> fields);
  static Value Array();
  static Value Array(std::initializer_list<Value> items);

  Kind kind() const;
  // The BSON element type byte (0x0a for null).
  uint8_t bson_type() const { return type_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const {
    Kind k = kind();
    return k == Kind::Int32 || k == Kind::Int64 || k == Kind::Double;
  }

  bool bool_value() const;
  int64_t int_value() const;  // Int32, Int64, DateTime
  double double_value() const;
  // String text, ObjectId hex, Binary bytes, and the relaxed extended JSON text of an Other.
  std::string string_value() const;
  uint8_t binary_subtype() const;
  // The value's BSON bytes without type or key (a document's or array's whole encoding).
  std::string_view payload() const;

  // A string's text as a view of this value's bytes, for a text too large to copy (empty for
  // any other kind).
  std::string_view text_view() const;

  // Document fields in order, and array items: views of this value's bytes.
  std::vector<Field> fields() const;
  std::vector<Value> items() const;
  // The elements of a document or array one at a time, read in place, for a value too large to
  // list whole: `*at` starts at 0 and is moved past each element read; false when none is left
  // (at once for any other kind). The key views this value's bytes.
  bool NextElement(size_t* at, std::string_view* key, Value* element) const;
  // How many fields or items (0 for any other kind).
  size_t size() const;

  // Builders: append a field (documents) or an item (arrays); return *this for chaining.
  Value& Append(std::string_view key, const Value& v);
  Value& Push(const Value& v);
  // Room for about n more bytes, for a caller that knows what comes.
  void Reserve(size_t n);

  // The first field of that key (also none when this is not a document).
  std::optional<Value> Find(std::string_view key) const;
  // The first key of a document ("" when empty): a command's name.
  std::string_view FirstKey() const;

  // Relaxed extended JSON text of the value (documents as objects).
  std::string ToJson() const;

  // A value over checked bytes: `bytes` holds one whole document, which becomes the value.
  static Value OverDocument(std::shared_ptr<const SharedBytes> bytes);

 private:
  Value(uint8_t type, std::shared_ptr<const SharedBytes> buf, uint32_t off, uint32_t len)
      : buf_(std::move(buf)), off_(off), len_(len), type_(type) {}
  static Value Owned(uint8_t type, std::string payload);
  const uint8_t* data() const;
  // Makes this value the only owner of bytes holding exactly its payload.
  std::string& Own();
  void AppendElement(std::string_view key, const Value& v);

  std::shared_ptr<const SharedBytes> buf_;  // none for null
  uint32_t off_ = 0, len_ = 0;              // the payload within buf_
  uint32_t count_ = UINT32_MAX;             // items of an array being built, when known
  uint8_t type_ = 0x0a;
};

struct Field {
  std::string key;
  Value value;
};

// The error of a field `key` of the wrong kind: "cannot decode <kind> into <wanted> (field <key>)".
Error WrongKind(const Value& v, std::string_view wanted, std::string_view key);

// Lenient field readers over a document. Missing key (or a null value): the zero value.
// Wrong kind: the WrongKind error.
Result<double> ReadDouble(const Value& doc, std::string_view key);  // int32, int64, double
Result<int64_t> ReadInt(const Value& doc, std::string_view key);    // a double is truncated
Result<std::string> ReadString(const Value& doc, std::string_view key);
Result<bool> ReadBool(const Value& doc, std::string_view key);  // bool, or a number != 0
// A sub-document or array; missing reads as an empty one of the wanted kind.
Result<Value> ReadDocument(const Value& doc, std::string_view key);
Result<Value> ReadArray(const Value& doc, std::string_view key);

// Whether bytes from outside hold one well-formed BSON document nested at most kMaxBsonDepth
// levels: a walk of its own with an explicit stack, so it is safe to run before anything
// recursive (libbson's validation included) looks at the bytes.
Error CheckBson(std::string_view bytes);

// The BSON bytes of a document, and the document of BSON bytes from outside (checked first: a
// malformed, truncated or too deeply nested input is an error, never a crash).
std::string EncodeBson(const Value& doc);
Result<Value> DecodeBson(std::string_view bytes);

}  // namespace bp::mongo
