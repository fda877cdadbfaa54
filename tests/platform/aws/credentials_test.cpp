#include "platform/aws/credentials.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fake_aws_fixture.h"

namespace bp::aws {
namespace {

using testing::LoopbackDoer;
using testing::FakeAws;
using bp::testing::TempDir;

const char* kAkid = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

nlohmann::json Scenario() {
  return {
      {"keys", {{kAkid, kSecret}}},
      {"sts",
       {{"token", "web-token-123"}, {"access_key", "ASIAWEB"}, {"secret", "web-secret"},
        {"session_token", "web-session"}, {"expiration", "2099-01-01T00:00:00Z"}}},
      {"imds",
       {{"role", "agent-role"}, {"access_key", "ASIAIMDS"}, {"secret", "imds-secret"}, {"token", "imds-session"},
        {"expiration", "2023-11-14T23:13:20Z"}}},
      {"container",
       {{"authorization", "Bearer ctr-auth"}, {"access_key", "ASIACTR"}, {"secret", "ctr-secret"},
        {"token", "ctr-session"}}},
  };
}

// Every test starts from an environment with nothing configured but the files' home, so the
// machine's own AWS settings can never leak in.
class CredentialChainTest : public ::testing::Test {

 public:
  CredentialChainTest() : fake_(Scenario()) {
    vars_ = {{"HOME", dir_.path()},
             {"AWS_SHARED_CREDENTIALS_FILE", dir_.File("credentials")},
             {"AWS_CONFIG_FILE", dir_.File("config")},
             {"AWS_EC2_METADATA_DISABLED", "true"},
             {"AWS_ENDPOINT_URL", fake_.url()}};
  }
  ChainSettings Settings() {
    ChainSettings s;
    s.env = MapEnv(vars_);
    s.doer = LoopbackDoer();
    s.region = "us-east-1";
    return s;
  }
  Result<Credentials> Get() { return CredentialChain(Settings()).Get(); }
  void UseWebIdentity() {
    vars_["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "web-token-123\n");
    vars_["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/agent";
  }
  void UseImds() {
    vars_.erase("AWS_EC2_METADATA_DISABLED");
    vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake_.url();
  }

  TempDir dir_;
  FakeAws fake_;
  std::map<std::string, std::string> vars_;
};

TEST_F(CredentialChainTest, EachSourceAlone) {
  struct Case {
    const char* name;
    std::function<void(CredentialChainTest&)> setup;
    const char* provider;
    const char* akid;
    const char* token;
  };
  const Case cases[] = {
      {"env keys with token",
       [](CredentialChainTest& t) {
         t.vars_["AWS_ACCESS_KEY_ID"] = kAkid;
         t.vars_["AWS_SECRET_ACCESS_KEY"] = kSecret;
         t.vars_["AWS_SESSION_TOKEN"] = "env-token";
       },
       "EnvProvider", kAkid, "env-token"},
      {"env keys, old names",
       [](CredentialChainTest& t) {
         t.vars_["AWS_ACCESS_KEY"] = "AKIDOLD";
         t.vars_["AWS_SECRET_KEY"] = "old";
       },
       "EnvProvider", "AKIDOLD", ""},
      {"web identity", [](CredentialChainTest& t) { t.UseWebIdentity(); }, "WebIdentityProvider", "ASIAWEB",
       "web-session"},
      {"credentials file, default profile",
       [](CredentialChainTest& t) {
         t.dir_.Write("credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
       },
       "SharedCredentialsProvider", "AKIDFILE", ""},
      {"config file, named profile",
       [](CredentialChainTest& t) {
         t.vars_["AWS_PROFILE"] = "ops";
         t.dir_.Write("credentials", "[default]\naws_access_key_id = AKIDWRONG\naws_secret_access_key = s\n");
         t.dir_.Write("config",
                      "[profile ops]\nregion = eu-west-1\naws_access_key_id=AKIDOPS\naws_secret_access_key=s\n"
                      "aws_session_token = ops-token\n");
       },
       "SharedCredentialsProvider", "AKIDOPS", "ops-token"},
      {"credential_process",
       [](CredentialChainTest& t) {
         std::string script = t.dir_.Write(
             "proc.sh",
             "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"p\", "
             "\"SessionToken\": \"proc-token\", \"Expiration\": \"2099-01-01T00:00:00Z\"}'\n");
         t.dir_.Write("config", "[default]\ncredential_process = /bin/sh " + script + "\n");
       },
       "ProcessProvider", "AKIDPROC", "proc-token"},
      {"container endpoint",
       [](CredentialChainTest& t) {
         t.vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = t.fake_.url() + "/container/creds";
         t.vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer ctr-auth";
       },
       "CredentialsEndpointProvider", "ASIACTR", "ctr-session"},
      {"instance role over IMDSv2", [](CredentialChainTest& t) { t.UseImds(); }, "EC2RoleProvider", "ASIAIMDS",
       "imds-session"},
  };
  const auto base = vars_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = base;
    std::filesystem::remove(dir_.File("credentials"));
    std::filesystem::remove(dir_.File("config"));
    c.setup(*this);
    auto got = Get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->provider, c.provider);
    EXPECT_EQ(got->keys.access_key_id, c.akid);
    EXPECT_EQ(got->keys.session_token, c.token);
  }
}

TEST_F(CredentialChainTest, PrecedenceFollowsTheStandardOrder) {
  dir_.Write("credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s\n");
  vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = fake_.url() + "/container/creds";
  vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer ctr-auth";
  UseImds();
  EXPECT_EQ(Get()->provider, "SharedCredentialsProvider");
  UseWebIdentity();  // web identity from the environment comes before the profile files
  EXPECT_EQ(Get()->provider, "WebIdentityProvider");
  vars_["AWS_ACCESS_KEY_ID"] = kAkid;
  vars_["AWS_SECRET_ACCESS_KEY"] = kSecret;
  EXPECT_EQ(Get()->provider, "EnvProvider");
  vars_.erase("AWS_ACCESS_KEY_ID");
  vars_.erase("AWS_WEB_IDENTITY_TOKEN_FILE");
  std::filesystem::remove(dir_.File("credentials"));
  EXPECT_EQ(Get()->provider, "CredentialsEndpointProvider");
  vars_.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  EXPECT_EQ(Get()->provider, "EC2RoleProvider");

  // The web identity request went unsigned and carried the token; IMDS asked for a token first.
  bool saw_sts = false;
  std::vector<std::string> imds_paths;
  for (const auto& r : fake_.Records()) {
    if (r.contains("form") && r["form"].value("Action", "") == "AssumeRoleWithWebIdentity") {
      saw_sts = true;
      EXPECT_FALSE(r["signed_ok"].get<bool>());
      EXPECT_EQ(r["form"]["RoleArn"], "arn:aws:iam::123456789012:role/agent");
    }
    if (r["path"].get<std::string>().rfind("/latest/", 0) == 0) imds_paths.push_back(r["path"]);
  }
  EXPECT_TRUE(saw_sts);
  EXPECT_EQ(imds_paths, (std::vector<std::string>{"/latest/api/token", "/latest/meta-data/iam/security-credentials/",
                                                  "/latest/meta-data/iam/security-credentials/agent-role"}));
}

TEST_F(CredentialChainTest, NoProviderGivesEveryReasonAndNoSecret) {
  UseWebIdentity();
  vars_["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "wrong-secret-token");
  dir_.Write("config", "[default]\ncredential_process = /bin/sh -c 'echo not json; exit 0'\n");
  vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://10.1.2.3/creds";  // plain http off loopback: refused
  auto got = Get();
  ASSERT_FALSE(got.ok());
  const std::string& m = got.error().message();
  EXPECT_EQ(got.error().code(), "NoCredentialProviders");
  EXPECT_EQ(m.rfind("NoCredentialProviders: no valid providers in chain\ncaused by: EnvAccessKeyNotFound: ", 0), 0u)
      << m;
  for (const char* part : {"WebIdentityErr", "InvalidIdentityToken", "ProcessProviderVersion",
                           "CredentialsEndpointError", "AWS_EC2_METADATA_DISABLED"})
    EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
  EXPECT_EQ(m.find("wrong-secret-token"), std::string::npos);
  // Nothing was sent to the address outside loopback.
  for (const auto& r : fake_.Records()) EXPECT_EQ(r["path"].get<std::string>().find("10.1.2.3"), std::string::npos);
}

TEST_F(CredentialChainTest, CachesAndRefreshesBeforeExpiry) {
  ManualClock clock(SysTime(std::chrono::seconds(1700000000)));  // the fake's keys expire one hour later
  ScopedClock scoped(&clock);
  UseImds();
  std::atomic<int> calls{0};
  std::atomic<bool> broken{false};
  ChainSettings s = Settings();
  auto inner = s.doer;
  s.doer = [&](const http::Request& r) -> Result<http::Response> {
    ++calls;
    if (broken) return Error::New("connection refused");
    return inner(r);
  };
  CredentialChain chain(s);
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(calls, 3);
  clock.Advance(std::chrono::minutes(54));
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(calls, 3) << "keys an hour from expiry are served from the cache";
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(calls, 6) << "keys within five minutes of expiry are fetched again";

  // A failed refresh keeps serving keys that have not expired yet, and none after that.
  chain.Invalidate();
  ASSERT_TRUE(chain.Get().ok());
  broken = true;
  clock.Advance(std::chrono::minutes(3));  // 59 min: inside the window, still valid
  auto still = chain.Get();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->keys.access_key_id, "ASIAIMDS");
  clock.Advance(std::chrono::minutes(2));
  EXPECT_FALSE(chain.Get().ok());
}

TEST(CredentialProcessTest, FailuresNeverQuoteTheOutput) {
  auto timeout = ProcessCredentials("sleep 5", std::chrono::milliseconds(200));
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.error().code(), "ProcessProviderExecutionError");
  auto status = ProcessCredentials("echo '{\"SecretAccessKey\": \"leak-me\"}'; exit 3", std::chrono::seconds(60));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("exit status 3"), std::string::npos);
  auto partial = ProcessCredentials("echo '{\"Version\": 1, \"SecretAccessKey\": \"leak-me\"}'", std::chrono::seconds(60));
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message().find("leak-me"), std::string::npos);
}

TEST(ContainerUrlTest, OnlyTheLinkLocalRelativeFormOrTrustedFullUris) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;  // nullptr: refused
  } cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds/abc"}}, "http://169.254.170.2/v2/creds/abc"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/c"}}, "http://127.0.0.1:8080/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/c"}}, "http://localhost/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example/c"}}, "https://creds.example/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.evil.example/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "file:///etc/passwd"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ContainerCredentialsUrl(MapEnv(c.env));
    if (c.url == nullptr) {
      EXPECT_FALSE(got.ok()) << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.url);
    }
  }
}

TEST(IsoTimeTest, Forms) {
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00Z"), SysClock::from_time_t(1440938160));
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00.123Z"), SysClock::from_time_t(1440938160));
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00+00:00"), SysClock::from_time_t(1440938160));
  EXPECT_FALSE(ParseIsoTime("2015-08-30T12:36:00+02:00"));
  EXPECT_FALSE(ParseIsoTime("yesterday"));
}

}  // namespace
}  // namespace bp::aws
