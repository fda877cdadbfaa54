/*
 * Converts between document values and BSON in both directions, renders values as JSON text and
 * reads typed fields out of documents. Encoding walks the value tree: AppendDocument hands fields
 * to AppendValue, which goes back through AppendDocument or AppendArray for nested values.
 * Decoding mirrors it, with FromIter and FromChildren calling each other. A kind tag says which
 * storage member is meaningful, so the factories set both together. The Read functions share one
 * policy: an absent or null field gives an empty or zero result, and an unsuitable kind gives an
 * error naming the field.
 */
#include "platform/mongo/value.h"

#include <bson/bson.h>

#include <cmath>
#include <limits>

#include "platform/mongo/bson_internal.h"

namespace bp::mongo {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Document: return "document";
    case Kind::Array: return "array";
    case Kind::DateTime: return "datetime";
    case Kind::ObjectId: return "objectid";
    case Kind::Binary: return "binary";
    case Kind::Other: return "other";
  }
  return "other";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}
Value Value::Int32(int32_t n) {
  Value v;
  v.kind_ = Kind::Int32;
  v.i_ = n;
  return v;
}
Value Value::Int64(int64_t n) {
  Value v;
  v.kind_ = Kind::Int64;
  v.i_ = n;
  return v;
}
Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.d_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}
// Milliseconds since the Unix epoch, as BSON stores dates. The count shares i_ with the integer
// kinds, so only kind_ tells a date from an Int64.
Value Value::DateTime(int64_t ms) {
  Value v;
  v.kind_ = Kind::DateTime;
  v.i_ = ms;
  return v;
}
Value Value::ObjectId(std::string hex) {
  Value v;
  v.kind_ = Kind::ObjectId;
  v.s_ = std::move(hex);
  return v;
}
Value Value::Binary(std::string bytes, uint8_t subtype) {
  Value v;
  v.kind_ = Kind::Binary;
  v.s_ = std::move(bytes);
  // The bytes occupy s_, so the subtype goes into the otherwise idle i_.
  v.i_ = subtype;
  return v;
}
Value Value::Doc() {
  Value v;
  v.kind_ = Kind::Document;
  return v;
}
Value Value::Doc(std::initializer_list<Field> fields) {
  Value v = Doc();
  v.fields_.assign(fields.begin(), fields.end());
  return v;
}
Value Value::Array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}
Value Value::Array(std::initializer_list<Value> items) {
  Value v = Array();
  v.items_.assign(items.begin(), items.end());
  return v;
}
Value Value::Other(std::string text) {
  Value v;
  v.kind_ = Kind::Other;
  v.s_ = std::move(text);
  return v;
}

// Keeps insertion order and does not look for an existing key: appending "a" twice stores two
// fields, and Find returns the first. Order matters in commands, because the server takes the
// first key as the command name.
Value& Value::Append(std::string key, Value v) {
  fields_.push_back(Field{std::move(key), std::move(v)});
  return *this;
}
// Here n counts additional elements, not a total: a document with 3 fields and n = 4 asks for room
// for 7. Kinds without children ignore the call.
void Value::Reserve(size_t n) {
  if (kind_ == Kind::Document) {
    fields_.reserve(fields_.size() + n);
  } else if (kind_ == Kind::Array) {
    items_.reserve(items_.size() + n);
  }
}
Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return *this;
}

// The pointer leads into fields_, so a later Append to this value can leave it dangling.
const Value* Value::Find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f.value;
  return nullptr;
}

std::string_view Value::FirstKey() const { return fields_.empty() ? std::string_view() : fields_.front().key; }

namespace {

void AppendValue(bson_t* out, const std::string& key, const Value& v);

// BSON stores an array as a document keyed by decimal positions, so two items are written under
// "0" and "1". FromChildren drops these keys again and relies on the order alone.
void AppendArray(bson_t* out, const Value& arr) {
  for (size_t i = 0; i < arr.items().size(); ++i) AppendValue(out, std::to_string(i), arr.items()[i]);
}

void AppendValue(bson_t* out, const std::string& key, const Value& v) {
  const char* k = key.c_str();
  int kl = static_cast<int>(key.size());
  switch (v.kind()) {
    case Kind::Null: bson_append_null(out, k, kl); break;
    case Kind::Bool: bson_append_bool(out, k, kl, v.bool_value()); break;
    case Kind::Int32: bson_append_int32(out, k, kl, static_cast<int32_t>(v.int_value())); break;
    case Kind::Int64: bson_append_int64(out, k, kl, v.int_value()); break;
    case Kind::Double: bson_append_double(out, k, kl, v.double_value()); break;
    // Other shares the string case: the JSON text that FromIter kept goes out as a plain string,
    // so a timestamp, for example, does not regain its type when a decoded value is encoded.
    case Kind::String:
    case Kind::Other:
      bson_append_utf8(out, k, kl, v.string_value().data(), static_cast<int>(v.string_value().size()));
      break;
    case Kind::DateTime: bson_append_date_time(out, k, kl, v.int_value()); break;
    case Kind::ObjectId: {
      bson_oid_t oid;
      // The parser below does not report bad input, so the text is checked first. Text that is no
      // valid id becomes null, which keeps the field present.
      if (bson_oid_is_valid(v.string_value().c_str(), v.string_value().size())) {
        bson_oid_init_from_string(&oid, v.string_value().c_str());
        bson_append_oid(out, k, kl, &oid);
      } else {
        bson_append_null(out, k, kl);
      }
      break;
    }
    case Kind::Binary:
      bson_append_binary(out, k, kl, static_cast<bson_subtype_t>(v.binary_subtype()),
                         reinterpret_cast<const uint8_t*>(v.string_value().data()),
                         static_cast<uint32_t>(v.string_value().size()));
      break;
    case Kind::Document: {
      bson_t child;
      // Until the matching end call the child writes into the parent's buffer, so nothing else may
      // be appended to the parent in between.
      bson_append_document_begin(out, k, kl, &child);
      internal::AppendDocument(&child, v);
      bson_append_document_end(out, &child);
      break;
    }
    case Kind::Array: {
      bson_t child;
      bson_append_array_begin(out, k, kl, &child);
      AppendArray(&child, v);
      bson_append_array_end(out, &child);
      break;
    }
  }
}

Value FromIter(bson_iter_t* it);

// Replies hold thousands of small documents: sized once, they are not grown and moved field by
// field.
size_t CountRest(const bson_iter_t& it) {
  // Advancing a copy leaves the caller's iterator before its first element, ready for the real
  // pass. Nested levels are counted when FromChildren enters them.
  bson_iter_t probe = it;
  size_t n = 0;
  while (bson_iter_next(&probe)) ++n;
  return n;
}

Value FromChildren(bson_iter_t* it, bool array) {
  bson_iter_t child;
  Value out = array ? Value::Array() : Value::Doc();
  if (!bson_iter_recurse(it, &child)) return out;
  out.Reserve(CountRest(child));
  while (bson_iter_next(&child)) {
    if (array)
      out.Push(FromIter(&child));
    else
      out.Append(bson_iter_key(&child), FromIter(&child));
  }
  return out;
}

Value FromIter(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED: return Value::Null();
    case BSON_TYPE_BOOL: return Value::Bool(bson_iter_bool(it));
    case BSON_TYPE_INT32: return Value::Int32(bson_iter_int32(it));
    case BSON_TYPE_INT64: return Value::Int64(bson_iter_int64(it));
    case BSON_TYPE_DOUBLE: return Value::Double(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      // The explicit length keeps zero bytes inside the string, which BSON allows.
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return Value::String(std::string(s, len));
    }
    case BSON_TYPE_DATE_TIME: return Value::DateTime(bson_iter_date_time(it));
    case BSON_TYPE_OID: {
      // 24 hex digits and the terminating zero.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return Value::ObjectId(hex);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t st;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &st, &len, &data);
      return Value::Binary(std::string(reinterpret_cast<const char*>(data), len), static_cast<uint8_t>(st));
    }
    case BSON_TYPE_DOCUMENT: return FromChildren(it, false);
    case BSON_TYPE_ARRAY: return FromChildren(it, true);
    default: {
      // Shown, not taken apart: wrap the single value and keep its extended JSON text.
      bson_t tmp = BSON_INITIALIZER;
      bson_append_value(&tmp, "v", 1, bson_iter_value(it));
      size_t len = 0;
      char* json = bson_as_relaxed_extended_json(&tmp, &len);
      std::string text = json ? std::string(json, len) : std::string();
      bson_free(json);
      bson_destroy(&tmp);
      // Strip the wrapper {"v" : ... }.
      auto colon = text.find(':');
      // For { "v" : 1 } the text has 11 characters and the colon is at 6, so substr(8, 1) leaves
      // 1. The 4 covers the colon, the space after it and the closing space and brace.
      if (colon != std::string::npos && text.size() > colon + 3) text = text.substr(colon + 2, text.size() - colon - 4);
      return Value::Other(text);
    }
  }
}

}  // namespace

namespace internal {

void AppendDocument(bson_t* out, const Value& doc) {
  for (const auto& f : doc.fields()) AppendValue(out, f.key, f.value);
}

Value FromBson(const bson_t* doc) {
  Value out = Value::Doc();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return out;
  out.Reserve(CountRest(it));
  while (bson_iter_next(&it)) out.Append(bson_iter_key(&it), FromIter(&it));
  return out;
}

}  // namespace internal

std::string Value::ToJson() const {
  bson_t b = BSON_INITIALIZER;
  if (kind_ == Kind::Document)
    internal::AppendDocument(&b, *this);
  else
    AppendValue(&b, "v", *this);  // wrapped in {"v" : ...}, unwrapped below
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&b, &len);
  std::string text = json ? std::string(json, len) : std::string();
  bson_free(json);
  bson_destroy(&b);
  if (kind_ != Kind::Document) {
    // The first colon is the wrapper's even when the value has colons of its own, because the key
    // "v" comes before them.
    auto colon = text.find(':');
    if (colon != std::string::npos && text.size() > colon + 3) text = text.substr(colon + 2, text.size() - colon - 4);
  }
  return text;
}

namespace {

Error WrongKind(const Value& v, std::string_view wanted, std::string_view key) {
  return Error::New("cannot decode " + std::string(KindName(v.kind())) + " into " + std::string(wanted) +
                    " (field " + std::string(key) + ")");
}

}  // namespace

Result<double> ReadDouble(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return 0.0;
  if (v->kind() == Kind::Double) return v->double_value();
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return static_cast<double>(v->int_value());
  return WrongKind(*v, "a number", key);
}

Result<int64_t> ReadInt(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return v->int_value();
  if (v->kind() == Kind::Double) {
    double d = v->double_value();
    // Truncated as a conversion would; out-of-range and NaN values saturate instead of being undefined.
    if (std::isnan(d)) return int64_t{0};
    // The bound is 2^63, one more than the largest int64_t, so equality must saturate too. Values
    // between the bounds lose their fraction toward zero: -2.7 gives -2.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return WrongKind(*v, "an integer", key);
}

// Only real strings pass; numbers, object ids and the text of an Other value are refused, not
// converted.
Result<std::string> ReadString(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return std::string();
  if (v->kind() == Kind::String) return v->string_value();
  return WrongKind(*v, "a string", key);
}

// Numbers are accepted as flags because server replies often use them, as in "ok" : 1.0; any
// non-zero value is true.
Result<bool> ReadBool(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return false;
  if (v->kind() == Kind::Bool) return v->bool_value();
  if (v->kind() == Kind::Double) return v->double_value() != 0;
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return v->int_value() != 0;
  return WrongKind(*v, "a bool", key);
}

// An absent field yields an empty document, so reads chained on the result fall through to their
// own defaults.
Result<Value> ReadDocument(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return Value::Doc();
  if (v->kind() == Kind::Document) return *v;
  return WrongKind(*v, "a document", key);
}

Result<Value> ReadArray(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  if (!v || v->is_null()) return Value::Array();
  if (v->kind() == Kind::Array) return *v;
  return WrongKind(*v, "an array", key);
}

std::string EncodeBson(const Value& doc) {
  bson_t b = BSON_INITIALIZER;
  internal::AppendDocument(&b, doc);
  // The length must be passed because BSON is binary and contains zero bytes; even an empty
  // document takes 5 bytes, a 4-byte length and a terminator.
  std::string out(reinterpret_cast<const char*>(bson_get_data(&b)), b.len);
  bson_destroy(&b);
  return out;
}

Result<Value> DecodeBson(std::string_view bytes) {
  bson_t b;
  // This borrows the caller's bytes without copying, so b needs no destroy. It fails when the
  // length stored in the document disagrees with the size given.
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    return Error::New("invalid BSON document: bad length");
  size_t offset = 0;
  // FromBson requires a valid document, so the structure is checked before the walk; the flag
  // leaves out optional checks such as UTF-8.
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &offset))
    return Error::New("invalid BSON document: corrupt at byte " + std::to_string(offset));
  // Strings and binary data are copied into the result, which therefore does not depend on the
  // input buffer.
  return internal::FromBson(&b);
}

}  // namespace bp::mongo
