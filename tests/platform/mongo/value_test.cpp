#include "platform/mongo/value.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/mongo/bson_internal.h"
#include "platform/mongo/field_reader.h"

namespace bp::mongo {
namespace {

using ::testing::HasSubstr;

std::string Bytes(const bson_t* b) { return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len); }

// A document whose only path nests `levels` levels in all (the outermost one included): each
// level a document {"a": ...} or an array [...], the innermost holding an int32.
std::string Nested(int levels, bool arrays) {
  // Built inside out as bytes: libbson's own builders recurse on nothing, but are slow at depth.
  std::string inner;
  auto wrap = [](uint8_t type, std::string_view key, std::string_view payload) {
    std::string d(4, '\0');
    d.push_back(static_cast<char>(type));
    d.append(key);
    d.push_back('\0');
    d.append(payload);
    d.push_back('\0');
    uint32_t n = static_cast<uint32_t>(d.size());
    for (int i = 0; i < 4; ++i) d[i] = static_cast<char>(n >> (8 * i));
    return d;
  };
  const uint8_t type = arrays ? 0x04 : 0x03;
  const char* key = arrays ? "0" : "a";
  inner = wrap(0x10, key, std::string("\x07\0\0\0", 4));
  if (levels == 1) return inner;
  for (int i = 2; i < levels; ++i) inner = wrap(type, key, inner);
  return wrap(type, "a", inner);
}

int Depth(const Value& v) {
  int depth = 0;
  Value at = v;
  while (at.kind() == Kind::Document || at.kind() == Kind::Array) {
    ++depth;
    auto items = at.items();
    if (items.empty()) break;
    at = items[0];
  }
  return depth;
}

TEST(MongoValue, NestingIsBoundedBeforeAnythingRecursiveReadsTheBytes) {
  struct Case {
    int levels;
    bool arrays;
    bool ok;
  } cases[] = {
      {1, false, true},
      {kMaxBsonDepth, false, true},
      {kMaxBsonDepth, true, true},
      {kMaxBsonDepth + 1, false, false},
      {kMaxBsonDepth + 1, true, false},
      {10000, false, false},  // 80 KB: beyond what the stack takes in libbson's validation
      {10000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.arrays ? " arrays" : " documents"));
    std::string bytes = Nested(c.levels, c.arrays);
    auto v = DecodeBson(bytes);
    if (c.ok) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(Depth(*v), c.levels);
      EXPECT_EQ(EncodeBson(*v), bytes);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), "invalid BSON document: nested deeper than 512 levels");
    }
  }
}

TEST(MongoValue, CodeWithScopeCountsItsScopeAsALevel) {
  // {"js": code_w_scope("x", scope)}: the scope is the second level.
  for (int scope_levels : {kMaxBsonDepth - 1, kMaxBsonDepth}) {
    SCOPED_TRACE(scope_levels);
    bson_t scope;
    std::string deep = Nested(scope_levels, false);
    ASSERT_TRUE(bson_init_static(&scope, reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
    bson_t doc = BSON_INITIALIZER;
    BSON_APPEND_CODE_WITH_SCOPE(&doc, "js", "x", &scope);
    auto v = DecodeBson(Bytes(&doc));
    if (scope_levels < kMaxBsonDepth) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(EncodeBson(*v), Bytes(&doc));
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_THAT(v.error().message(), HasSubstr("nested deeper than"));
    }
    bson_destroy(&doc);
  }
}

TEST(MongoValue, MalformedBytesAreErrors) {
  const std::string good = [] {
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&b, "s", "text");
    bson_t child;
    BSON_APPEND_DOCUMENT_BEGIN(&b, "d", &child);
    BSON_APPEND_INT32(&child, "i", 1);
    bson_append_document_end(&b, &child);
    std::string s = Bytes(&b);
    bson_destroy(&b);
    return s;
  }();
  ASSERT_TRUE(DecodeBson(good).ok());
  std::vector<std::string> bad = {
      "",
      std::string("\x05\0\0\0", 4),
      good.substr(0, good.size() - 1),
      good + std::string(1, '\0'),
  };
  // Every cut and every single-byte change in the structure: an error or a sound value, never a crash.
  for (size_t i = 0; i < good.size(); ++i) {
    bad.push_back(good.substr(0, i));
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x7f);
    bad.push_back(flipped);
  }
  std::string big_string = good;
  big_string[4 + 1 + 2] = '\x7f';  // the string's length far beyond the document
  bad.push_back(big_string);
  for (const auto& b : bad) {
    auto v = DecodeBson(b);
    if (v.ok()) {
      EXPECT_EQ(EncodeBson(*v), b);
    }
  }
  EXPECT_FALSE(DecodeBson(big_string).ok());
  EXPECT_FALSE(DecodeBson("").ok());
  EXPECT_FALSE(DecodeBson(good.substr(0, good.size() - 1)).ok());
}

// One field of every BSON type.
std::string EveryType() {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&b, "double", -0.5);
  BSON_APPEND_UTF8(&b, "string", "t\xc3\xa9xt");
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(&b, "document", &child);
  BSON_APPEND_INT32(&child, "k", 1);
  bson_append_document_end(&b, &child);
  BSON_APPEND_ARRAY_BEGIN(&b, "array", &child);
  BSON_APPEND_INT64(&child, "0", 2);
  BSON_APPEND_UTF8(&child, "1", "two");
  bson_append_array_end(&b, &child);
  const uint8_t bin[] = {0, 1, 2, 0xff};
  BSON_APPEND_BINARY(&b, "binary", BSON_SUBTYPE_UUID, bin, sizeof bin);
  BSON_APPEND_UNDEFINED(&b, "undefined");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(&b, "objectid", &oid);
  BSON_APPEND_BOOL(&b, "bool", true);
  BSON_APPEND_DATE_TIME(&b, "date", 1700000000123);
  BSON_APPEND_NULL(&b, "null");
  BSON_APPEND_REGEX(&b, "regex", "^ab", "i");
  BSON_APPEND_DBPOINTER(&b, "dbpointer", "db.coll", &oid);
  BSON_APPEND_CODE(&b, "code", "function() { return 1; }");
  BSON_APPEND_SYMBOL(&b, "symbol", "sym");
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "x", 1);
  BSON_APPEND_CODE_WITH_SCOPE(&b, "codewscope", "x + 1", &scope);
  bson_destroy(&scope);
  BSON_APPEND_INT32(&b, "int32", -7);
  BSON_APPEND_TIMESTAMP(&b, "timestamp", 1700000000, 3);
  BSON_APPEND_INT64(&b, "int64", -(1LL << 40));
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  BSON_APPEND_DECIMAL128(&b, "decimal", &dec);
  BSON_APPEND_MINKEY(&b, "minkey");
  BSON_APPEND_MAXKEY(&b, "maxkey");
  std::string s = Bytes(&b);
  bson_destroy(&b);
  return s;
}

TEST(MongoValue, EveryBsonTypeComesOutAsItCameIn) {
  const std::string bytes = EveryType();
  auto v = DecodeBson(bytes);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(EncodeBson(*v), bytes);
  // Taken apart and built again field by field, as a command built from a sample's filter is.
  Value rebuilt = Value::Doc();
  for (const auto& f : v->fields()) rebuilt.Append(f.key, f.value);
  EXPECT_EQ(EncodeBson(rebuilt), bytes);
  Value wrapped = Value::Doc({{"filter", *v}});
  auto back = DecodeBson(EncodeBson(wrapped));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeBson(*back->Find("filter")), bytes);

  struct Want {
    const char* key;
    Kind kind;
    uint8_t type;
  } wants[] = {{"double", Kind::Double, 0x01},    {"string", Kind::String, 0x02},   {"document", Kind::Document, 0x03},
               {"array", Kind::Array, 0x04},      {"binary", Kind::Binary, 0x05},   {"undefined", Kind::Null, 0x06},
               {"objectid", Kind::ObjectId, 0x07}, {"bool", Kind::Bool, 0x08},       {"date", Kind::DateTime, 0x09},
               {"null", Kind::Null, 0x0a},        {"regex", Kind::Other, 0x0b},     {"dbpointer", Kind::Other, 0x0c},
               {"code", Kind::Other, 0x0d},       {"symbol", Kind::Other, 0x0e},    {"codewscope", Kind::Other, 0x0f},
               {"int32", Kind::Int32, 0x10},      {"timestamp", Kind::Other, 0x11}, {"int64", Kind::Int64, 0x12},
               {"decimal", Kind::Other, 0x13},    {"minkey", Kind::Other, 0xff},    {"maxkey", Kind::Other, 0x7f}};
  ASSERT_EQ(v->size(), std::size(wants));
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    auto f = v->Find(w.key);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), w.kind);
    EXPECT_EQ(f->bson_type(), w.type);
  }
  EXPECT_EQ(v->Find("double")->double_value(), -0.5);
  EXPECT_EQ(v->Find("string")->string_value(), "t\xc3\xa9xt");
  EXPECT_EQ(v->Find("binary")->string_value(), std::string("\0\1\2\xff", 4));
  EXPECT_EQ(v->Find("binary")->binary_subtype(), 4);
  EXPECT_EQ(v->Find("objectid")->string_value(), "0123456789abcdef01234567");
  EXPECT_TRUE(v->Find("bool")->bool_value());
  EXPECT_EQ(v->Find("date")->int_value(), 1700000000123);
  EXPECT_EQ(v->Find("int32")->int_value(), -7);
  EXPECT_EQ(v->Find("int64")->int_value(), -(1LL << 40));
  EXPECT_EQ(v->Find("array")->items()[1].string_value(), "two");
  EXPECT_EQ(v->Find("document")->Find("k")->int_value(), 1);
  // The types this model does not take apart show as relaxed extended JSON.
  EXPECT_EQ(v->Find("decimal")->ToJson(), R"({ "$numberDecimal" : "1.5" })");
  EXPECT_THAT(v->Find("regex")->ToJson(), HasSubstr("$regularExpression"));
  EXPECT_THAT(v->Find("timestamp")->ToJson(), HasSubstr("$timestamp"));
}

// Elements read one at a time in place are the fields in order, for documents and arrays alike.
TEST(MongoValue, ElementsReadInPlaceAreTheFieldsInOrder) {
  auto v = DecodeBson(EveryType());
  ASSERT_TRUE(v.ok());
  for (const Value& container : {*v, *v->Find("array"), *v->Find("document"), Value::Doc(), Value::Array()}) {
    const std::vector<Field> fields = container.fields();
    size_t at = 0, n = 0;
    std::string_view key;
    Value element;
    while (container.NextElement(&at, &key, &element)) {
      ASSERT_LT(n, fields.size());
      EXPECT_EQ(key, fields[n].key);
      EXPECT_EQ(element.bson_type(), fields[n].value.bson_type());
      EXPECT_EQ(element.payload(), fields[n].value.payload());
      ++n;
    }
    EXPECT_EQ(n, fields.size());
  }
  size_t at = 0;
  std::string_view key;
  Value element;
  EXPECT_FALSE(v->Find("int32")->NextElement(&at, &key, &element));
  EXPECT_EQ(v->Find("string")->text_view(), "t\xc3\xa9xt");
  EXPECT_EQ(Value::String(std::string("a\0b", 3)).text_view(), std::string_view("a\0b", 3));
  EXPECT_EQ(v->Find("int32")->text_view(), "");
}

// A reply the driver hands over becomes the value as it is: a document in a block of its own is
// taken without a copy, a small one inside its bson_t is copied, malformed bytes are an error.
TEST(MongoValue, ADocumentTakenFromTheDriverIsTheSameDocument) {
  bson_t* big = bson_new();
  for (int i = 0; i < 20000; ++i) BSON_APPEND_UTF8(big, std::to_string(i).c_str(), "some text of a reply");
  bson_t* sub_doc = BCON_NEW("k", BCON_INT32(1));
  BSON_APPEND_DOCUMENT(big, "sub", sub_doc);
  bson_destroy(sub_doc);
  const std::string big_bytes = Bytes(big);
  bson_t small;
  bson_init(&small);
  BSON_APPEND_INT32(&small, "ok", 1);
  const std::string small_bytes = Bytes(&small);

  const uint8_t* big_block = bson_get_data(big);
  auto taken = internal::TakeBson(big);  // destroys `big`; its block is the value's now
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_EQ(EncodeBson(*taken), big_bytes);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(taken->payload().data()), big_block) << "copied";
  Value sub = *taken->Find("sub");
  sub.Append("added", Value::Int32(2));  // a view of the driver's block: appending copies it
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(EncodeBson(*taken), big_bytes);
  Value part = *taken->Find("7");
  taken = Value();
  EXPECT_EQ(part.string_value(), "some text of a reply");  // a view keeps the block alive

  auto from_small = internal::TakeBson(&small);
  ASSERT_TRUE(from_small.ok());
  EXPECT_EQ(EncodeBson(*from_small), small_bytes);

  // A string whose length runs past its document, in a block of its own.
  const std::string bad("\x0f\0\0\0\x02s\0\x40\0\0\0ab\0\0", 15);
  bson_t* corrupt = bson_new_from_data(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
  ASSERT_NE(corrupt, nullptr);
  auto refused = internal::TakeBson(corrupt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid BSON document: corrupt at byte 4");
}

TEST(MongoValue, BuiltValuesShareNothingWithWhatTheyWereBuiltFrom) {
  auto v = DecodeBson(EveryType());
  ASSERT_TRUE(v.ok());
  Value sub = *v->Find("document");
  Value copy = sub;
  sub.Append("added", Value::Int32(2));  // a view of the reply: appending copies it first
  EXPECT_EQ(sub.size(), 2u);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_EQ(v->Find("document")->size(), 1u);
  EXPECT_EQ(EncodeBson(*v), EveryType());
  Value arr = *v->Find("array");
  arr.Push(Value::Bool(false));
  EXPECT_EQ(arr.ToJson(), R"([ 2, "two", false ])");
  Value self = Value::Doc({{"a", Value::Int32(1)}});
  self.Append("again", self);
  EXPECT_EQ(self.ToJson(), R"({ "a" : 1, "again" : { "a" : 1 } })");
}

TEST(MongoFieldReader, ReadsLenientlyAndStopsAtTheFirstWrongKind) {
  Value doc = Value::Doc({{"i", Value::Double(3.9)},
                          {"s", Value::String("x")},
                          {"b", Value::Int32(1)},
                          {"d", Value::Doc({{"k", Value::Int32(1)}})},
                          {"n", Value::Null()}});
  int64_t i = -1, missing = -1;
  std::string s;
  bool b = false;
  Value d, n;
  EXPECT_FALSE(
      FieldReader(doc).Int("i", i).Int("missing", missing).Str("s", s).Bool("b", b).Sub("d", d).Sub("n", n).error());
  EXPECT_EQ(i, 3);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(d.Find("k")->int_value(), 1);
  EXPECT_EQ(n.kind(), Kind::Document);
  EXPECT_EQ(FieldReader(doc).Str("i", s).Int("s", i).error().message(), "cannot decode double into string (field i)");
  EXPECT_EQ(FieldReader(doc).Sub("s", d).error().message(), "cannot decode string into document (field s)");
  EXPECT_EQ(FieldReader(doc).Int("s", i).error().message(), "cannot decode string into an integer (field s)");
}

// Dates and object IDs are read only when the field holds one; the wanted type is named bare or
// with its article.
TEST(MongoFieldReader, ReadsDatesObjectIdsArraysAndNumbersInEitherWording) {
  const std::string hex = "0123456789abcdef01234567";
  Value doc = Value::Doc({{"when", Value::DateTime(1700000000000)},
                          {"id", Value::ObjectId(hex)},
                          {"list", Value::Array({Value::Int32(1)})},
                          {"x", Value::Int64(7)},
                          {"s", Value::String("t")}});
  int64_t when = -1, not_date = -1;
  std::string id = "kept", not_id = "kept";
  Value list;
  double x = 0;
  EXPECT_FALSE(FieldReader(doc)
                   .Date("when", when)
                   .Date("x", not_date)
                   .ObjectIdHex("id", id)
                   .ObjectIdHex("s", not_id)
                   .Array("list", list)
                   .Double("x", x)
                   .error());
  EXPECT_EQ(when, 1700000000000);
  EXPECT_EQ(not_date, -1);
  EXPECT_EQ(id, hex);
  EXPECT_EQ(not_id, "kept");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(x, 7.0);
  FieldReader(doc).Array("missing", list);
  EXPECT_EQ(list.kind(), Kind::Array);
  EXPECT_EQ(list.size(), 0u);

  struct Case {
    std::function<FieldReader&(FieldReader&)> read;
    const char *bare, *with_article;
  } cases[] = {
      {[&](FieldReader& r) -> FieldReader& { return r.Str("x", id); }, "cannot decode int64 into string (field x)",
       "cannot decode int64 into a string (field x)"},
      {[&](FieldReader& r) -> FieldReader& { return r.Sub("list", list); },
       "cannot decode array into document (field list)", "cannot decode array into a document (field list)"},
      {[&](FieldReader& r) -> FieldReader& { return r.Array("s", list); }, "cannot decode string into array (field s)",
       "cannot decode string into an array (field s)"},
      {[&](FieldReader& r) -> FieldReader& { return r.Int("s", when); },
       "cannot decode string into an integer (field s)", "cannot decode string into an integer (field s)"},
      {[&](FieldReader& r) -> FieldReader& { return r.Double("s", x); }, "cannot decode string into a number (field s)",
       "cannot decode string into a number (field s)"},
  };
  for (const auto& c : cases) {
    FieldReader bare(doc);
    EXPECT_EQ(c.read(bare).error().message(), c.bare);
    FieldReader with_article(doc, FieldReader::Naming::kArticle);
    EXPECT_EQ(c.read(with_article).error().message(), c.with_article);
  }
}

// Of several wrongly typed fields: the first read, after which nothing is read, or the first in
// the document, every field read; an error from within a field stands where that field does.
TEST(MongoFieldReader, NamesTheFirstWrongFieldReadOrTheFirstInTheDocument) {
  Value doc = Value::Doc({{"a", Value::String("x")},
                          {"b", Value::Int32(2)},
                          {"c", Value::Int32(3)},
                          {"d", Value::String("y")},
                          {"e", Value::Int32(5)}});
  using Order = FieldReader::Order;
  int64_t d = 0, e = 0;
  std::string b;
  FieldReader read_order(doc);
  read_order.Int("d", d).Str("b", b).Int("e", e);
  EXPECT_EQ(read_order.error().message(), "cannot decode string into an integer (field d)");
  EXPECT_EQ(e, 0);

  FieldReader reply_order(doc, FieldReader::Naming::kBare, Order::kReply);
  reply_order.Int("d", d).Int("e", e).Str("b", b);
  EXPECT_EQ(reply_order.error().message(), "cannot decode int32 into string (field b)");
  EXPECT_EQ(e, 5);
  reply_order.Int("a", d);
  EXPECT_EQ(reply_order.error().message(), "cannot decode string into an integer (field a)");

  FieldReader within(doc, FieldReader::Naming::kBare, Order::kReply);
  within.Fail("c", Error::New("inside c")).Int("d", d);
  EXPECT_EQ(within.error().message(), "inside c");
  within.Fail("e", Error::New("inside e")).Fail("b", Error::New("inside b"));
  EXPECT_EQ(within.error().message(), "inside b");
  EXPECT_EQ(FieldReader(doc).Fail("e", Error::New("inside e")).Fail("b", Error::New("inside b")).error().message(),
            "inside e");
}

}  // namespace
}  // namespace bp::mongo
