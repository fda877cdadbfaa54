#include "core/text/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace bp::text {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Go 1.19: json.Marshal(struct{B string; A int; M map[string]int; S []byte; N []int}{...}).
TEST(GoJson, MatchesGoReferenceLine) {
  Writer w;
  w.BeginObject();
  w.Key("B");
  w.String("<>&\u2028\x01\b\n\xff");
  w.Key("A");
  w.Int(2);
  w.Key("M");
  w.BeginObject();
  for (auto [k, v] : {std::pair{"B", 3}, {"a", 2}, {"b", 1}}) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.Key("S");
  w.Bytes("hi");
  w.Key("N");
  w.Null();
  w.EndObject();
  auto out = w.Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"B":"\u003c\u003e\u0026\u2028\u0001\u0008\n\ufffd","A":2,"M":{"B":3,"a":2,"b":1},"S":"aGk=","N":null})");
}

// A writer kept to a limit writes what an unlimited one writes while it fits, and past the limit
// counts exactly what it would have written, through keys and strings of every escape.
TEST(GoJson, AWriterKeptToALimitCountsWhatItDoesNotKeep) {
  const std::string odd = "<>&\"\\\n\x01 \xe2\x80\xa8 \xc3\xa9 \xf0\x9f\x98\x80 \xff\xed\xa0\x80 plain";
  const nlohmann::json value = {{"k" + odd, {1, -2, 0.5, true, nullptr, odd}},
                                {"big", std::string(5000, 'x') + odd},
                                {"nested", {{"a", {{"b", {{"c", odd}}}}}}}};
  Writer whole;
  whole.Value(value);
  const std::string want = *whole.Finish();
  for (size_t limit : {size_t{0}, size_t{1}, size_t{40}, want.size() - 5001, want.size() - 1, want.size(),
                       want.size() + 1}) {
    SCOPED_TRACE(limit);
    Writer w;
    w.KeepAtMost(limit);
    w.Value(value);
    EXPECT_EQ(w.size(), want.size());
    auto got = w.Finish();
    if (limit >= want.size()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "json: text of " + std::to_string(want.size()) + " bytes is over the limit of " + std::to_string(limit) + " bytes");
    }
  }
  // A string far over the limit is counted as its escapes would write it: six bytes a '<'.
  Writer w;
  w.KeepAtMost(10);
  w.String(std::string(1 << 20, '<'));
  EXPECT_EQ(w.size(), (size_t{6} << 20) + 2);
}

TEST(GoJson, FloatsAsGoWritesThem) {
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},           {2, "2"},          {-0.5, "-0.5"},  {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},  {1.5e21, "1.5e+21"}, {123456789, "123456789"}, {0.1, "0.1"}, {1e300, "1e+300"},
      {5e-324, "5e-324"}, {-0.0, "-0"},      {12345678.9, "12345678.9"},
  };
  for (const auto& c : cases) {
    auto s = FormatNumber(c.v);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.want) << c.v;
  }
}

TEST(GoJson, NonFiniteFloatIsAnErrorNotNull) {
  for (auto [v, msg] : {std::pair{std::nan(""), "json: unsupported value: NaN"},
                        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
                        {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    Writer w;
    w.BeginObject();
    w.Key("x");
    w.Float(v);
    w.EndObject();
    auto out = w.Finish();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), msg);
  }
}

TEST(GoJson, StringEscapes) {
  EXPECT_EQ(QuoteString("a\"\\/\x7f\x1f\b\f\u2029\xc3\xa9\xc3"), R"("a\"\\/)"
                                                                  "\x7f"
                                                                  R"(\u001f\u0008\u000c\u2029)"
                                                                  "\xc3\xa9"
                                                                  R"(\ufffd")");
  EXPECT_EQ(QuoteString("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")");  // a surrogate is not UTF-8
  EXPECT_EQ(QuoteString("\0"sv), R"("\u0000")");
}

TEST(GoJson, Base64RoundTrip) {
  for (std::string s : {""s, "a"s, "ab"s, "abc"s, "abcd"s, "\0\xff\x10"s}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_FALSE(Base64Decode("YW=J").ok());
  EXPECT_FALSE(Base64Decode("Y").ok());
  EXPECT_FALSE(Base64Decode("YW*j").ok());
}

TEST(GoJson, RawValuesAreCompactedWithGoEscapes) {
  auto c = Compact(R"( { "a" : [1, 2 ,"<x> \u0041"] } )");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, R"({"a":[1,2,"\u003cx\u003e \u0041"]})");
  EXPECT_FALSE(Compact("{").ok());
  EXPECT_FALSE(Compact("").ok());
}

TEST(GoJson, ParsedValuesKeepGoNumberForms) {
  auto v = Parse(R"({"z":1.0,"a":[18446744073709551615,-3,2.5e-7],"m":{"k":"<"}})");
  ASSERT_TRUE(v.ok());
  Writer w;
  w.Value(*v);
  auto out = w.Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":[18446744073709551615,-3,2.5e-7],"m":{"k":"\u003c"},"z":1})");
}

TEST(GoJson, MemberMatchingIgnoresCaseButPrefersExact) {
  auto v = Parse(R"({"NAME":"upper","name":"lower","Other":1})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(FindMember(*v, "name")->get<std::string>(), "lower");
  EXPECT_EQ(FindMember(*v, "NAME")->get<std::string>(), "upper");
  EXPECT_EQ(FindMember(*v, "other")->get<int>(), 1);
  EXPECT_EQ(FindMember(*v, "missing"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "x"), nullptr);
}

TEST(GoJson, FieldReaderErrorsAsGo) {
  const struct {
    const char* body;
    const char* err;
  } cases[] = {
      {R"({"v":"x"})", "json: cannot unmarshal string into Go struct field Rec.v of type uint32"},
      {R"({"v":-1})", "json: cannot unmarshal number -1 into Go struct field Rec.v of type uint32"},
      {R"({"v":4294967296})", "json: cannot unmarshal number 4294967296 into Go struct field Rec.v of type uint32"},
      {R"({"id":5})", "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into uint64"},
      {R"({"id":"x5"})", "json: invalid use of ,string struct tag, trying to unmarshal \"x5\" into uint64"},
      {R"({"ID":"18446744073709551615","V":7,"extra":[1]})", ""},
      {R"({"v":null,"id":null})", ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.body);
    ASSERT_TRUE(v.ok());
    FieldReader r(*v, "Rec");
    uint32_t val = 99;
    uint64_t id = 0;
    r.Uint32("v", val);
    r.UintAsText("id", id);
    EXPECT_EQ(r.error().message(), c.err) << c.body;
    if (!*c.err && v->contains("V")) {
      EXPECT_EQ(val, 7u);
      EXPECT_EQ(id, UINT64_MAX);
    }
  }
}

TEST(GoJson, ParseErrorIsReported) {
  EXPECT_FALSE(Parse("{").ok());
  EXPECT_FALSE(Parse("").ok());
}

}  // namespace
}  // namespace bp::text
