/*
 * Checks the agent's option tables and its start-up function without touching the machine's own
 * configuration. AgentRegistry builds a registry whose file, environment and output are under the
 * test's control, for tests on hidden names, shared lists, allowed values and the ranking of
 * sources. StartupTest runs InitIdentity and LoadOptions as a process would, with the exit caught
 * and returned as a number, so each test compares an exit code with the output or options left
 * behind.
 */
#include "agent/entry/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/entry/config_startup.h"
#include "core/process_exit.h"
#include "runtime/log/log.h"
#include "runtime/options/sources.h"

namespace bp::entry {
namespace {

namespace fs = std::filesystem;

// The agent's registry with its three tables, sources under the test's control.
struct AgentRegistry {
  options::Config cfg;
  AgentOptions o;
  std::string out;
  AgentRegistry() {
    InitIdentity(cfg);
    // A path that does not exist, so a configuration file on the test machine cannot change the
    // values.
    cfg.ConfigFile = "/nonexistent/bp-test.conf";
    cfg.SetEnvironment({});
    // The callback holds this, and the tables below are bound to o, so the object must stay where
    // it was built and not be copied or moved.
    cfg.SetOutput([this](std::string_view s) { out += s; });
    RegisterDocDBOptions(cfg, o);
    RegisterMetricAgentOptions(cfg, o);
    RegisterDBAgentOptions(cfg, o);
  }
};

TEST(AgentOptions, HiddenOptionsAndSensitiveToken) {
  AgentRegistry r;
  for (const char* name : {"disable-pileup-detector", "send-faults", "robust-rate", "robust-timeout", "fetch-config",
                           "profiling", "pid-dir", "override-os-certs", "skip-certs", "sample-batch-size",
                           "strip-columns-regexp", "strip-columns-regexp-insert", "strip-columns-regexp-select",
                           "strip-columns-regexp-update", "security-gateway", "dry-run", "license", "help-secret",
                           "disable-tagging", "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics",
                           "digest-stopwords", "enable-cardinality-metrics", "max-cardinality-slots", "tag-blacklist",
                           "h", "build-version"}) {
    EXPECT_TRUE(r.cfg.Registered(name)) << name;
    EXPECT_TRUE(r.cfg.IsHidden(name)) << name;
  }
  options::CurrentOptions cur = r.cfg.CurrentConfig();
  // Sensitive has to be true for api-token and false for every other option, so marking one more
  // option sensitive fails here.
  for (const auto& [name, c] : cur) EXPECT_EQ(c.Sensitive, name == "api-token") << name;
}

TEST(AgentOptions, DeprecatedDenyListNameSharesTheList) {
  AgentRegistry r;
  EXPECT_EQ(r.cfg.Default("tag-blacklist"), "uuid");
  // Both names write to one list, and setting either replaces its whole content: after "a,b" and
  // then "c", only c is left under both names.
  ASSERT_FALSE(r.cfg.SetOption("tag-blacklist", "a,b"));
  EXPECT_EQ(r.o.tag_denylist.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.cfg.Value("tag-denylist"), "a,b");
  ASSERT_FALSE(r.cfg.SetOption("tag-denylist", "c"));
  EXPECT_EQ(r.cfg.Value("tag-blacklist"), "c");
}

TEST(AgentOptions, ChoicesAreOffOnlyForExactFalse) {
  AgentRegistry r;
  EXPECT_TRUE(r.o.enable_cloudwatch.Is("auto"));
  // Allowed values are matched with their case, so "TRUE" and "False" are errors and are not read
  // as booleans.
  EXPECT_EQ(r.cfg.SetOption("enable-cloudwatch", "TRUE").message(), "value not allowed");
  EXPECT_EQ(r.cfg.SetOption("enable-explains", "False").message(), "value not allowed");
  EXPECT_FALSE(r.cfg.SetOption("enable-tablesize", "false"));
  EXPECT_TRUE(r.o.enable_tablesize.Is("false"));
}

TEST(AgentOptions, EveryOptionCanBeSetThroughItsEnvironmentVariable) {
  // mkdtemp overwrites the X characters in the buffer it is given, so the template must be a
  // modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "bp-agent-opts-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string empty_conf = dir + "/empty.conf";
  std::ofstream(empty_conf) << "{}";

  // Used only to list the option names and their defaults; the registry under test is a separate
  // one that has not been set before.
  AgentRegistry probe;
  std::vector<std::string> env;
  for (const auto& [name, c] : probe.cfg.CurrentConfig()) {
    // The option's own default is the value sure to suit its type. An option whose default is
    // empty gets "x", so that its variable is not blank.
    std::string value = probe.cfg.Default(name);
    // Parse will read this file, so it must exist; its empty object sets nothing that could
    // compete with the environment.
    if (name == "config-file") value = empty_conf;
    // Kept blank on purpose by the next condition too; a variable that is present but empty must
    // still be recorded as the source.
    if (name == "parameter-store-prefix") value = "";
    if (value.empty() && name != "parameter-store-prefix") value = "x";
    env.push_back(options::EnvVariableName("BP", name) + "=" + value);
  }
  AgentRegistry r;
  r.cfg.SetEnvironment(env);
  // Turns a process exit during Parse into an exception, so a refused value fails this test and
  // does not end the whole run.
  ScopedExitCatcher catcher;
  ASSERT_FALSE(r.cfg.Parse(std::vector<std::string>{}));
  for (const auto& [name, c] : r.cfg.CurrentConfig()) EXPECT_EQ(c.Source, "environ") << name;
  EXPECT_EQ(r.o.credentials_file, "x");
  fs::remove_all(dir);
}

TEST(AgentOptions, ServiceValuesRankBelowEverySourceAndAreRecorded) {
  AgentRegistry r;
  ScopedExitCatcher catcher;
  ASSERT_FALSE(r.cfg.Parse({"-api-uri", "https://cmd.test/api"}));
  // Four outcomes in one call: api-uri keeps the command-line value, skip-certs was unset and
  // takes the service's, the unknown name is skipped, and "x" is no number, so update-variables
  // keeps its default 15 and an empty source.
  r.cfg.SetMultipleWithSource(options::kSourceApi, {{"api-uri", "https://api.test/api"}, {"skip-certs", "true"},
                                           {"not-an-option", "1"}, {"update-variables", "x"}});
  options::CurrentOptions cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("api-uri"), (options::CurrentOption{"https://cmd.test/api", "args", false}));
  EXPECT_EQ(cur.at("skip-certs"), (options::CurrentOption{"true", "api", false}));
  EXPECT_EQ(cur.at("update-variables"), (options::CurrentOption{"15", "", false}));
}

// The start-up function itself, with the process exit caught.
class StartupTest : public ::testing::Test {
 protected:
  // LoadOptions sets the process-wide log level, which would otherwise leak into later tests.
  void TearDown() override { log::ResetForTesting(); }
  // Returns the exit code, or -1 when LoadOptions returns normally, a value that none of the
  // tested exits uses.
  int Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    cfg_.SetEnvironment(std::move(env));
    cfg_.SetOutput([this](std::string_view s) { out_ += s; });
    ScopedExitCatcher catcher;
    try {
      InitIdentity(cfg_);
      LoadOptions(cfg_, o_, args);
    } catch (const ExitCalled& e) {
      return e.code;
    }
    return -1;
  }
  options::Config cfg_;
  AgentOptions o_;
  std::string out_;
};

TEST_F(StartupTest, HelpSecretAndLicensePrintAndExitZero) {
  EXPECT_EQ(Run({"-help-secret", "-config-file="}), 0);
  // The argument true includes hidden options in the text, which is why dry-run, a hidden one,
  // must be found in it.
  EXPECT_EQ(out_, cfg_.UsageText(true));
  EXPECT_NE(out_.find("  -dry-run="), std::string::npos);
}

TEST_F(StartupTest, LicensePrintsTheTerms) {
  EXPECT_EQ(Run({"-license", "-config-file="}), 0);
  EXPECT_EQ(out_, kLicenseText);
}

TEST_F(StartupTest, RequiredOptionsAndTheLogLevel) {
  // The host id is missing, which gives code 1. The log level from the arguments has already been
  // applied by then, as the next line shows.
  EXPECT_EQ(Run({"-config-file=", "-log-level", "0"}), 1);
  EXPECT_EQ(log::Level(), 0);
}

TEST_F(StartupTest, TokenIsRequiredAfterTheHostId) {
  // With a host id present the start-up gets one check further, and the missing token gives code 3
  // instead of 1.
  EXPECT_EQ(Run({"-config-file=", "-host-id", "7", "-log-level", "6"}), 3);
  EXPECT_EQ(o_.host_id, 7u);
  EXPECT_EQ(log::Level(), 6);
}

TEST_F(StartupTest, ReturnsWhenTheRequiredOptionsArePresent) {
  // The environment alone can supply both required options; -1 means that no exit took place.
  EXPECT_EQ(Run({"-config-file="}, {"BP_HOST_ID=9", "BP_API_TOKEN=t"}), -1);
  EXPECT_EQ(o_.host_id, 9u);
  EXPECT_EQ(cfg_.SourceOf("api-token"), "environ");
}

}  // namespace
}  // namespace bp::entry
