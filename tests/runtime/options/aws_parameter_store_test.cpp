#include "runtime/options/aws_parameter_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/aws/fake_aws_fixture.h"
#include "runtime/options/config.h"

namespace bp::options {
namespace {

using aws::testing::LoopbackDoer;
using aws::testing::FakeAws;
using bp::testing::PeerProcess;
using bp::testing::PythonPeer;
using bp::testing::TempDir;

const char* kAkid = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

nlohmann::json Param(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}, {"Type", "SecureString"}};
}

// Parses a small registry whose Parameter Store is the fake, with nothing of the machine's own
// AWS settings in reach. "{port}" in a changed variable is the fake's port; an empty doer is the
// store's own transport.
struct Harness {
  explicit Harness(const nlohmann::json& scenario, std::map<std::string, std::string> env_change = {},
                   http::Doer doer = LoopbackDoer())
      : fake(scenario) {
    std::map<std::string, std::string> env = {
        {"HOME", dir.path()},
        {"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")},
        {"AWS_CONFIG_FILE", dir.File("config")},
        {"AWS_EC2_METADATA_DISABLED", "true"},
        {"AWS_ACCESS_KEY_ID", kAkid},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_REGION", "us-east-1"},
        {"AWS_ENDPOINT_URL_SSM", fake.url()}};
    for (auto [k, v] : env_change) {
      if (size_t at = v.find("{port}"); at != std::string::npos) v.replace(at, 6, std::to_string(fake.port()));
      env[k] = v;
    }
    options::SetParameterStoreMaker(options::AwsParameterStoreMaker(std::move(doer), aws::MapEnv(env)));
    cfg.Name = "bp-docdb-metrics";
    cfg.Version = "1.8.438";
    cfg.EnvPrefix = "BP";
    cfg.ConfigFile = dir.Write("agent.conf", "{\"host-id\": 7}");
    cfg.SetEnvironment({"BP_TAGS=from-env"});
    cfg.Init();
    cfg.Add(&host_id, "host-id", "host");
    cfg.Add(&api_token, "api-token", "token");
    cfg.Add(&tags, "tags", "tags");
    cfg.Add(&log_max_size, "log-max-size", "size");
    cfg.Add(&region, "region", "region");
  }
  ~Harness() { options::SetParameterStoreMaker(nullptr); }

  TempDir dir;
  FakeAws fake;
  options::Config cfg;
  uint64_t host_id = 0;
  std::string api_token, tags, region;
  int64_t log_max_size = 50;
};

TEST(ParameterStoreSourceTest, ReadsEveryPrefixWithItsPrecedence) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"ssm",
       {{"/x/docdb/",
         {{Param("/x/docdb/api-token", "first-secret"), nullptr, Param("/x/docdb/", "too short"),
           Param("/x/docdb/host-id", "99")},
          {Param("/x/docdb/log-max-size", "not a number"), Param("/x/docdb/api-token", "later page")}}},
        {"/y/",
         {{Param("/y/api-token", "second-prefix"), Param("/y/tags", "from-ssm"), Param("/other/region", "r1"),
           Param("/y/unknown-option", "x")}}}}},
      {"ssm_repeat_token", {"/x/docdb/"}},
  };
  Harness h(scenario);
  ASSERT_FALSE(h.cfg.Parse({"--parameter-store-prefix=/x/docdb,/y/"}));
  // The first prefix wins over the second and over its own later pages.
  EXPECT_EQ(h.api_token, "first-secret");
  EXPECT_EQ(h.cfg.SourceOf("api-token"), "awsps");
  // Configuration files and the environment rank above the Parameter Store.
  EXPECT_EQ(h.host_id, 7u);
  EXPECT_EQ(h.cfg.SourceOf("host-id"), "cfgfile");
  EXPECT_EQ(h.tags, "from-env");
  // A name outside the prefix is used whole; it names no option here, so nothing is set.
  EXPECT_EQ(h.region, "");
  // A bad value is ignored.
  EXPECT_EQ(h.log_max_size, 50);

  std::vector<std::pair<std::string, std::string>> asked;  // path, token
  for (const auto& r : h.fake.Records()) {
    EXPECT_TRUE(r["signed_ok"].get<bool>()) << r.dump();
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["Recursive"], false);
    EXPECT_EQ(body["WithDecryption"], true);
    asked.emplace_back(body["Path"], body.value("NextToken", ""));
  }
  // The second page of /x/docdb/ repeats the token it was asked with: paging stops there.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/x/docdb/", ""}, {"/x/docdb/", "page-1"},
                                                                    {"/y/", ""}}));
}

TEST(ParameterStoreSourceTest, StoreDirectly) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"ssm", {{"/", {{Param("/api-token", "root"), {{"Value", "nameless"}}, Param("/region", "")}}}}},
  };
  Harness h(scenario);
  auto store = GetParameterStoreMaker()();
  ASSERT_TRUE(store.ok());
  auto values = (*store)->Read({"/"});
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"api-token", "root"}, {"region", ""}}));
}

TEST(ParameterStoreSourceTest, FailuresEndTheParseUnchanged) {
  struct Case {
    nlohmann::json scenario;
    std::map<std::string, std::string> env;
    const char* message;  // the message starts with it
  } cases[] = {
      {{{"keys", {{kAkid, kSecret}}},
        {"ssm_error", {{"status", 400}, {"type", "AccessDeniedException"}, {"message", "not allowed"}}}},
       {},
       "AccessDeniedException: not allowed\n\tstatus code: 400"},
      {{{"keys", {{kAkid, kSecret}}}, {"ssm_empty_reply", true}}, {}, "unexpected EOF"},
      {{{"keys", {{kAkid, kSecret}}}}, {{"AWS_REGION", ""}}, "MissingRegion: could not find region configuration"},
      {{{"keys", {{kAkid, kSecret}}}}, {{"AWS_SECRET_ACCESS_KEY", ""}}, "NoCredentialProviders: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h(c.scenario, c.env);
    Error e = h.cfg.Parse({"--parameter-store-prefix=/x", "--api-token=cmd"});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.message();
  }
  // Without a prefix nothing is asked.
  Harness h(nlohmann::json{{"keys", {{kAkid, kSecret}}}});
  EXPECT_FALSE(h.cfg.Parse({"--api-token=x"}));
  EXPECT_TRUE(h.fake.Records().empty());
}

// The read runs before the network set-up; on hosts that reach AWS only through a proxy it must
// take the proxy the environment names. The proxy peer reaches every name on loopback, so the
// endpoint is a name only the proxy knows.
TEST(ParameterStoreSourceTest, ReadsThroughTheProxyTheEnvironmentNames) {
  TempDir pdir;
  PeerProcess proxy(PythonPeer("connect_proxy.py", {"--record", pdir.File("proxy.jsonl")}), 1);
  const std::string via = "http://" + proxy.addr();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* proxy_line;  // the first request line the proxy saw; {port} the fake's
    bool parsed;
  } cases[] = {
      {"http endpoint, HTTP_PROXY",
       {{"AWS_ENDPOINT_URL_SSM", "http://ssm.proxied.test:{port}"}, {"HTTP_PROXY", via}},
       "POST http://ssm.proxied.test:{port}/ HTTP/1.1", true},
      {"https endpoint, https_proxy, NO_PROXY for other hosts",
       {{"AWS_ENDPOINT_URL_SSM", "https://ssm.proxied.test:{port}"}, {"https_proxy", via},
        {"NO_PROXY", "169.254.169.254,.internal"}},
       // The tunnel opens; the fake then answers TLS in plain text, so only the route is checked.
       "CONNECT ssm.proxied.test:{port} HTTP/1.1", false},
  };
  nlohmann::json scenario = {{"keys", {{kAkid, kSecret}}}, {"ssm", {{"/x/", {{Param("/x/api-token", "proxied")}}}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(pdir.File("proxy.jsonl"), std::ios::trunc).close();
    Harness h(scenario, c.env, http::Doer());
    Error e = h.cfg.Parse({"--parameter-store-prefix=/x/"});
    std::string want = c.proxy_line;
    want.replace(want.find("{port}"), 6, std::to_string(h.fake.port()));
    std::ifstream in(pdir.File("proxy.jsonl"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the proxy saw nothing; parse: " << (e ? e.message() : "ok");
    EXPECT_EQ(nlohmann::json::parse(line)["line"], want);
    if (c.parsed) {
      ASSERT_FALSE(e) << e.message();
      EXPECT_EQ(h.api_token, "proxied");
      ASSERT_EQ(h.fake.Records().size(), 1u);
      EXPECT_TRUE(h.fake.Records()[0]["signed_ok"].get<bool>()) << h.fake.Records()[0].dump();
    } else {
      EXPECT_TRUE(e);
    }
  }
}

}  // namespace
}  // namespace bp::options
