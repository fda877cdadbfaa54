#include "runtime/options/config.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bp::options {
namespace {

using std::chrono::nanoseconds;

// A registry with one option of every type, fresh for each test.
struct Registry {
  options::Config cfg;
  bool b = false;
  int64_t i = 0;
  int small = 0;
  uint64_t u = 0;
  double f = 0;
  nanoseconds d{0};
  std::string s;
  options::StringSlice list;
  options::StringChoose choose = options::NewStringChoose("auto", {"false", "true"});

  Registry() {
    cfg.Name = "bp-docdb-metrics";
    cfg.Version = "1.8.438";
    cfg.EnvPrefix = "BP";
    cfg.SetEnvironment({});
    cfg.Init();
    cfg.Add(&b, "b", "a bool");
    cfg.Add(&i, "i", "an int");
    cfg.Add(&small, "small", "an int32");
    cfg.Add(&u, "u", "a uint");
    cfg.Add(&f, "f", "a float");
    cfg.Add(&d, "d", "a duration");
    cfg.Add(&s, "s", "a text");
    cfg.Add(&list, "list", "a list");
    cfg.Add(&choose, "choose", "a choice");
  }
};

struct SetCase {
  const char* option;
  const char* text;
  const char* error;    // "" when accepted
  const char* printed;  // printed form afterwards
};

TEST(ConfigValues, AcceptedAndRefusedTextsPerType) {
  const SetCase cases[] = {
      {"b", "1", "", "true"},
      {"b", "t", "", "true"},
      {"b", "T", "", "true"},
      {"b", "TRUE", "", "true"},
      {"b", "True", "", "true"},
      {"b", "0", "", "false"},
      {"b", "F", "", "false"},
      {"b", "False", "", "false"},
      {"b", "yes", "parse error", "false"},
      {"b", "tRUE", "parse error", "false"},
      {"i", "42", "", "42"},
      {"i", "-42", "", "-42"},
      {"i", "+7", "", "7"},
      {"i", "0x1F", "", "31"},
      {"i", "0o17", "", "15"},
      {"i", "017", "", "15"},
      {"i", "0b101", "", "5"},
      {"i", "1_000", "", "1000"},
      {"i", "1__0", "parse error", "0"},
      {"i", "_1", "parse error", "0"},
      {"i", "9223372036854775807", "", "9223372036854775807"},
      {"i", "9223372036854775808", "value out of range", "0"},
      {"i", "1e3", "parse error", "0"},
      {"i", "", "parse error", "0"},
      {"small", "2147483647", "", "2147483647"},
      {"small", "2147483648", "value out of range", "0"},
      {"u", "18446744073709551615", "", "18446744073709551615"},
      {"u", "18446744073709551616", "value out of range", "0"},
      {"u", "-1", "parse error", "0"},
      {"u", "+1", "parse error", "0"},
      {"f", "1.5", "", "1.5"},
      {"f", "1000000", "", "1e+06"},
      {"f", "123456", "", "123456"},
      {"f", "0.0001", "", "0.0001"},
      {"f", "0.00001", "", "1e-05"},
      {"f", "2.5e3", "", "2500"},
      {"f", "abc", "parse error", "0"},
      {"f", "1e400", "value out of range", "0"},
      {"d", "300ms", "", "300ms"},
      {"d", "1h30m", "", "1h30m0s"},
      {"d", "1.5s", "", "1.5s"},
      {"d", "5m", "", "5m0s"},
      {"d", "1h", "", "1h0m0s"},
      {"d", "-1.5s", "", "-1.5s"},
      {"d", "0", "", "0s"},
      {"d", "30", "parse error", "0s"},
      {"d", "1x", "parse error", "0s"},
      {"s", "any text", "", "any text"},
      {"s", "", "", ""},
      {"list", "a, b", "", "a, b"},
      {"list", ",a,,b,", "", "a,b"},
      {"list", ",", "empty list", ""},
      {"list", "", "empty list", ""},
      {"choose", "true", "", "true"},
      {"choose", "false", "", "false"},
      {"choose", "TRUE", "value not allowed", "auto"},
      {"choose", "", "value not allowed", "auto"},
  };
  for (const auto& c : cases) {
    Registry r;
    Error e = r.cfg.SetOption(c.option, c.text);
    SCOPED_TRACE(std::string(c.option) + "=" + c.text);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(r.cfg.Value(c.option), c.printed);
    EXPECT_EQ(r.cfg.IsSet(c.option), std::string(c.error).empty());
  }
}

TEST(ConfigValues, FailedSetKeepsThePreviousValue) {
  Registry r;
  ASSERT_FALSE(r.cfg.SetOption("i", "12"));
  ASSERT_FALSE(r.cfg.SetOption("d", "2s"));
  ASSERT_FALSE(r.cfg.SetOption("b", "true"));
  EXPECT_TRUE(r.cfg.SetOption("i", "zz"));
  EXPECT_TRUE(r.cfg.SetOption("d", "30"));
  EXPECT_TRUE(r.cfg.SetOption("b", "maybe"));
  EXPECT_EQ(r.i, 12);
  EXPECT_EQ(r.d, std::chrono::seconds(2));
  EXPECT_TRUE(r.b);
  EXPECT_EQ(r.cfg.SetOption("nope", "1").message(), "no such flag -nope");
}

TEST(ConfigValues, StringSliceKeepsBlanksAndDropsEmptyPieces) {
  options::StringSlice l;
  EXPECT_FALSE(l.Set("a, b,,c,"));
  EXPECT_EQ(l.Items(), (std::vector<std::string>{"a", " b", "c"}));
  EXPECT_EQ(l.String(), "a, b,c");
  EXPECT_EQ(l.Set(",,").message(), "empty list");
  EXPECT_TRUE(l.Empty());
}

TEST(ConfigRegistry, InitRegistersBuiltinsOnceAndForgetsSources) {
  options::Config cfg;
  cfg.Name = "prog";
  cfg.ConfigFile = "/etc/a.conf";
  cfg.Init();
  for (const char* name : {"config-file", "parameter-store-prefix", "version", "build-version", "help", "h", "help-json"}) {
    EXPECT_TRUE(cfg.Registered(name)) << name;
  }
  EXPECT_EQ(cfg.Default("config-file"), "/etc/a.conf");
  EXPECT_EQ(cfg.Default("version"), "false");
  EXPECT_EQ(cfg.Hidden(), (std::vector<std::string>{"h", "build-version"}));

  std::string x = "x";
  cfg.Add(&x, "x", "");
  cfg.SetMultipleWithSource(options::kSourceApi, {{"x", "from-api"}});
  EXPECT_EQ(cfg.SourceOf("x"), "api");
  cfg.Init();  // nothing registered twice (that would throw), the value stays, the source goes
  EXPECT_EQ(x, "from-api");
  EXPECT_EQ(cfg.SourceOf("x"), "");
  EXPECT_EQ(cfg.Hidden().size(), 2u);
  // "h" and "help" are one switch.
  EXPECT_FALSE(cfg.SetOption("h", "true"));
  EXPECT_EQ(cfg.Value("help"), "true");
}

TEST(ConfigRegistry, SetMultipleWithSourceKeepsEarlierSourcesAndSkipsBadEntries) {
  Registry r;
  ASSERT_FALSE(r.cfg.Parse({"-i", "5"}));
  r.cfg.SetMultipleWithSource(options::kSourceApi, {{"i", "9"}, {"s", "api text"}, {"u", "bad"}, {"unknown", "1"}, {"f", "2.5"}});
  EXPECT_EQ(r.i, 5);
  EXPECT_EQ(r.cfg.SourceOf("i"), "args");
  EXPECT_EQ(r.s, "api text");
  EXPECT_EQ(r.cfg.SourceOf("s"), "api");
  EXPECT_EQ(r.u, 0u);
  EXPECT_EQ(r.cfg.SourceOf("u"), "");
  EXPECT_EQ(r.f, 2.5);
  // An empty list counts as a failure, but the list is emptied (the value type's own rule).
  r.list.Assign({"x"});
  r.cfg.SetMultipleWithSource(options::kSourceApi, {{"list", ","}});
  EXPECT_TRUE(r.list.Empty());
  EXPECT_EQ(r.cfg.SourceOf("list"), "");
}

TEST(ConfigRegistry, CurrentConfigReportsValuesSourcesAndSensitivity) {
  Registry r;
  std::string token = "secret-token";
  std::string proxy = "http://user:pw@proxy:3128";
  r.cfg.Add(&token, "api-token", "");
  r.cfg.MarkSensitive("api-token");
  r.cfg.Add(&proxy, "proxy-uri", "");
  r.cfg.SetMultipleWithSource(options::kSourceApi, {{"d", "2m"}});
  options::CurrentOptions cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("d"), (options::CurrentOption{"2m0s", "api", false}));
  EXPECT_EQ(cur.at("i"), (options::CurrentOption{"0", "", false}));
  EXPECT_EQ(cur.at("h"), (options::CurrentOption{"false", "", false}));  // hidden ones included
  EXPECT_EQ(cur.at("api-token"), (options::CurrentOption{"secret-token", "", true}));
  EXPECT_EQ(cur.at("proxy-uri").Value, "http://user:xxxxx@proxy:3128");
}

TEST(ConfigRegistry, UnsupportedVariableTypeIsAProgrammingError) {
  options::Config cfg;
  cfg.Init();
  std::vector<int> ints;
  try {
    cfg.Add(&ints, "ints", "");
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "variable type not supported for option ints");
  }
  EXPECT_FALSE(cfg.Registered("ints"));
}

TEST(ConfigRegistry, EnumsBindAsTheirUnderlyingInteger) {
  enum class Level : int { kDisabled = 0, kInfo = 4 };
  Level level = Level::kInfo;
  options::Config cfg;
  cfg.Init();
  cfg.Add(&level, "log-level", "");
  EXPECT_EQ(cfg.Default("log-level"), "4");
  EXPECT_FALSE(cfg.SetOption("log-level", "0"));
  EXPECT_EQ(level, Level::kDisabled);
}

}  // namespace
}  // namespace bp::options
