/*
 * Runs the AWS credential chain against a fake AWS peer on loopback and checks which source wins,
 * what goes over the wire and what the errors say. The fixture holds a map of environment
 * variables and a directory for the profile files; a test edits these, and each Get() builds a new
 * chain from their current state. The fake's request record grows for the length of a test, so
 * looping tests restore the variables, replace or remove the files, and allow for earlier
 * requests. The tests at the end call the process, container URL and time helpers directly,
 * without the fixture.
 */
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

const char* kRole = "arn:aws:iam::123456789012:role/";

// The secret and session token are derived from the access key id, so a test can predict them:
// ASIAROLE comes with ASIAROLE-secret and ASIAROLE-token. The second argument is the access key
// that may assume the role; a request signed by another key is answered with AccessDenied.
nlohmann::json Role(const std::string& akid, const std::string& trusted) {
  return {{"access_key", akid}, {"secret", akid + "-secret"}, {"session_token", akid + "-token"},
          {"expiration", "2099-01-01T00:00:00Z"}, {"trusts", {trusted}}};
}

// The trust entries decide which source can reach which role. hop2 trusts only ASIAHOP1, the key
// that hop1 hands out, so it can be reached through hop1 but not straight from AKIDSRC. The imds
// expiration is 1700003600 in Unix seconds, one hour after the start time set in
// CachesAndRefreshesBeforeExpiry; change the two together.
nlohmann::json Scenario() {
  return {
      {"keys", {{kAkid, kSecret}, {"AKIDSRC", "src-secret"}}},
      {"assume_role",
       {{std::string(kRole) + "reader", Role("ASIAROLE", "AKIDSRC")},
        {std::string(kRole) + "from-imds", Role("ASIAROLEIMDS", "ASIAIMDS")},
        {std::string(kRole) + "from-ctr", Role("ASIAROLECTR", "ASIACTR")},
        {std::string(kRole) + "hop1", Role("ASIAHOP1", "AKIDSRC")},
        {std::string(kRole) + "hop2", Role("ASIAHOP2", "ASIAHOP1")}}},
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
  // The peer has to be running before the body asks for its url(), which is why fake_ is built in
  // the initializer list. Instance metadata starts out disabled, so a test that wants it must call
  // UseImds().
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
  // A new chain for each call means that no cached keys carry over, so a test can change vars_ or
  // a file and see the effect at once. Tests of caching must keep one chain of their own.
  Result<Credentials> Get() { return CredentialChain(Settings()).Get(); }
  // The token file ends in a line break that the scenario's token does not have, so a successful
  // sign-in also covers a file with trailing whitespace.
  void UseWebIdentity() {
    vars_["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "web-token-123\n");
    vars_["AWS_ROLE_ARN"] = "arn:aws:iam::123456789012:role/agent";
  }
  // Both steps are needed: the disabled flag would keep the source off, and without the endpoint
  // override the requests would go to the link-local metadata address, which the loopback doer
  // refuses.
  void UseImds() {
    vars_.erase("AWS_EC2_METADATA_DISABLED");
    vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake_.url();
  }

  // The members are public because the setup lambdas reach them through a CredentialChainTest
  // reference. A TEST_F body belongs to a derived class, and protected members cannot be used
  // through a reference to the base.
  TempDir dir_;
  FakeAws fake_;
  std::map<std::string, std::string> vars_;
};

// Configures one source at a time and checks that it answers under its own provider name, with its
// own key id and session token.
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
         // The default profile holds a wrong key on purpose: getting AKIDOPS shows that
         // AWS_PROFILE picks the profile, and that a profile found only in the config file, under
         // its "profile ops" heading, is enough.
         t.vars_["AWS_PROFILE"] = "ops";
         t.dir_.Write("credentials", "[default]\naws_access_key_id = AKIDWRONG\naws_secret_access_key = s\n");
         t.dir_.Write("config",
                      "[profile ops]\nregion = eu-west-1\naws_access_key_id=AKIDOPS\naws_secret_access_key=s\n"
                      "aws_session_token = ops-token\n");
       },
       "SharedCredentialsProvider", "AKIDOPS", "ops-token"},
      {"credential_process",
       [](CredentialChainTest& t) {
         // The JSON sits in a script file so that its quotes need no second level of escaping
         // inside the one-line credential_process setting.
         std::string script = t.dir_.Write(
             "proc.sh",
             "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"p\", "
             "\"SessionToken\": \"proc-token\", \"Expiration\": \"2099-01-01T00:00:00Z\"}'\n");
         t.dir_.Write("config", "[default]\ncredential_process = /bin/sh " + script + "\n");
       },
       "ProcessProvider", "AKIDPROC", "proc-token"},
      {"container endpoint",
       [](CredentialChainTest& t) {
         // The authorization value must equal the one in the scenario; with another value the fake
         // answers 403, as ContainerFailureNeverFallsBackToTheInstanceRole shows.
         t.vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = t.fake_.url() + "/container/creds";
         t.vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer ctr-auth";
       },
       "CredentialsEndpointProvider", "ASIACTR", "ctr-session"},
      {"instance role over IMDSv2", [](CredentialChainTest& t) { t.UseImds(); }, "EC2RoleProvider", "ASIAIMDS",
       "imds-session"},
  };
  // Each case starts again from the constructor's variables and without profile files. A
  // credentials file left from an earlier case would answer before the container endpoint and the
  // instance role, and those cases would report the wrong provider. Removing a file that does not
  // exist is no error.
  const auto base = vars_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = base;
    std::filesystem::remove(dir_.File("credentials"));
    std::filesystem::remove(dir_.File("config"));
    c.setup(*this);
    auto got = Get();
    // Must be an ASSERT: the lines below dereference the result, which holds no credentials on
    // failure. It also ends the whole test, so the remaining cases do not run.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->provider, c.provider);
    EXPECT_EQ(got->keys.access_key_id, c.akid);
    EXPECT_EQ(got->keys.session_token, c.token);
  }
}

// Starts with the profile file, container and instance role all usable, adds the two stronger
// sources one by one, then takes sources away from the top. The order this pins is environment
// keys, web identity, profile files, container endpoint, instance role.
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
  // Dropping one variable of a pair is enough to turn a source off: the secret key and the role
  // ARN stay set, yet neither source answers the next Get().
  vars_.erase("AWS_ACCESS_KEY_ID");
  vars_.erase("AWS_WEB_IDENTITY_TOKEN_FILE");
  std::filesystem::remove(dir_.File("credentials"));
  EXPECT_EQ(Get()->provider, "CredentialsEndpointProvider");
  // The authorization token stays set here; without a URI it does not select the container source.
  vars_.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  EXPECT_EQ(Get()->provider, "EC2RoleProvider");

  // The web identity request went unsigned and carried the token; IMDS asked for a token first.
  bool saw_sts = false;
  // The exact comparison below also counts requests. Five Get() calls ran, but only the last one
  // may reach instance metadata, with one request each for the token, the role name and that
  // role's keys.
  std::vector<std::string> imds_paths;
  for (const auto& r : fake_.Records()) {
    // The contains() check has to come first, because operator[] with a missing key on a const
    // JSON object is undefined and not every record has a form.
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

// Breaks each configured source in a different way and expects the joined error to carry a reason
// for each of them, starting with the missing environment keys.
TEST_F(CredentialChainTest, NoProviderGivesEveryReasonAndNoSecret) {
  UseWebIdentity();
  // Replaces the good token that UseWebIdentity() has just written, so the sign-in request is sent
  // and rejected.
  vars_["AWS_WEB_IDENTITY_TOKEN_FILE"] = dir_.Write("token", "wrong-secret-token");
  // The command exits with 0, so the failure comes from output that is not JSON and not from the
  // exit status.
  dir_.Write("config", "[default]\ncredential_process = /bin/sh -c 'echo not json; exit 0'\n");
  vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://10.1.2.3/creds";  // plain http off loopback: refused
  auto got = Get();
  ASSERT_FALSE(got.ok());
  const std::string& m = got.error().message();
  EXPECT_EQ(got.error().code(), "NoCredentialProviders");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
  // environment's reason must come first.
  EXPECT_EQ(m.rfind("NoCredentialProviders: no valid providers in chain\ncaused by: EnvAccessKeyNotFound: ", 0), 0u)
      << m;
  for (const char* part : {"WebIdentityErr", "InvalidIdentityToken", "ProcessProviderVersion",
                           "CredentialsEndpointError"})
    EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
  // With the container variables set, the container endpoint is the only remote provider.
  EXPECT_EQ(m.find("EC2RoleRequestError"), std::string::npos) << m;
  // The rejected token was read from the file and used in the request, but it must not be repeated
  // in text that may end up in a log.
  EXPECT_EQ(m.find("wrong-secret-token"), std::string::npos);
  // Nothing was sent to the address outside loopback.
  for (const auto& r : fake_.Records()) EXPECT_EQ(r["path"].get<std::string>().find("10.1.2.3"), std::string::npos);
}

// Once a container variable is set, a container failure has to end in an error even though the
// instance role could answer. Falling through would quietly run the caller under a different
// identity.
TEST_F(CredentialChainTest, ContainerFailureNeverFallsBackToTheInstanceRole) {
  struct Case {
    const char* name;
    // Laid over the base variables for one case, after the previous case's entries have been
    // dropped.
    std::map<std::string, std::string> env;
    // Looked for anywhere in the message, so it can span a "caused by" line, as the last case
    // does.
    const char* cause;
  } cases[] = {
      {"endpoint refuses the token",
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.url() + "/container/creds"},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer wrong"}},
       "CredentialsEndpointError: failed to load credentials: status 403"},
      {"endpoint not allowed", {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.1.2.3/creds"}},
       "CredentialsEndpointError: AWS_CONTAINER_CREDENTIALS_FULL_URI must use https"},
      // The test doer refuses the link-local address before any connection.
      {"relative form unreachable", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}},
       "CredentialsEndpointError: failed to load credentials\ncaused by: test doer: not a loopback URL"},
  };
  UseImds();  // the instance role would answer
  const auto base = vars_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = base;
    for (const auto& [k, v] : c.env) vars_[k] = v;
    auto got = Get();
    // The streamed part is evaluated only when the assertion fails, which here means that
    // credentials did come back, so reading the provider is valid.
    ASSERT_FALSE(got.ok()) << got->provider;
    EXPECT_EQ(got.error().code(), "NoCredentialProviders");
    EXPECT_NE(got.error().message().find(c.cause), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("EC2Role"), std::string::npos) << got.error().message();
  }
  // One pass after the loop is enough, because the record still holds the requests of all the
  // cases.
  for (const auto& r : fake_.Records())
    EXPECT_NE(r["path"].get<std::string>().rfind("/latest/", 0), 0u) << "instance metadata asked: " << r.dump();
}

// The AssumeRole calls the fake saw, in order: role, signing key, then the record itself.
std::vector<std::pair<std::string, std::string>> AssumeRoleCalls(const FakeAws& fake) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : fake.Records()) {
    // The action is compared as a whole, so AssumeRoleWithWebIdentity requests, which are
    // unsigned, do not get to the signature check below.
    if (!r.contains("form") || r["form"].value("Action", "") != "AssumeRole") continue;
    // EXPECT and not ASSERT, because ASSERT macros can only be used in functions that return void.
    EXPECT_TRUE(r["signed_ok"].get<bool>()) << r.dump();
    std::string role = r["form"].value("RoleArn", "");
    // Keeps what follows the last slash: "arn:aws:iam::123456789012:role/hop1" becomes "hop1".
    // With no slash, npos + 1 wraps to 0 and the whole text is kept.
    out.emplace_back(role.substr(role.rfind('/') + 1), r.value("access_key", ""));
  }
  return out;
}

// Checks both ends of the exchange: the keys that come back belong to the final role, and the
// requests on the way were signed by the expected source keys.
TEST_F(CredentialChainTest, RoleProfilesAssumeTheRoleWithTheSourceKeys) {
  using Calls = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::function<void(CredentialChainTest&)> setup;
    const char* akid;
    // In the order sent, so a chain lists its innermost role first.
    Calls calls;  // role name, access key that signed the request
  };
  const std::string role = kRole;
  const Case cases[] = {
      {"source_profile, over the profile's own keys",
       [&](CredentialChainTest& t) {
         // The app profile also has keys of its own in the credentials file. They must lose to
         // role_arn, and the reader role would refuse them anyway. The case also shows that a role
         // in the config file can name a source profile that exists only in the credentials file.
         t.vars_["AWS_PROFILE"] = "app";
         t.dir_.Write("config", "[profile app]\nrole_arn = " + role + "reader\nsource_profile = base\n");
         t.dir_.Write("credentials", "[app]\naws_access_key_id = AKIDWRONG\naws_secret_access_key = s\n"
                                     "[base]\naws_access_key_id = AKIDSRC\naws_secret_access_key = src-secret\n");
       },
       "ASIAROLE", {{"reader", "AKIDSRC"}}},
      {"credential_source Ec2InstanceMetadata",
       [&](CredentialChainTest& t) {
         t.UseImds();
         t.dir_.Write("config", "[default]\nrole_arn = " + role + "from-imds\ncredential_source = Ec2InstanceMetadata\n");
       },
       "ASIAROLEIMDS", {{"from-imds", "ASIAIMDS"}}},
      {"credential_source EcsContainer",
       [&](CredentialChainTest& t) {
         t.vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = t.fake_.url() + "/container/creds";
         t.vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "Bearer ctr-auth";
         t.dir_.Write("config", "[default]\nrole_arn = " + role + "from-ctr\ncredential_source = EcsContainer\n");
       },
       "ASIAROLECTR", {{"from-ctr", "ASIACTR"}}},
      {"a role chain",
       [&](CredentialChainTest& t) {
         // Resolved from the far end: base signs for hop1 with AKIDSRC, and the ASIAHOP1 keys from
         // that answer sign for hop2. Asking for hop2 with AKIDSRC directly would be refused.
         t.dir_.Write("config", "[default]\nrole_arn = " + role + "hop2\nsource_profile = mid\n"
                                "[profile mid]\nrole_arn = " + role + "hop1\nsource_profile = base\n"
                                "[profile base]\naws_access_key_id = AKIDSRC\naws_secret_access_key = src-secret\n");
       },
       "ASIAHOP2", {{"hop1", "AKIDSRC"}, {"hop2", "ASIAHOP1"}}},
      {"its own source",
       [&](CredentialChainTest& t) {
         // A profile that names itself as its source is not a loop: its own static keys sign the
         // request. Compare the "source loop" case further down, where dev and a name each other
         // and the chain reports a cycle.
         t.vars_["AWS_PROFILE"] = "self";
         t.dir_.Write("config", "[profile self]\nrole_arn = " + role + "reader\nsource_profile = self\n"
                                "aws_access_key_id = AKIDSRC\naws_secret_access_key = src-secret\n");
       },
       "ASIAROLE", {{"reader", "AKIDSRC"}}},
  };
  const auto base = vars_;
  // Number of AssumeRole calls that earlier cases have already accounted for. The first three
  // cases make one call each, so the role chain starts with 3 seen, finds 5 in the record and
  // compares only the last two.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = base;
    std::filesystem::remove(dir_.File("credentials"));
    std::filesystem::remove(dir_.File("config"));
    c.setup(*this);
    auto got = Get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->provider, "AssumeRoleProvider");
    EXPECT_EQ(got->keys.access_key_id, c.akid);
    // Follows the pattern set by Role(): ASIAHOP2 must come with ASIAHOP2-secret and
    // ASIAHOP2-token, which shows that the three values come from the same answer.
    EXPECT_EQ(got->keys.secret_access_key, std::string(c.akid) + "-secret");
    EXPECT_EQ(got->keys.session_token, std::string(c.akid) + "-token");
    EXPECT_EQ(got->expires, ParseIsoTime("2099-01-01T00:00:00Z"));
    Calls calls = AssumeRoleCalls(fake_);
    // Guards the iterator arithmetic below, which would be undefined if the record held fewer
    // calls than before.
    ASSERT_GE(calls.size(), seen);
    EXPECT_EQ(Calls(calls.begin() + static_cast<long>(seen), calls.end()), c.calls);
    seen = calls.size();
  }
}

// Resolves the same role twice, first with optional settings in the profile and then without them,
// and compares the two forms that were sent.
TEST_F(CredentialChainTest, AssumeRoleSendsTheProfileSettings) {
  vars_["AWS_PROFILE"] = "app";
  dir_.Write("config", std::string("[profile app]\nrole_arn = ") + kRole +
                           "reader\nsource_profile = base\nrole_session_name = agent-7\nexternal_id = ext-9\n"
                           "duration_seconds = 3600\n[profile base]\naws_access_key_id = AKIDSRC\n"
                           "aws_secret_access_key = src-secret\n");
  ASSERT_TRUE(Get().ok());
  // Replaces the whole file. The next Get() builds a new chain, so it reads the new content.
  dir_.Write("config", std::string("[profile app]\nrole_arn = ") + kRole +
                           "reader\nsource_profile = base\n[profile base]\naws_access_key_id = AKIDSRC\n"
                           "aws_secret_access_key = src-secret\n");
  ASSERT_TRUE(Get().ok());
  std::vector<nlohmann::json> forms;
  for (const auto& r : fake_.Records())
    if (r.contains("form") && r["form"].value("Action", "") == "AssumeRole") forms.push_back(r["form"]);
  ASSERT_EQ(forms.size(), 2u);
  // Compares the complete form, so an extra parameter would fail the test just as a missing one
  // would. The duration is a string because form fields are text.
  EXPECT_EQ(forms[0], (nlohmann::json{{"Action", "AssumeRole"}, {"Version", "2011-06-15"},
                                      {"RoleArn", std::string(kRole) + "reader"}, {"RoleSessionName", "agent-7"},
                                      {"DurationSeconds", "3600"}, {"ExternalId", "ext-9"}}));
  // Without settings: a generated session name, 15 minutes, no external id.
  EXPECT_EQ(forms[1]["DurationSeconds"], "900");
  EXPECT_FALSE(forms[1].contains("ExternalId"));
  // Only the prefix is checked, since the rest of the name is generated.
  EXPECT_EQ(forms[1]["RoleSessionName"].get<std::string>().rfind("bp-docdb-metrics-", 0), 0u);
}

// A selected profile that is set up for a role or a sign-in but cannot deliver is a hard stop: the
// error has its own code, not NoCredentialProviders, and no later source is tried.
TEST_F(CredentialChainTest, ProfilesThatCannotGiveKeysEndTheChain) {
  struct Case {
    const char* name;
    std::string config;
    const char* code;
    const char* text;  // part of the message
  };
  // Ends in "role/", so each case appends the role name and its own line break.
  const std::string role = std::string("role_arn = ") + kRole;
  const std::string base = "[profile base]\naws_access_key_id = AKIDSRC\naws_secret_access_key = src-secret\n";
  // Most cases fail while the settings are being resolved. "role refused" gets as far as a
  // request: base signs with AKIDSRC, but hop2 trusts only ASIAHOP1.
  const Case cases[] = {
      {"sso_start_url", "[profile dev]\nsso_start_url = https://example.awsapps.com/start\nsso_role_name = r\n",
       "SharedConfigSSONotSupported", "profile dev needs an IAM Identity Center (SSO) sign-in (sso_start_url)"},
      {"sso_session", "[profile dev]\nsso_session = corp\n", "SharedConfigSSONotSupported", "profile dev"},
      {"sso_account_id", "[profile dev]\nsso_account_id = 123456789012\n", "SharedConfigSSONotSupported",
       "profile dev"},
      {"SSO source", "[profile dev]\n" + role + "reader\nsource_profile = corp\n[profile corp]\nsso_session = c\n",
       "SharedConfigSSONotSupported", "profile corp needs"},
      {"no source", "[profile dev]\n" + role + "reader\n", "SharedConfigNoSource", "profile dev sets role_arn"},
      {"two sources", "[profile dev]\n" + role + "reader\nsource_profile = base\ncredential_source = Environment\n" + base,
       "SharedConfigSourceCollision", "profile dev"},
      {"unknown credential_source", "[profile dev]\n" + role + "reader\ncredential_source = Laptop\n",
       "SharedConfigInvalidCredSource", "credential_source Laptop"},
      {"credential_source without keys", "[profile dev]\n" + role + "reader\ncredential_source = Environment\n",
       "EnvAccessKeyNotFound", "profile dev: credential_source Environment gives no keys"},
      {"missing source", "[profile dev]\n" + role + "reader\nsource_profile = nowhere\n",
       "SharedConfigProfileNotExists", "profile dev names source_profile nowhere"},
      {"source loop",
       "[profile dev]\n" + role + "hop1\nsource_profile = a\n[profile a]\n" + role + "hop2\nsource_profile = dev\n",
       "SharedConfigSourceCycle", "source_profile dev"},
      {"source without keys", "[profile dev]\n" + role + "reader\nsource_profile = empty\n[profile empty]\nregion = x\n",
       "SharedCredsAccessKey", "profile dev: source_profile empty gives no keys"},
      {"role refused", "[profile dev]\n" + role + "hop2\nsource_profile = base\n" + base, "AssumeRoleError",
       "AccessDenied: AKIDSRC is not authorized"},
      {"MFA", "[profile dev]\n" + role + "reader\nsource_profile = base\nmfa_serial = arn:mfa\n" + base,
       "AssumeRoleError", "mfa_serial"},
  };
  UseImds();  // another identity that must not step in
  vars_["AWS_PROFILE"] = "dev";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing the file again is all the reset a case needs: the variables stay the same and this
    // test has no credentials file.
    dir_.Write("config", c.config);
    auto got = Get();
    ASSERT_FALSE(got.ok()) << got->provider;
    EXPECT_EQ(got.error().code(), c.code) << got.error().message();
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    // Several cases carry the source secret in their config, and the error text must not repeat
    // it.
    EXPECT_EQ(got.error().message().find("src-secret"), std::string::npos);
  }
  for (const auto& r : fake_.Records())
    EXPECT_NE(r["path"].get<std::string>().rfind("/latest/", 0), 0u) << "instance metadata asked: " << r.dump();
}

// Follows one set of keys through its hour with a hand-moved clock, counting requests to tell a
// cached answer from a fetched one.
TEST_F(CredentialChainTest, CachesAndRefreshesBeforeExpiry) {
  ManualClock clock(SysTime(std::chrono::seconds(1700000000)));  // the fake's keys expire one hour later
  // Declared after the clock, so it is destroyed first, while the clock it was given still exists.
  ScopedClock scoped(&clock);
  UseImds();
  std::atomic<int> calls{0};
  std::atomic<bool> broken{false};
  ChainSettings s = Settings();
  // A copy of the original doer. Calling s.doer from inside the lambda would call the lambda
  // itself once it has been assigned.
  auto inner = s.doer;
  s.doer = [&](const http::Request& r) -> Result<http::Response> {
    // Counted before the broken check, so failed attempts count too.
    ++calls;
    if (broken) return Error::New("connection refused");
    return inner(r);
  };
  // One chain for the whole test, because the fixture's Get() would start with an empty cache each
  // time.
  CredentialChain chain(s);
  ASSERT_TRUE(chain.Get().ok());
  // One fetch takes three requests: the metadata token, the role name and the keys.
  EXPECT_EQ(calls, 3);
  // Leaves 6 minutes of the hour, just outside the five-minute refresh window.
  clock.Advance(std::chrono::minutes(54));
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(calls, 3) << "keys an hour from expiry are served from the cache";
  // Now at 56 minutes with 4 left, so the chain fetches again. The fake returns the same
  // expiration, so the new keys run out at the same moment as the old ones.
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(calls, 6) << "keys within five minutes of expiry are fetched again";

  // A failed refresh keeps serving keys that have not expired yet, and none after that.
  chain.Invalidate();
  // Fetches while the doer still works, so the chain holds keys to fall back on once broken is
  // set.
  ASSERT_TRUE(chain.Get().ok());
  broken = true;
  clock.Advance(std::chrono::minutes(3));  // 59 min: inside the window, still valid
  auto still = chain.Get();
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->keys.access_key_id, "ASIAIMDS");
  // 61 minutes after the start, one past expiry: the old keys may no longer be served and the
  // refresh still fails.
  clock.Advance(std::chrono::minutes(2));
  EXPECT_FALSE(chain.Get().ok());
}

// Covers a command that runs too long, one that exits with an error, and two that exit normally
// with unusable output.
TEST(CredentialProcessTest, FailuresNeverQuoteTheOutput) {
  auto timeout = ProcessCredentials("sleep 5", std::chrono::milliseconds(200));
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.error().code(), "ProcessProviderExecutionError");
  auto status = ProcessCredentials("echo '{\"SecretAccessKey\": \"leak-me\"}'; exit 3", std::chrono::seconds(60));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("exit status 3"), std::string::npos);
  // The exit status is 0 and the version is right, but the access key id is missing. The parser
  // has seen the secret by then, so its error must not echo the input.
  auto partial = ProcessCredentials("echo '{\"Version\": 1, \"SecretAccessKey\": \"leak-me\"}'", std::chrono::seconds(60));
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message().find("leak-me"), std::string::npos);
  // A version that is 1 only in its low 32 bits is no version 1.
  auto wide = ProcessCredentials("echo '{\"Version\": 4294967297, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"s\"}'",
                                 std::chrono::seconds(60));
  // 4294967297 is 2^32 + 1, so narrowing it to 32 bits would give 1 and accept keys that are
  // otherwise complete.
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().code(), "ProcessProviderVersion");
}

// The relative form is appended to a fixed link-local host. A full URI may use https with any
// host, but plain http only with loopback or one of the listed container addresses. Hosts are
// compared whole, so 127.0.0.1.evil.example does not pass for 127.0.0.1. IPv6 is compared by
// address, so FD00:EC2:0:0::23 counts as fd00:ec2::23, while the URL comes back exactly as
// written.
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
      // The link-local container credential endpoints (ECS, EKS Pod Identity) over plain http.
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.2/v1/c"}}, "http://169.254.170.2/v1/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials"}},
       "http://169.254.170.23/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::23]/v1/credentials"}},
       "http://[fd00:ec2::23]/v1/credentials"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[FD00:EC2:0:0::23]:80/c"}}, "http://[FD00:EC2:0:0::23]:80/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:9/c"}}, "http://[::1]:9/c"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.3/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254/latest/meta-data/"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::24]/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[fd00:ec2::254]/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23.evil.example/c"}}, nullptr},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "ftp://127.0.0.1/c"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = ContainerCredentialsUrl(MapEnv(c.env));
    // A case has at most one variable, so its value is a good label. The empty case has no first
    // element to read.
    SCOPED_TRACE(c.env.empty() ? "" : c.env.begin()->second);
    if (c.url == nullptr) {
      EXPECT_FALSE(got.ok()) << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.url);
    }
  }
}

// The result is empty for text that cannot be used. Fractions of a second are accepted but
// dropped, and an offset is accepted only when it is zero; +02:00 is refused, not converted.
TEST(IsoTimeTest, Forms) {
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00Z"), SysClock::from_time_t(1440938160));
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00.123Z"), SysClock::from_time_t(1440938160));
  EXPECT_EQ(ParseIsoTime("2015-08-30T12:36:00+00:00"), SysClock::from_time_t(1440938160));
  EXPECT_FALSE(ParseIsoTime("2015-08-30T12:36:00+02:00"));
  EXPECT_FALSE(ParseIsoTime("yesterday"));
  // Times the clock's 64-bit nanoseconds cannot hold are refused, not overflowed.
  EXPECT_EQ(ParseIsoTime("2262-04-11T23:47:16Z"), SysClock::from_time_t(9223372036));
  // 2^63 nanoseconds are about 9223372036.85 seconds, so second 9223372036 still fits and the next
  // one does not. Going back, the same limit falls in the year 1677, which rules out the year 1000
  // below.
  EXPECT_FALSE(ParseIsoTime("2262-04-11T23:47:17Z"));
  EXPECT_FALSE(ParseIsoTime("9999-12-31T23:59:59Z"));
  EXPECT_FALSE(ParseIsoTime("1000-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace bp::aws
