#include "platform/aws/protocols.h"

#include <gtest/gtest.h>

#include "fake_aws_fixture.h"
#include "platform/aws/aws_error.h"
#include "platform/aws/session.h"
#include "platform/aws/shared_config.h"
#include "platform/aws/ssm.h"

namespace bp::aws {
namespace {

using testing::LoopbackDoer;
using testing::FakeAws;
using bp::testing::TempDir;

const char* kAkid = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::map<std::string, std::string> BaseEnv(const TempDir& dir, const FakeAws& fake) {
  return {{"HOME", dir.path()},
          {"AWS_SHARED_CREDENTIALS_FILE", dir.File("credentials")},
          {"AWS_CONFIG_FILE", dir.File("config")},
          {"AWS_EC2_METADATA_DISABLED", "true"},
          {"AWS_ACCESS_KEY_ID", kAkid},
          {"AWS_SECRET_ACCESS_KEY", kSecret},
          {"AWS_REGION", "eu-west-1"},
          {"AWS_ENDPOINT_URL", fake.url()}};
}

Session MustSession(std::map<std::string, std::string> env) {
  SessionOptions o;
  o.env = MapEnv(std::move(env));
  o.doer = LoopbackDoer();
  auto s = NewSession(std::move(o));
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return *s;
}

TEST(ParameterStoreClientTest, SignedPagedDecryptedReads) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"ssm",
       {{"/x/docdb/",
         {{{{"Name", "/x/docdb/api-token"}, {"Value", "s3cret"}, {"Type", "SecureString"}}, nullptr},
          {{{"Name", "/x/docdb/host-id"}, {"Value", "h1"}}}}}}},
  };
  TempDir dir;
  FakeAws fake(scenario);
  SsmClient ssm(MustSession(BaseEnv(dir, fake)).MakeClient(kSsm));
  auto p1 = ssm.GetParametersByPath("/x/docdb/", false, true, "");
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  ASSERT_EQ(p1->parameters.size(), 2u);
  EXPECT_EQ(p1->parameters[0]->name, "/x/docdb/api-token");
  EXPECT_EQ(p1->parameters[0]->value, "s3cret");
  EXPECT_FALSE(p1->parameters[1].has_value());
  EXPECT_EQ(p1->next_token, "page-1");
  auto p2 = ssm.GetParametersByPath("/x/docdb/", false, true, p1->next_token);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->parameters[0]->value, "h1");
  EXPECT_EQ(p2->next_token, "");

  auto recs = fake.Records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    EXPECT_TRUE(r["signed_ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["headers"]["x-amz-target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r["headers"]["content-type"], "application/x-amz-json-1.1");
    EXPECT_NE(r["headers"]["authorization"].get<std::string>().find("/eu-west-1/ssm/aws4_request"),
              std::string::npos);
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["Path"], "/x/docdb/");
    EXPECT_EQ(body["Recursive"], false);
    EXPECT_EQ(body["WithDecryption"], true);
  }
  EXPECT_FALSE(nlohmann::json::parse(recs[0]["body"].get<std::string>()).contains("NextToken"));
  EXPECT_EQ(nlohmann::json::parse(recs[1]["body"].get<std::string>())["NextToken"], "page-1");
}

TEST(ParameterStoreClientTest, ErrorsAreCodedAndSecretsStayOut) {
  struct Case {
    nlohmann::json scenario;
    std::map<std::string, std::string> env_change;
    const char* code;
    const char* text;  // the message starts with it
    bool retryable;
  };
  const Case cases[] = {
      {{{"keys", {{kAkid, kSecret}}},
        {"ssm_error", {{"status", 400}, {"type", "com.amazonaws.ssm#AccessDeniedException"}, {"message", "no"}}}},
       {},
       "AccessDeniedException",
       "AccessDeniedException: no\n\tstatus code: 400, request id: req-1",
       false},
      {{{"keys", {{kAkid, kSecret}}},
        {"ssm_error", {{"status", 400}, {"type", "ThrottlingException"}, {"message", "Rate exceeded"}}}},
       {},
       "ThrottlingException",
       "ThrottlingException: Rate exceeded",
       true},
      {{{"keys", {{kAkid, kSecret}}},
        {"ssm_error", {{"status", 503}, {"type", ""}, {"message", ""}}}},
       {},
       "ServiceUnavailable",
       "ServiceUnavailable: ",
       true},
      {{{"keys", {{kAkid, "another-secret"}}}}, {}, "InvalidSignatureException", "InvalidSignatureException: "
       "signature mismatch", false},
      {{{"keys", {{kAkid, kSecret}}}, {"ssm_empty_reply", true}}, {}, "unexpected EOF", "unexpected EOF", true},
      {{{"keys", {{kAkid, kSecret}}}},
       {{"AWS_ACCESS_KEY_ID", ""}},
       "NoCredentialProviders",
       "NoCredentialProviders: no valid providers in chain",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TempDir dir;
    FakeAws fake(c.scenario);
    auto env = BaseEnv(dir, fake);
    for (const auto& [k, v] : c.env_change) env[k] = v;
    SsmClient ssm(MustSession(env).MakeClient(kSsm));
    auto got = ssm.GetParametersByPath("/x/", false, true, "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message().rfind(c.text, 0), 0u) << got.error().message();
    EXPECT_EQ(IsRetryable(got.error()), c.retryable);
    EXPECT_EQ(got.error().message().find(kSecret), std::string::npos);
  }
}

TEST(QueryProtocolTest, FormPostAndXmlReplies) {
  nlohmann::json scenario = {
      {"keys", {{kAkid, kSecret}}},
      {"query",
       {{"DescribeDBInstances",
         {{"body",
           "<DescribeDBInstancesResponse xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\">"
           "<DescribeDBInstancesResult><DBInstances><DBInstance><DBInstanceClass>db.r5.large</DBInstanceClass>"
           "</DBInstance></DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>"}}},
        {"ListMetrics",
         {{"status", 400},
          {"body",
           "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
           "<RequestId>r-9</RequestId></ErrorResponse>"}}}}},
  };
  TempDir dir;
  FakeAws fake(scenario);
  auto env = BaseEnv(dir, fake);
  env["AWS_ENDPOINT_URL"] = "http://127.0.0.1:1";  // per-service variables win over the general one
  env["AWS_ENDPOINT_URL_RDS"] = fake.url();
  env["AWS_ENDPOINT_URL_CLOUDWATCH"] = fake.url() + "/";
  env["AWS_SESSION_TOKEN"] = "session/token+=";
  Session s = MustSession(env);

  auto rds = s.MakeClient(kRds).CallQuery("DescribeDBInstances", {{"DBInstanceIdentifier", "db 1+x"}});
  ASSERT_TRUE(rds.ok()) << rds.error().message();
  EXPECT_EQ(XmlText((*rds)->document_element(),
                    {"DescribeDBInstancesResult", "DBInstances", "DBInstance", "DBInstanceClass"}),
            "db.r5.large");
  auto cw = s.MakeClient(kCloudWatch).CallQuery("ListMetrics", {{"Namespace", "AWS/DocDB"}});
  ASSERT_FALSE(cw.ok());
  EXPECT_EQ(cw.error().code(), "Throttling");
  EXPECT_EQ(cw.error().message(), "Throttling: Rate exceeded\n\tstatus code: 400, request id: req-1");
  EXPECT_TRUE(IsRetryable(cw.error()));

  auto recs = fake.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0]["signed_ok"].get<bool>()) << recs[0].dump();
  EXPECT_EQ(recs[0]["body"], "Action=DescribeDBInstances&Version=2014-10-31&DBInstanceIdentifier=db%201%2Bx");
  EXPECT_EQ(recs[0]["form"]["DBInstanceIdentifier"], "db 1+x");
  EXPECT_EQ(recs[0]["headers"]["x-amz-security-token"], "session/token+=");
  EXPECT_EQ(recs[0]["headers"]["host"], "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_NE(recs[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/rds/aws4_request"),
            std::string::npos);
  EXPECT_NE(recs[1]["headers"]["authorization"].get<std::string>().find("/monitoring/aws4_request"),
            std::string::npos);
  EXPECT_EQ(recs[1]["form"]["Version"], "2010-08-01");
}

TEST(EndpointsTest, OverridesAndDefaults) {
  auto env = MapEnv({{"AWS_ENDPOINT_URL", "http://127.0.0.1:9/"}, {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:7"}});
  EXPECT_EQ(ResolveEndpoint(kSsm, "eu-west-1", env), "http://127.0.0.1:7");
  EXPECT_EQ(ResolveEndpoint(kCloudWatchLogs, "eu-west-1", env), "http://127.0.0.1:9");
  auto none = MapEnv({});
  EXPECT_EQ(ResolveEndpoint(kCloudWatchLogs, "eu-west-1", none), "https://logs.eu-west-1.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint(kCloudWatch, "us-east-2", none), "https://monitoring.us-east-2.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint(kSts, "", none), "https://sts.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint(kRds, "cn-north-1", none), "https://rds.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(MetadataEndpoint(none), "http://169.254.169.254");
  // An unusable override fails the call before anything is signed or sent.
  Client bad(kSsm, "eu-west-1", "ftp://127.0.0.1:1", [](const http::Request&) -> Result<http::Response> {
    ADD_FAILURE() << "sent";
    return http::Response{};
  }, {});
  EXPECT_EQ(bad.CallJson("GetParametersByPath", "{}").error().message(), "aws: invalid endpoint URL for ssm");
  EXPECT_EQ(MetadataEndpoint(MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:5/"}})),
            "http://127.0.0.1:5");
}

TEST(RegionTest, KnownThenEnvironmentThenProfile) {
  TempDir dir;
  std::string config = dir.Write("config", "[default]\nregion = ap-south-1\n[profile ops]\nregion = sa-east-1\n");
  struct Case {
    std::string known;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"us-west-2", {{"AWS_REGION", "eu-west-1"}}, "us-west-2"},
      {"", {{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-1"},
      {"", {{"AWS_DEFAULT_REGION", "eu-west-2"}}, "eu-west-2"},
      {"", {}, "ap-south-1"},
      {"", {{"AWS_PROFILE", "ops"}}, "sa-east-1"},
      {"", {{"AWS_PROFILE", "missing"}}, ""},
  };
  for (auto c : cases) {
    c.env["AWS_CONFIG_FILE"] = config;
    c.env["HOME"] = dir.path();
    EXPECT_EQ(ResolveRegion(MapEnv(c.env), c.known), c.want);
  }
  SessionOptions o;
  o.env = MapEnv({{"HOME", dir.path()}, {"AWS_CONFIG_FILE", dir.File("none")}});
  auto s = NewSession(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "MissingRegion: could not find region configuration");
}

TEST(SharedConfigTest, IniForms) {
  auto ini = ParseIni(
      "# comment\n[default]\nAWS_ACCESS_KEY_ID = a \r\n; other\naws_secret_access_key=b=c\n"
      "[profile x]\ns3 =\n  max_concurrent_requests = 20\nregion=r\nnot a pair\n");
  EXPECT_EQ(ini["default"]["aws_access_key_id"], "a");
  EXPECT_EQ(ini["default"]["aws_secret_access_key"], "b=c");
  EXPECT_EQ(ini["profile x"]["region"], "r");
  EXPECT_EQ(ini["profile x"].count("max_concurrent_requests"), 0u);
}

}  // namespace
}  // namespace bp::aws
