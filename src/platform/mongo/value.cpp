#include "platform/mongo/value.h"

#include <bson/bson.h>

#include <cmath>
#include <cstring>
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

namespace {

enum : uint8_t {
  kDouble = 0x01, kString = 0x02, kDocument = 0x03, kArray = 0x04, kBinary = 0x05, kUndefined = 0x06,
  kObjectId = 0x07, kBool = 0x08, kDateTime = 0x09, kNull = 0x0a, kRegex = 0x0b, kDbPointer = 0x0c,
  kCode = 0x0d, kSymbol = 0x0e, kCodeWithScope = 0x0f, kInt32 = 0x10, kTimestamp = 0x11, kInt64 = 0x12,
  kDecimal128 = 0x13, kMinKey = 0xff, kMaxKey = 0x7f,
};

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32; }
void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void AddLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void AddLe64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The payload size of an element of `type` whose payload starts at p (bytes already checked).
size_t PayloadSize(uint8_t type, const uint8_t* p) {
  switch (type) {
    case kDouble: case kDateTime: case kTimestamp: case kInt64: return 8;
    case kInt32: return 4;
    case kObjectId: return 12;
    case kBool: return 1;
    case kDecimal128: return 16;
    case kString: case kCode: case kSymbol: return 4 + Le32(p);
    case kDocument: case kArray: case kCodeWithScope: return Le32(p);
    case kBinary: return 5 + Le32(p);
    case kRegex: {
      size_t a = std::strlen(reinterpret_cast<const char*>(p)) + 1;
      return a + std::strlen(reinterpret_cast<const char*>(p + a)) + 1;
    }
    case kDbPointer: return 4 + Le32(p) + 12;
    default: return 0;  // undefined, null, MinKey, MaxKey
  }
}

// Walks the elements of a checked document's bytes: fn(key, type, payload offset, payload size)
// for each, offsets relative to `doc`; fn returns false to stop.
template <typename Fn>
void ForEach(const uint8_t* doc, Fn fn) {
  size_t end = Le32(doc) - 1, pos = 4;
  while (pos < end) {
    uint8_t type = doc[pos];
    const char* key = reinterpret_cast<const char*>(doc + pos + 1);
    size_t klen = std::strlen(key);
    size_t at = pos + 2 + klen;
    size_t n = PayloadSize(type, doc + at);
    if (!fn(std::string_view(key, klen), type, at, n)) return;
    pos = at + n;
  }
}

Error Corrupt(size_t at) { return Error::New("invalid BSON document: corrupt at byte " + std::to_string(at)); }

// A length-prefixed string at `at` within `limit` (its length counts the terminating zero).
inline bool StringAt(const uint8_t* p, size_t at, size_t limit, size_t* size) {
  if (limit - at < 4) return false;
  uint32_t len = Le32(p + at);
  if (len < 1 || len > limit - at - 4 || p[at + 4 + len - 1] != 0) return false;
  *size = 4 + static_cast<size_t>(len);
  return true;
}

// A zero-terminated string at `at` within `limit`.
inline bool CStringAt(const uint8_t* p, size_t at, size_t limit, size_t* size) {
  const void* z = std::memchr(p + at, 0, limit - at);
  if (!z) return false;
  *size = static_cast<size_t>(static_cast<const uint8_t*>(z) - (p + at)) + 1;
  return true;
}

// The payload size of an element that holds no document, at `at` and ending by `end`;
// false when it does not fit or its type is unknown.
inline bool LeafSize(const uint8_t* p, uint8_t type, size_t at, size_t end, size_t* out) {
  const size_t room = end - at;
  size_t size = 0;
  switch (type) {
    case kDouble: case kDateTime: case kTimestamp: case kInt64: size = 8; break;
    case kInt32: size = 4; break;
    case kObjectId: size = 12; break;
    case kDecimal128: size = 16; break;
    case kBool:
      if (room < 1 || p[at] > 1) return false;
      size = 1;
      break;
    case kUndefined: case kNull: case kMinKey: case kMaxKey: size = 0; break;
    case kString: case kCode: case kSymbol:
      if (!StringAt(p, at, end, &size)) return false;
      break;
    case kDbPointer:
      if (!StringAt(p, at, end, &size)) return false;
      size += 12;
      break;
    case kBinary: {
      if (room < 5) return false;
      uint32_t len = Le32(p + at);
      if (len > room - 5) return false;
      size = 5 + static_cast<size_t>(len);
      break;
    }
    case kRegex: {
      size_t a = 0, b = 0;
      if (!CStringAt(p, at, end, &a) || !CStringAt(p, at + a, end, &b)) return false;
      size = a + b;
      break;
    }
    default: return false;
  }
  if (size > room) return false;
  *out = size;
  return true;
}

// One walk of CheckBson: the cursor and each open document or array as the offset of its
// terminating zero byte, so nesting costs a vector entry and never a stack frame.
struct BsonWalk {
  const uint8_t* p;
  size_t pos = 4;
  std::vector<size_t> ends;

  BsonWalk(const uint8_t* bytes, size_t n) : p(bytes) {
    ends.reserve(16);
    ends.push_back(n - 1);
  }

  enum Opened { kOpened, kBad, kTooDeep };

  // Opens the document whose length field is at `at` and which must end by `limit`.
  Opened Open(size_t at, size_t limit) {
    if (limit - at < 5) return kBad;
    uint32_t len = Le32(p + at);
    if (len < 5 || len > limit - at || p[at + len - 1] != 0) return kBad;
    if (ends.size() >= static_cast<size_t>(kMaxBsonDepth)) return kTooDeep;
    ends.push_back(at + len - 1);
    pos = at + 4;
    return kOpened;
  }

  static Error Failed(Opened o, size_t element) {
    return o == kTooDeep
               ? Error::New("invalid BSON document: nested deeper than " + std::to_string(kMaxBsonDepth) + " levels")
               : Corrupt(element);
  }

  // Enters the document, array or code-with-scope element whose payload starts at `pos`.
  Error OpenNested(uint8_t type, size_t element, size_t end) {
    if (type != kCodeWithScope) {
      if (Opened o = Open(pos, end); o != kOpened) return Failed(o, element);
      return Error();
    }
    // int32 total, the code as a string, then the scope document, which is walked as one.
    const size_t room = end - pos;
    if (room < 4) return Corrupt(element);
    uint32_t total = Le32(p + pos);
    if (total < 14 || total > room) return Corrupt(element);
    size_t code = 0;
    if (!StringAt(p, pos + 4, pos + total, &code)) return Corrupt(element);
    const size_t scope = pos + 4 + code, limit = pos + total;
    if (Opened o = Open(scope, limit); o != kOpened) return Failed(o, element);
    if (ends.back() != limit - 1) return Corrupt(element);  // the scope must fill the rest exactly
    return Error();
  }
};

}  // namespace

Error CheckBson(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (n < 5 || Le32(p) != n || p[n - 1] != 0) return Error::New("invalid BSON document: bad length");
  BsonWalk w(p, n);
  while (!w.ends.empty()) {
    const size_t end = w.ends.back();
    if (w.pos == end) {
      w.ends.pop_back();
      ++w.pos;
      continue;
    }
    const size_t element = w.pos;
    const uint8_t type = p[w.pos++];
    size_t klen = 0;
    if (!CStringAt(p, w.pos, end, &klen)) return Corrupt(element);
    w.pos += klen;
    if (type == kDocument || type == kArray || type == kCodeWithScope) {
      if (Error e = w.OpenNested(type, element, end)) return e;
      continue;
    }
    size_t size = 0;
    if (!LeafSize(p, type, w.pos, end, &size)) return Corrupt(element);
    w.pos += size;
  }
  return Error();
}

// --- values ---

SharedBytes::~SharedBytes() {
  if (block_) bson_free(block_);
}

Value Value::Owned(uint8_t type, std::string payload) {
  auto buf = std::make_shared<SharedBytes>(std::move(payload));
  uint32_t len = static_cast<uint32_t>(buf->size());
  return Value(type, std::move(buf), 0, len);
}

Value Value::OverDocument(std::shared_ptr<const SharedBytes> bytes) {
  uint32_t len = static_cast<uint32_t>(bytes->size());
  return Value(kDocument, std::move(bytes), 0, len);
}

const uint8_t* Value::data() const {
  return buf_ ? reinterpret_cast<const uint8_t*>(buf_->data()) + off_ : nullptr;
}

std::string_view Value::payload() const {
  return buf_ ? std::string_view(buf_->data() + off_, len_) : std::string_view();
}

Value Value::Bool(bool b) { return Owned(kBool, std::string(1, b ? '\1' : '\0')); }
Value Value::Int32(int32_t n) {
  std::string s;
  AddLe32(s, static_cast<uint32_t>(n));
  return Owned(kInt32, std::move(s));
}
Value Value::Int64(int64_t n) {
  std::string s;
  AddLe64(s, static_cast<uint64_t>(n));
  return Owned(kInt64, std::move(s));
}
Value Value::Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string s;
  AddLe64(s, bits);
  return Owned(kDouble, std::move(s));
}
Value Value::String(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 5);
  AddLe32(s, static_cast<uint32_t>(text.size() + 1));
  s.append(text);
  s.push_back('\0');
  return Owned(kString, std::move(s));
}
Value Value::DateTime(int64_t ms) {
  std::string s;
  AddLe64(s, static_cast<uint64_t>(ms));
  return Owned(kDateTime, std::move(s));
}
Value Value::ObjectId(std::string_view hex) {
  if (!bson_oid_is_valid(hex.data(), hex.size())) return Value();
  std::string h(hex);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, h.c_str());
  return Owned(kObjectId, std::string(reinterpret_cast<const char*>(oid.bytes), 12));
}
Value Value::Binary(std::string_view bytes, uint8_t subtype) {
  std::string s;
  AddLe32(s, static_cast<uint32_t>(bytes.size()));
  s.push_back(static_cast<char>(subtype));
  s.append(bytes);
  return Owned(kBinary, std::move(s));
}
Value Value::Doc() { return Owned(kDocument, std::string("\x05\0\0\0\0", 5)); }
Value Value::Doc(std::initializer_list<Field> fields) {
  Value v = Doc();
  for (const auto& f : fields) v.Append(f.key, f.value);
  return v;
}
Value Value::Array() {
  Value v = Owned(kArray, std::string("\x05\0\0\0\0", 5));
  v.count_ = 0;
  return v;
}
Value Value::Array(std::initializer_list<Value> items) {
  Value v = Array();
  for (const auto& item : items) v.Push(item);
  return v;
}

Kind Value::kind() const {
  switch (type_) {
    case kNull: case kUndefined: return Kind::Null;
    case kBool: return Kind::Bool;
    case kInt32: return Kind::Int32;
    case kInt64: return Kind::Int64;
    case kDouble: return Kind::Double;
    case kString: return Kind::String;
    case kDocument: return Kind::Document;
    case kArray: return Kind::Array;
    case kDateTime: return Kind::DateTime;
    case kObjectId: return Kind::ObjectId;
    case kBinary: return Kind::Binary;
    default: return Kind::Other;
  }
}

bool Value::bool_value() const { return type_ == kBool && data()[0] != 0; }

int64_t Value::int_value() const {
  switch (type_) {
    case kInt32: return static_cast<int32_t>(Le32(data()));
    case kInt64: case kDateTime: return static_cast<int64_t>(Le64(data()));
    default: return 0;
  }
}

double Value::double_value() const {
  if (type_ != kDouble) return 0;
  uint64_t bits = Le64(data());
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

uint8_t Value::binary_subtype() const { return type_ == kBinary ? data()[4] : 0; }

std::string Value::string_value() const {
  switch (type_) {
    case kString: return std::string(reinterpret_cast<const char*>(data()) + 4, Le32(data()) - 1);
    case kObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, data(), 12);
      char hex[25];
      bson_oid_to_string(&oid, hex);
      return hex;
    }
    case kBinary:
      return std::string(reinterpret_cast<const char*>(data()) + 5, Le32(data()));
    default:
      return kind() == Kind::Other ? ToJson() : std::string();
  }
}

std::string_view Value::text_view() const {
  if (type_ != kString) return {};
  return std::string_view(reinterpret_cast<const char*>(data()) + 4, Le32(data()) - 1);
}

bool Value::NextElement(size_t* at, std::string_view* key, Value* element) const {
  if (type_ != kDocument && type_ != kArray) return false;
  const uint8_t* doc = data();
  const size_t pos = *at == 0 ? 4 : *at;
  if (pos >= len_ - 1) return false;
  const uint8_t type = doc[pos];
  const char* k = reinterpret_cast<const char*>(doc + pos + 1);
  const size_t klen = std::strlen(k);
  const size_t payload_at = pos + 2 + klen;
  const size_t n = PayloadSize(type, doc + payload_at);
  *key = std::string_view(k, klen);
  *element = Value(type, buf_, off_ + static_cast<uint32_t>(payload_at), static_cast<uint32_t>(n));
  *at = payload_at + n;
  return true;
}

std::vector<Field> Value::fields() const {
  std::vector<Field> out;
  if (type_ != kDocument && type_ != kArray) return out;
  out.reserve(size());
  ForEach(data(), [&](std::string_view key, uint8_t type, size_t at, size_t n) {
    out.push_back(
        Field{std::string(key), Value(type, buf_, off_ + static_cast<uint32_t>(at), static_cast<uint32_t>(n))});
    return true;
  });
  return out;
}

std::vector<Value> Value::items() const {
  std::vector<Value> out;
  if (type_ != kDocument && type_ != kArray) return out;
  out.reserve(size());
  ForEach(data(), [&](std::string_view, uint8_t type, size_t at, size_t n) {
    out.push_back(Value(type, buf_, off_ + static_cast<uint32_t>(at), static_cast<uint32_t>(n)));
    return true;
  });
  return out;
}

size_t Value::size() const {
  if (type_ != kDocument && type_ != kArray) return 0;
  size_t n = 0;
  ForEach(data(), [&](std::string_view, uint8_t, size_t, size_t) { return ++n, true; });
  return n;
}

std::optional<Value> Value::Find(std::string_view key) const {
  std::optional<Value> out;
  if (type_ != kDocument) return out;
  ForEach(data(), [&](std::string_view k, uint8_t type, size_t at, size_t n) {
    if (k != key) return true;
    out = Value(type, buf_, off_ + static_cast<uint32_t>(at), static_cast<uint32_t>(n));
    return false;
  });
  return out;
}

std::string_view Value::FirstKey() const {
  std::string_view out;
  if (type_ != kDocument) return out;
  ForEach(data(), [&](std::string_view k, uint8_t, size_t, size_t) { return out = k, false; });
  return out;
}

std::string& Value::Own() {
  if (!buf_ || buf_.use_count() != 1 || off_ != 0 || len_ != buf_->size() || !buf_->holds_text()) {
    buf_ = std::make_shared<SharedBytes>(std::string(payload()));
    off_ = 0;
  }
  // The only owner of a string of our own (made mutable, shared as const), so nothing else sees
  // it change.
  return *const_cast<SharedBytes&>(*buf_).text();
}

void Value::AppendElement(std::string_view key, const Value& v) {
  key = key.substr(0, key.find('\0'));  // a BSON key ends at its first zero byte
  // The value may view these very bytes; it is copied out before they change.
  std::string self;
  std::string_view pay = v.payload();
  if (v.buf_ && v.buf_ == buf_) pay = self = std::string(pay);
  std::string& b = Own();
  b.pop_back();
  b.reserve(b.size() + key.size() + pay.size() + 3);
  b.push_back(static_cast<char>(v.type_));
  b.append(key);
  b.push_back('\0');
  b.append(pay);
  b.push_back('\0');
  PutLe32(b, 0, static_cast<uint32_t>(b.size()));
  len_ = static_cast<uint32_t>(b.size());
}

Value& Value::Append(std::string_view key, const Value& v) {
  if (type_ == kDocument) AppendElement(key, v);
  return *this;
}

Value& Value::Push(const Value& v) {
  if (type_ != kArray) return *this;
  if (count_ == UINT32_MAX) count_ = static_cast<uint32_t>(size());
  AppendElement(std::to_string(count_), v);
  ++count_;
  return *this;
}

void Value::Reserve(size_t n) {
  if (type_ == kDocument || type_ == kArray) Own().reserve(len_ + n);
}

namespace internal {

Error CheckDocument(std::string_view bytes) {
  // Our own walk first: libbson's validation recurses once per level.
  if (Error e = CheckBson(bytes)) return e;
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
    return Error::New("invalid BSON document: bad length");
  size_t offset = 0;
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &offset))
    return Error::New("invalid BSON document: corrupt at byte " + std::to_string(offset));
  return {};
}

void AppendDocument(bson_t* out, const Value& doc) {
  if (doc.kind() != Kind::Document) return;
  bson_t view;
  std::string_view bytes = doc.payload();
  if (bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) bson_concat(out, &view);
}

Result<Value> FromBson(const bson_t* doc) {
  return DecodeBson(std::string_view(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
}

Result<Value> TakeBson(bson_t* doc) {
  // The driver's reply lives in a block of its own, which is taken as it is; a small one inside
  // the bson_t comes out in a new block.
  uint32_t len = 0;
  uint8_t* block = bson_destroy_with_steal(doc, true, &len);
  if (!block) return Error::New("invalid BSON document: bad length");
  auto bytes = std::make_shared<const SharedBytes>(block, len);
  if (Error e = CheckDocument(std::string_view(bytes->data(), bytes->size()))) return e;
  return Value::OverDocument(std::move(bytes));
}

}  // namespace internal

std::string Value::ToJson() const {
  // libbson writes whole documents only: anything else goes in as {"v": ...} and comes out bare.
  std::string wrapped;
  std::string_view doc = payload();
  if (type_ != kDocument) {
    AddLe32(wrapped, 0);
    wrapped.push_back(static_cast<char>(type_));
    wrapped.append("v", 2);
    wrapped.append(payload());
    wrapped.push_back('\0');
    PutLe32(wrapped, 0, static_cast<uint32_t>(wrapped.size()));
    doc = wrapped;
  }
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size())) return "";
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&b, &len);
  std::string text = json ? std::string(json, len) : std::string();
  bson_free(json);
  if (type_ != kDocument) {
    auto colon = text.find(':');
    if (colon != std::string::npos && text.size() > colon + 3) text = text.substr(colon + 2, text.size() - colon - 4);
  }
  return text;
}

Error WrongKind(const Value& v, std::string_view wanted, std::string_view key) {
  return Error::New("cannot decode " + std::string(KindName(v.kind())) + " into " + std::string(wanted) +
                    " (field " + std::string(key) + ")");
}

Result<double> ReadDouble(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return 0.0;
  if (v->kind() == Kind::Double) return v->double_value();
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return static_cast<double>(v->int_value());
  return WrongKind(*v, "a number", key);
}

Result<int64_t> ReadInt(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return v->int_value();
  if (v->kind() == Kind::Double) {
    double d = v->double_value();
    // Truncated as a conversion would; out-of-range and NaN values saturate instead of being undefined.
    if (std::isnan(d)) return int64_t{0};
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return WrongKind(*v, "an integer", key);
}

Result<std::string> ReadString(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return std::string();
  if (v->kind() == Kind::String) return v->string_value();
  return WrongKind(*v, "a string", key);
}

Result<bool> ReadBool(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return false;
  if (v->kind() == Kind::Bool) return v->bool_value();
  if (v->kind() == Kind::Double) return v->double_value() != 0;
  if (v->kind() == Kind::Int32 || v->kind() == Kind::Int64) return v->int_value() != 0;
  return WrongKind(*v, "a bool", key);
}

Result<Value> ReadDocument(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return Value::Doc();
  if (v->kind() == Kind::Document) return *v;
  return WrongKind(*v, "a document", key);
}

Result<Value> ReadArray(const Value& doc, std::string_view key) {
  auto v = doc.Find(key);
  if (!v || v->is_null()) return Value::Array();
  if (v->kind() == Kind::Array) return *v;
  return WrongKind(*v, "an array", key);
}

std::string EncodeBson(const Value& doc) {
  if (doc.kind() != Kind::Document) return std::string("\x05\0\0\0\0", 5);
  return std::string(doc.payload());
}

Result<Value> DecodeBson(std::string_view bytes) {
  if (Error e = internal::CheckDocument(bytes)) return e;
  return Value::OverDocument(std::make_shared<SharedBytes>(std::string(bytes)));
}

}  // namespace bp::mongo
