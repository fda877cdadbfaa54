// The option start-up seen from outside: the real binary with arguments and environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/entry/config_startup.h"
#include "e2e/agent_process.h"
#include "e2e/run_binary.h"

namespace bp::e2e {
namespace {

namespace fs = std::filesystem;

std::string Golden(const std::string& name) { return ReadWhole(std::string(BP_TESTDATA_DIR) + "/usage/" + name); }

class OptionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The usage output shows the default configuration files; they must not exist here.
    for (const char* f : {"/etc/brindlepath/bp-docdb-metrics.conf", "/etc/brindlepath/global.conf"}) {
      if (fs::exists(f)) GTEST_SKIP() << f << " exists on this machine";
    }
    std::string tmpl = (fs::temp_directory_path() / "bp-e2e-opts-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  std::string dir_;
};

// The text of a line "YYYY/MM/DD HH:MM:SS <rest>\n" after its time stamp, or nullopt when the
// line does not have that shape (std::regex is avoided: g++ 12 warns inside it under ASan).
std::optional<std::string> AfterTimestamp(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size() + 1 || line.back() != '\n') return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::nullopt;
  }
  std::string rest = line.substr(shape.size(), line.size() - shape.size() - 1);
  if (rest.find('\n') != std::string::npos) return std::nullopt;
  return rest;
}

// A fatal line as the logger writes it before any log file is set up.
void ExpectFatalLine(const std::string& err, const std::string& message) {
  auto rest = AfterTimestamp(err);
  ASSERT_TRUE(rest) << err;
  const std::string head = "[FATAL] pid[";
  ASSERT_EQ(rest->rfind(head, 0), 0u) << err;
  size_t close = rest->find("] ", head.size());
  ASSERT_NE(close, std::string::npos) << err;
  std::string pid = rest->substr(head.size(), close - head.size());
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << err;
  EXPECT_EQ(rest->substr(close + 2), message);
}

TEST_F(OptionsE2E, SwitchesPrintExactlyAndExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--version"}, "bp-docdb-metrics version 1.8.438\n"},
      {{"-version"}, "bp-docdb-metrics version 1.8.438\n"},
      {{"--help"}, Golden("help.txt")},
      {{"-h"}, Golden("help.txt")},
      {{"--help-json"}, Golden("help.json")},
      {{"--help", "--help-json"}, Golden("help.json")},
      {{"--help-secret"}, Golden("help_secret.txt")},
      {{"--license"}, entry::kLicenseText},
      {{"-build-version"}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = RunBinary(c.args, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(OptionsE2E, VersionFromTheEnvironmentAndFromAFile) {
  RunResult r = RunBinary({}, {"BP_VERSION=true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "bp-docdb-metrics version 1.8.438\n");
  std::string conf = File("v.conf", R"({"version": true})");
  r = RunBinary({"-config-file", conf}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "bp-docdb-metrics version 1.8.438\n");
}

TEST_F(OptionsE2E, UsageShowsCurrentValuesWithSecretsMasked) {
  RunResult r = RunBinary({"-help", "-proxy-uri", "http://user:pw@proxy.test:3128"},
                          {"BP_API_TOKEN=tok-123", "BP_HOST_ID=42"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  -host-id                     \"42\"\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n  -proxy-uri                   \"http://user:xxxxx@proxy.test:3128\"\n"), std::string::npos);
  EXPECT_EQ(r.out.find("tok-123"), std::string::npos);
  EXPECT_EQ(r.out.find(":pw@"), std::string::npos);
}

TEST_F(OptionsE2E, BadInputEndsWithAClearMessageAndExitOne) {
  std::string array_conf = File("array.conf", "[1, 2]");
  std::string empty_conf = File("empty.conf", "");
  std::string big_conf = File("big.conf", R"({"log-max-size": 1000000})");
  std::string missing = dir_ + "/missing.conf";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, {}, "flag provided but not defined: -bogus"},
      {{"-host-id"}, {}, "flag needs an argument: -host-id"},
      {{"-host-id", "abc"}, {}, "invalid value \"abc\" for flag -host-id: parse error"},
      {{"-enable-cloudwatch", "TRUE"}, {}, "invalid value \"TRUE\" for flag -enable-cloudwatch: value not allowed"},
      {{"-tag-delimiters", "abc"}, {}, "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided"},
      {{"-config-file", array_conf},
       {},
       array_conf + ": json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {{"-config-file", empty_conf, "-version"}, {}, empty_conf + ": unexpected end of JSON input"},
      {{"-config-file", big_conf}, {}, big_conf + ": invalid value \"1e+06\" for option log-max-size: parse error"},
      {{"-config-file", missing}, {}, "open " + missing + ": no such file or directory"},
      {{}, {"BP_CONFIG_FILE=" + missing}, "open " + missing + ": no such file or directory"},
      {{}, {}, "host-id flag required."},
      {{"-host-id", "0"}, {"BP_API_TOKEN=t"}, "host-id flag required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    RunResult r = RunBinary(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ExpectFatalLine(r.err, c.message);
  }
}

TEST_F(OptionsE2E, MissingTokenEndsWithExitThree) {
  // The host ID comes from the environment, which proves that source reaches the check.
  RunResult r = RunBinary({}, {"BP_HOST_ID=42"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  ExpectFatalLine(r.err, "api-token flag required.");
}

TEST_F(OptionsE2E, LogLevelZeroSilencesTheFatalLineButNotTheExit) {
  RunResult r = RunBinary({"-log-level", "0"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  r = RunBinary({"-log-level=0", "-host-id=1"}, {});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
}

TEST_F(OptionsE2E, LogLevelBelowInfoDropsThePid) {
  RunResult r = RunBinary({"-log-level", "3"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterTimestamp(r.err), "[FATAL] host-id flag required.") << r.err;
}

}  // namespace
}  // namespace bp::e2e
