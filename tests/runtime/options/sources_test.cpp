#include "runtime/options/sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/process_exit.h"
#include "peers/temp_dir.h"
#include "runtime/options/config.h"

namespace bp::options {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

using testing::TempDir;

// A registry shaped like the agent's, with its sources under the test's control.
struct Agentish {
  options::Config cfg;
  std::string out;
  uint64_t host_id = 0;
  std::string api_token;
  int64_t log_max_size = 50;
  nanoseconds fault_duration = std::chrono::seconds(15);
  options::StringSlice host_tags;
  bool flag = false;
  std::string text = "dflt";
  options::StringChoose cloudwatch = options::NewStringChoose("auto", {"false", "true"});

  explicit Agentish(std::string config_files, std::vector<std::string> env = {}) {
    cfg.Name = "bp-docdb-metrics";
    cfg.Version = "1.8.438";
    cfg.Synopsis = "Brindlepath's DocumentDB metrics agent.\n";
    cfg.EnvPrefix = "BP";
    cfg.ConfigFile = std::move(config_files);
    cfg.SetEnvironment(std::move(env));
    cfg.SetOutput([this](std::string_view s) { out += s; });
    cfg.Init();
    cfg.Add(&host_id, "host-id", "Perform work related to this host ID");
    cfg.Add(&api_token, "api-token", "The token to use for API communications");
    cfg.MarkSensitive("api-token");
    cfg.Add(&log_max_size, "log-max-size", "size");
    cfg.Add(&fault_duration, "fault-duration", "dur");
    cfg.Add(&host_tags, "host-tags", "tags");
    cfg.Add(&flag, "flag", "a switch");
    cfg.Add(&text, "text", "a text");
    cfg.Add(&cloudwatch, "enable-cloudwatch", "choice");
  }

  // Parses the given command line; the exit code of a switch, or -1 when Parse returned.
  int ParseExit(const std::vector<std::string>& args, Error* err) {
    ScopedExitCatcher catcher;
    cfg.SetProcessArgs(args);
    try {
      *err = cfg.Parse();
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return -1;
  }
};

TEST(CommandLine, GoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
    uint64_t host_id;
    bool flag;
    std::string text;
  };
  const Case cases[] = {
      {{"-host-id", "7"}, "", 7, false, "dflt"},
      {{"--host-id", "7"}, "", 7, false, "dflt"},
      {{"-host-id=7"}, "", 7, false, "dflt"},
      {{"--host-id=0x10"}, "", 16, false, "dflt"},
      {{"-flag"}, "", 0, true, "dflt"},
      {{"-flag", "false"}, "", 0, true, "dflt"},  // a boolean takes its value only after "="
      {{"-flag=false", "-text", "x"}, "", 0, false, "x"},
      {{"-text", "-flag"}, "", 0, false, "-flag"},  // the next argument is the value, whatever it is
      {{"-text="}, "", 0, false, ""},
      {{"-text=a=b"}, "", 0, false, "a=b"},
      {{"stop", "-host-id", "7"}, "", 0, false, "dflt"},
      {{"--", "-host-id", "7"}, "", 0, false, "dflt"},
      {{"-", "-host-id", "7"}, "", 0, false, "dflt"},
      {{"-host-id", "1", "rest", "-bogus"}, "", 1, false, "dflt"},
      {{"-bogus"}, "flag provided but not defined: -bogus", 0, false, "dflt"},
      {{"-host-id"}, "flag needs an argument: -host-id", 0, false, "dflt"},
      {{"-host-id", "x1"}, "invalid value \"x1\" for flag -host-id: parse error", 0, false, "dflt"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error", 0, false, "dflt"},
      {{"-log-max-size=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-max-size: value out of range", 0, false, "dflt"},
      {{"-flag=maybe"}, "invalid boolean value \"maybe\" for -flag: parse error", 0, false, "dflt"},
      {{"-fault-duration", "30"}, "invalid value \"30\" for flag -fault-duration: parse error", 0, false, "dflt"},
      {{"-enable-cloudwatch", "TRUE"}, "invalid value \"TRUE\" for flag -enable-cloudwatch: value not allowed", 0, false,
       "dflt"},
      {{"---flag"}, "bad flag syntax: ---flag", 0, false, "dflt"},
      {{"-=x"}, "bad flag syntax: -=x", 0, false, "dflt"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    Agentish a(dir.File("none.conf"));
    Error err;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(a.ParseExit(c.args, &err), -1);
    EXPECT_EQ(err.message(), c.error);
    if (!*c.error) {
      EXPECT_EQ(a.host_id, c.host_id);
      EXPECT_EQ(a.flag, c.flag);
      EXPECT_EQ(a.text, c.text);
    }
  }
}

TEST(Environment, NamesConvertBothWays) {
  EXPECT_EQ(options::EnvVariableName("BP", "host-id"), "BP_HOST_ID");
  EXPECT_EQ(options::EnvVariableName("BP", "max-db-conns-threshold"), "BP_MAX_DB_CONNS_THRESHOLD");
  EXPECT_EQ(options::OptionNameFromEnv("BP", "BP_HOST_ID=5"), "host-id");
  EXPECT_EQ(options::OptionNameFromEnv("BP", "BP_Api_Token=x=y"), "api-token");
  EXPECT_EQ(options::OptionNameFromEnv("BP", "bp_HOST_ID=5"), std::nullopt);  // the prefix is case-sensitive
  EXPECT_EQ(options::OptionNameFromEnv("BP", "BPX_HOST_ID=5"), std::nullopt);
  EXPECT_EQ(options::OptionNameFromEnv("BP", "HOME=/root"), std::nullopt);
}

TEST(Environment, SetsOptionsAndIgnoresBadVariables) {
  TempDir dir;
  Agentish a(dir.File("none.conf"),
             {"BP_HOST_ID=42", "BP_API_TOKEN=x=y", "BP_LOG_MAX_SIZE=huge", "BP_NOT_AN_OPTION=1", "BP_FLAG=1"});
  Error err;
  ASSERT_EQ(a.ParseExit({}, &err), -1);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(a.host_id, 42u);
  EXPECT_EQ(a.api_token, "x=y");
  EXPECT_EQ(a.log_max_size, 50);
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.cfg.SourceOf("host-id"), "environ");
  EXPECT_EQ(a.cfg.SourceOf("log-max-size"), "");
}

TEST(ConfigFile, MemberValuesInTheirPrintedForms) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("a,b")", "a,b"},
      {"true", "true"},
      {"false", "false"},
      {"500", "500"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.00001", "1e-05"},
      {"1.5", "1.5"},
      {"-3", "-3"},
      {"9007199254740993", "9.007199254740992e+15"},
      {"null", "<nil>"},
      {R"(["a","b"])", "[a b]"},
      {R"([1,true,null,[2]])", "[1 true <nil> [2]]"},
      {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {R"({"k":[1,2]})", "map[k:[1 2]]"},
      {"[]", "[]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(options::JsonMemberText(nlohmann::json::parse(c.json)), c.text) << c.json;
  }
}

TEST(ConfigFile, ValuesAndErrors) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* error;  // after "<path>: "; "" when accepted
  };
  const Case cases[] = {
      {R"({"log-max-size": 500, "fault-duration": "30s", "host-tags": "a,b", "unknown": 1})", ""},
      {R"({"log-max-size": 1000000})", "invalid value \"1e+06\" for option log-max-size: parse error"},
      {R"({"fault-duration": 30})", "invalid value \"30\" for option fault-duration: parse error"},
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    std::string path = dir.Write("agent.conf", c.content);
    Agentish a(path);
    Error err;
    SCOPED_TRACE(c.content);
    ASSERT_EQ(a.ParseExit({}, &err), -1);
    if (!*c.error) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(a.log_max_size, 500);
      EXPECT_EQ(a.fault_duration, std::chrono::seconds(30));
      EXPECT_EQ(a.host_tags.Items(), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(a.cfg.SourceOf("log-max-size"), "cfgfile");
    } else {
      EXPECT_EQ(err.message(), path + ": " + c.error);
    }
  }
  // Bad syntax names the place.
  std::string path = dir.Write("bad.conf", "{\"a\": }");
  Agentish a(path);
  Error err;
  a.ParseExit({}, &err);
  EXPECT_EQ(err.message().rfind(path + ": parse error at line 1", 0), 0u) << err.message();
}

TEST(ConfigFile, ArrayForAListGivesOneBracketedTag) {
  TempDir dir;
  Agentish a(dir.Write("a.conf", R"({"host-tags": ["a", "b"]})"));
  Error err;
  a.ParseExit({}, &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(a.host_tags.Items(), (std::vector<std::string>{"[a b]"}));
}

TEST(ConfigFile, MissingFilesAreSkippedUnlessTheUserNamedThem) {
  TempDir dir;
  std::string missing = dir.File("missing.conf");
  std::string good = dir.Write("good.conf", R"({"text": "from-file"})");
  {
    Agentish a(missing + "," + good);
    Error err;
    a.ParseExit({}, &err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(a.text, "from-file");
  }
  {
    Agentish a(good);
    Error err;
    a.ParseExit({"-config-file", missing}, &err);
    EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  }
  {
    Agentish a(good, {"BP_CONFIG_FILE=" + missing});
    Error err;
    a.ParseExit({}, &err);
    EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
  }
  {
    // A directory opens but cannot be read: skipped even when named.
    Agentish a(good);
    Error err;
    a.ParseExit({"-config-file", dir.File("") + "," + good}, &err);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(a.text, "from-file");
  }
}

TEST(ConfigFile, AFileNamingOtherFilesDoesNotChangeWhichFilesAreRead) {
  TempDir dir;
  std::string other = dir.Write("other.conf", R"({"text": "from-other"})");
  std::string first = dir.Write("first.conf", std::string(R"({"config-file": ")") + other + R"("})");
  Agentish a(first);
  Error err;
  a.ParseExit({}, &err);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(a.text, "dflt");
  EXPECT_EQ(a.cfg.Value("config-file"), other);
  EXPECT_EQ(a.cfg.SourceOf("config-file"), "cfgfile");
}

TEST(Precedence, CommandLineThenEnvironmentThenFilesThenServiceThenDefaults) {
  TempDir dir;
  std::string first = dir.Write("first.conf", R"({"api-token": "file1", "text": "file1", "log-max-size": 7})");
  std::string second =
      dir.Write("second.conf", R"({"text": "file2", "log-max-size": 8, "host-tags": "t2", "fault-duration": "1m"})");
  Agentish a(first + "," + second, {"BP_API_TOKEN=env", "BP_TEXT=env", "BP_HOST_ID=3"});
  Error err;
  ASSERT_EQ(a.ParseExit({"-api-token", "cmd"}, &err), -1);
  ASSERT_FALSE(err) << err.message();
  a.cfg.SetMultipleWithSource(options::kSourceApi, {{"api-token", "api"}, {"host-tags", "api"}, {"flag", "true"}});

  struct Want {
    const char* option;
    const char* value;
    const char* source;
  };
  const Want wants[] = {
      {"api-token", "cmd", "cmdline"},  {"text", "env", "environ"},
      {"host-id", "3", "environ"},      {"log-max-size", "7", "cfgfile"},
      {"host-tags", "t2", "cfgfile"},   {"fault-duration", "1m0s", "cfgfile"},
      {"flag", "true", "api"},          {"enable-cloudwatch", "auto", ""},
  };
  options::CurrentOptions cur = a.cfg.CurrentConfig();
  for (const auto& w : wants) {
    EXPECT_EQ(cur.at(w.option).Value, w.value) << w.option;
    EXPECT_EQ(cur.at(w.option).Source, w.source) << w.option;
  }
}

TEST(Precedence, EmptyCommandLineValueHoldsWithoutSource) {
  TempDir dir;
  Agentish a(dir.Write("a.conf", R"({"text": "file"})"), {"BP_TEXT=env"});
  Error err;
  a.ParseExit({"-text="}, &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(a.text, "");
  EXPECT_EQ(a.cfg.SourceOf("text"), "");
}

TEST(Switches, VersionFromEverySourceAndChecksComeFirst) {
  TempDir dir;
  std::string none = dir.File("none.conf");
  {
    Agentish a(none);
    Error err;
    EXPECT_EQ(a.ParseExit({"--version"}, &err), 0);
    EXPECT_EQ(a.out, "bp-docdb-metrics version 1.8.438\n");
  }
  {
    Agentish a(none, {"BP_VERSION=true"});
    Error err;
    EXPECT_EQ(a.ParseExit({}, &err), 0);
    EXPECT_EQ(a.out, "bp-docdb-metrics version 1.8.438\n");
  }
  {
    Agentish a(dir.Write("v.conf", R"({"version": true})"));
    Error err;
    EXPECT_EQ(a.ParseExit({}, &err), 0);
    EXPECT_EQ(a.out, "bp-docdb-metrics version 1.8.438\n");
  }
  {
    // A broken file is reported before the switch prints anything.
    Agentish a(dir.Write("broken.conf", "{"));
    Error err;
    EXPECT_EQ(a.ParseExit({"-version"}, &err), -1);
    EXPECT_TRUE(err);
    EXPECT_EQ(a.out, "");
  }
  {
    Agentish a(none);
    Error err;
    EXPECT_EQ(a.ParseExit({"-build-version"}, &err), 0);
    EXPECT_EQ(a.out, "\n");
  }
  {
    Agentish a(none);
    Error err;
    EXPECT_EQ(a.ParseExit({"-version=false", "-host-id", "1"}, &err), -1);
    EXPECT_FALSE(err);
  }
}

TEST(Switches, HelpJsonWinsOverHelp) {
  TempDir dir;
  Agentish a(dir.File("none.conf"));
  Error err;
  EXPECT_EQ(a.ParseExit({"-help", "-help-json"}, &err), 0);
  EXPECT_EQ(a.out, a.cfg.UsageJSONText());
  Agentish b(dir.File("none.conf"));
  EXPECT_EQ(b.ParseExit({"-h"}, &err), 0);
  EXPECT_EQ(b.out, b.cfg.UsageText(false));
}

TEST(Switches, EqualsSignInThePrefixIsRefused) {
  TempDir dir;
  Agentish a(dir.File("none.conf"));
  a.cfg.EnvPrefix = "B=P";
  Error err;
  a.ParseExit({}, &err);
  EXPECT_EQ(err.message(), "invalid character in environment prefix: '='");
}

// The Parameter Store seam: the store reads, the registry applies below files.
class FakeStore : public options::ParameterStore {
 public:
  explicit FakeStore(std::vector<std::string>* seen) : seen_(seen) {}
  Result<std::map<std::string, std::string>> Read(const std::vector<std::string>& prefixes) override {
    *seen_ = prefixes;
    return std::map<std::string, std::string>{{"api-token", "ps"}, {"text", "ps"}, {"log-max-size", "bad"}};
  }

 private:
  std::vector<std::string>* seen_;
};

TEST(ParameterStoreSeam, CalledOnlyWithAPrefixAndRankedBelowFiles) {
  TempDir dir;
  std::vector<std::string> seen;
  int made = 0;
  options::SetParameterStoreMaker([&]() -> Result<std::unique_ptr<options::ParameterStore>> {
    ++made;
    return std::unique_ptr<options::ParameterStore>(std::make_unique<FakeStore>(&seen));
  });
  {
    Agentish a(dir.File("none.conf"));
    Error err;
    a.ParseExit({}, &err);
    EXPECT_EQ(made, 0);
  }
  {
    Agentish a(dir.Write("a.conf", R"({"text": "file"})"));
    Error err;
    a.ParseExit({"-parameter-store-prefix", "/bp/docdb,/bp/all/,"}, &err);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"/bp/docdb/", "/bp/all/", "/"}));
    EXPECT_EQ(a.api_token, "ps");
    EXPECT_EQ(a.cfg.SourceOf("api-token"), "awsps");
    EXPECT_EQ(a.text, "file");
    EXPECT_EQ(a.log_max_size, 50);
  }
  options::SetParameterStoreMaker([]() -> Result<std::unique_ptr<options::ParameterStore>> { return Error::New("no region"); });
  {
    Agentish a(dir.File("none.conf"), {"BP_PARAMETER_STORE_PREFIX=/x"});
    Error err;
    a.ParseExit({}, &err);
    EXPECT_EQ(err.message(), "no region");
  }
  options::SetParameterStoreMaker([]() -> Result<std::unique_ptr<options::ParameterStore>> { return std::unique_ptr<options::ParameterStore>(); });
  {
    Agentish a(dir.File("none.conf"), {"BP_PARAMETER_STORE_PREFIX=/x"});
    Error err;
    a.ParseExit({}, &err);
    EXPECT_EQ(err.message(), "failed to create ssm client");
  }
  options::SetParameterStoreMaker(nullptr);
}

}  // namespace
}  // namespace bp::options
