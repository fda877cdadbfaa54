#include "agent/connection/connect_to_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "agent/connection/connect_env.h"
#include "agent/connection/privileges.h"
#include "agent/service_peer.h"
#include "core/clock.h"
#include "core/process_exit.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "peers/test_certs.h"
#include "runtime/log/log_capture.h"
#include "runtime/process/fatal.h"

namespace bp::connection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using bp::testing::RecordingService;
using J = nlohmann::json;

const char kPass[] = "Adm1n-Pa55word!";

// The loop's view of the service, task table, features and options, recording every call.
// Waits return at once (recorded); the cancel signal is closed after `cancel_after_waits`.
class RecordingEnv : public ConnectEnv {
 public:
  bool fetch_config = true;
  std::string file, binding;
  std::deque<CredentialsAnswer> answers;  // when empty: HTTP 500
  StoreAnswer set_result{200, Error()};
  uint32_t uptime = 10;
  int cancel_after_waits = -1;
  Done* cancel = nullptr;

  std::vector<int> waits;
  std::vector<std::string> statuses;
  std::vector<int> features;
  std::vector<ConnAssert> asserts;
  std::vector<Credentials> stored;
  int exits = 0, checkins = 0, requests = 0;

  bool FetchConfig() const override { return fetch_config; }
  std::string CredentialsFile() const override { return file; }
  std::string Binding() const override { return binding; }
  CredentialsAnswer GetCredentials(const std::string& type) override {
    EXPECT_EQ(type, "docdb");
    ++requests;
    if (answers.empty()) return {{}, "", 500, Error::New("HTTP Status Code: 500 Internal Server Error")};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  StoreAnswer SetCredentials(const std::string&, const Credentials& c) override {
    stored.push_back(c);
    return set_result;
  }
  Error PostAssert(const ConnAssert& a) override {
    asserts.push_back(a);
    return {};
  }
  void SetTaskStatus(const std::string& s) override { statuses.push_back(s); }
  void ExitTask() override { ++exits; }
  void SetFeature(int state, int, const std::string&) override { features.push_back(state); }
  void CheckInNow() override { ++checkins; }
  uint32_t UptimeSeconds() const override { return uptime; }
  bool Wait(std::chrono::seconds d, Done& c) override {
    waits.push_back(static_cast<int>(d.count()));
    if (cancel_after_waits >= 0 && static_cast<int>(waits.size()) >= cancel_after_waits) c.close();
    return !c.closed();
  }
};

CredentialsAnswer Answer(Credentials c, std::string kind = "docdb") { return {std::move(c), std::move(kind), 200, {}}; }

constexpr uint64_t kHostId = 42;

// What the status reports of ServiceEnv record. A base listed before AgentConnectEnv, so it is
// made before it and goes after it: the check-in task, which closes `checked_in`, is joined in
// AgentConnectEnv's destructor, and a test need not wait for the check-in.
struct RecordedReports {
  std::vector<std::string> statuses;
  std::vector<int> features;
  int exits = 0;
  Done checked_in;
};

// The agent's own environment talking to the recording service. Only the waits (recorded,
// never slept) and where the status reports go (recorded) belong to the test.
class ServiceEnv : public RecordedReports, public AgentConnectEnv {
 public:
  ServiceEnv(const RecordingService& service, const ConnectOptions& options)
      : AgentConnectEnv(service.client(), kHostId, options, Reports()) {}

  int cancel_after_waits = -1;
  uint32_t uptime = 10;
  std::vector<int> waits;

  bool Wait(std::chrono::seconds d, Done& c) override {
    waits.push_back(static_cast<int>(d.count()));
    if (cancel_after_waits >= 0 && static_cast<int>(waits.size()) >= cancel_after_waits) c.close();
    return !c.closed();
  }
  uint32_t UptimeSeconds() const override { return uptime; }

 private:
  ConnectReports Reports() {
    ConnectReports r;
    r.task_status = [this](const std::string& s) { statuses.push_back(s); };
    r.exit_task = [this] { ++exits; };
    r.feature = [this](int state, int, const std::string&) { features.push_back(state); };
    r.check_in = [this] { checked_in.close(); };
    return r;
  }
};

// A service rule for this host's credentials.
J CredentialsRule(const J& creds, const std::string& kind = "docdb") {
  J r = {{"path", "/v2/hosts/42/credentials"}, {"method", "GET"}, {"body", creds.dump()}};
  if (!kind.empty()) r["headers"] = {{"X-Bp-Meta-Credential-Type", kind}};
  return r;
}

// The assertions the service received, each the one record of its list.
std::vector<J> Asserts(const RecordingService& service) {
  std::vector<J> out;
  for (auto& r : service.RequestsTo("POST", "/v2/asserts/asserts")) {
    J list = J::parse(r["body"].get<std::string>());
    EXPECT_EQ(list.size(), 1u);
    out.push_back(list.at(0));
  }
  return out;
}

class ConnectLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConnectCallsForTesting();
    mongo::SetDefaultConnector(nullptr);
  }
  void TearDown() override { mongo::SetDefaultConnector(nullptr); }
  Credentials At(const FakeDocDb& db, Credentials extra) {
    extra["host"] = "127.0.0.1";
    extra["port"] = db.port_text();
    return extra;
  }
  std::string WriteFile(const std::string& text) {
    std::string p = dir_.File("creds.json");
    std::ofstream(p) << text;
    return p;
  }
  testing::TempDir dir_;
  Done cancel_;
};

TEST(GeneratePasswordTest, SixteenCharactersOfTheAlphabet) {
  auto p = GeneratePassword(16);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->size(), 16u);
  EXPECT_EQ(p->find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
            std::string::npos);
  auto fixed = GeneratePassword(4, [](uint8_t* out, size_t) {
    out[0] = 0x3f;
    out[1] = 0x00;
    out[2] = 0x40;
    out[3] = 0xff;
    return Error();
  });
  EXPECT_EQ(*fixed, "-aa-");
  EXPECT_FALSE(GeneratePassword(4, [](uint8_t*, size_t) { return Error::New("no entropy"); }).ok());
}

TEST(BackoffTest, FiveTenThirtyThenSixtyOne) {
  EXPECT_EQ(BackoffFor(-1).count(), 0);
  std::vector<int> got;
  for (int r = 0; r < 6; ++r) got.push_back(static_cast<int>(BackoffFor(r).count()));
  EXPECT_THAT(got, ElementsAre(5, 10, 30, 61, 61, 61));
}

TEST_F(ConnectLoop, RetriesTheServiceWithBackoffThenConnects) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  RecordingService service(J::array(
      {{{"path", "/v2/hosts/42/credentials"}, {"method", "GET"}, {"status", 503}, {"times", 4}},
       CredentialsRule(
           {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", kPass}, {"db", "admin"}})}));
  ConnectOptions options;
  ServiceEnv env(service, options);
  ManualClock clock;
  ScopedClock use(&clock);
  LogCapture log;
  Connected c = ConnectToDocDB(cancel_, env);
  ASSERT_NE(c.session, nullptr);
  EXPECT_THAT(env.waits, ElementsAre(5, 10, 30, 61));
  auto asked = service.RequestsTo("GET", "/v2/hosts/42/credentials");
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0]["query"], "type=docdb");
  EXPECT_EQ(Cred(c.creds, "user"), "mon");
  EXPECT_THAT(env.statuses, ElementsAre("Started", "OK"));
  EXPECT_THAT(env.features, ElementsAre(6));
  auto asserts = service.RequestsTo("POST", "/v2/asserts/asserts");
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["body"],
            R"([{"id":0,"host":42,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":true,"suppressed":0,)"
            R"("userSuppressed":0,"condition":"agent.db.connection","message":"Connected to the database )"
            R"(successfully.","severity":"warn"}])");
  EXPECT_EQ(env.exits, 1);
  EXPECT_TRUE(env.checked_in.wait_for(std::chrono::seconds(30)));
  std::string text = log.Text();
  // One throttled line for the repeating failure.
  EXPECT_THAT(text,
              HasSubstr("ConnectToDB: HTTP 503 can't get credentials: HTTP Status Code: 503 Service Unavailable"));
  EXPECT_THAT(text, HasSubstr("credentials sources: [api] docdb (db,host,pass,port,user)"));
  EXPECT_THAT(text, HasSubstr("authenticated with creds mon:****@127.0.0.1:" + db.port_text() + "/admin"));
  EXPECT_THAT(text, Not(HasSubstr(kPass)));

  // A second call of the process sends no check-in.
  RecordingEnv again;
  again.answers.push_back(Answer(At(db, {{"user", "mon"}, {"pass", kPass}})));
  ASSERT_NE(ConnectToDocDB(cancel_, again).session, nullptr);
  EXPECT_EQ(again.checkins, 0);
}

TEST_F(ConnectLoop, FileCredentialsOverTheServiceOnes) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  RecordingEnv env;
  env.file = WriteFile(J{{"127.0.0.1:" + db.port_text(), {{"pass", kPass}}}}.dump());
  env.answers.push_back(Answer(At(db, {{"user", "mon"}})));
  LogCapture log;
  Connected c = ConnectToDocDB(cancel_, env);
  ASSERT_NE(c.session, nullptr);
  EXPECT_EQ(Cred(c.creds, "source"), "file");
  EXPECT_EQ(Cred(c.creds, "pass"), kPass);
  EXPECT_THAT(log.Text(), HasSubstr("credentials sources: [file] 1 credentials, [api] docdb (host,port,user), [file] "
                                    "API 127.0.0.1:" +
                                    db.port_text() + " matches (pass)"));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
}

TEST_F(ConnectLoop, FileAloneWithoutTheService) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  RecordingEnv env;
  env.fetch_config = false;
  env.binding = "bad,127.0.0.1:" + db.port_text();
  env.file = WriteFile(J{{"*:" + db.port_text(), {{"user", "mon"}, {"pass", kPass}}}}.dump());
  LogCapture log;
  Connected c = ConnectToDocDB(cancel_, env);
  ASSERT_NE(c.session, nullptr);
  EXPECT_EQ(env.requests, 0);
  EXPECT_THAT(log.Text(), HasSubstr("credentials sources: [file] 1 credentials, invalid binding \"bad\", [file] "
                                    "binding 127.0.0.1:" +
                                    db.port_text() + " matches (pass,user)"));
}

TEST_F(ConnectLoop, AdministratorCredentialsBecomeAMonitoringUser) {
  // The administrator holds only "root": the set-up must not apply the monitoring check to it.
  FakeDocDb db(J{{"users", {{"admin", MonitorUser(kPass, {"SCRAM-SHA-256"}, {"root"})}}}});
  RecordingService service(J::array({CredentialsRule(
      {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "admin"}, {"pass", kPass}, {"root", "true"}})}));
  ConnectOptions options;
  ServiceEnv env(service, options);
  LogCapture log;
  Connected c = ConnectToDocDB(cancel_, env);
  ASSERT_NE(c.session, nullptr);
  auto created = db.CommandsNamed("createUser");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["doc"]["createUser"], "brindlepath");
  EXPECT_EQ(created[0]["doc"]["roles"], J::array({"clusterMonitor", "readAnyDatabase"}));
  // Stored with the service for this host and host type: exactly these four keys.
  const std::string pwd = created[0]["doc"]["pwd"].get<std::string>();
  auto stored = service.RequestsTo("PUT", "/v2/hosts/42/credentials");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["query"], "type=docdb");
  EXPECT_EQ(J::parse(stored[0]["body"].get<std::string>()),
            (J{{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "brindlepath"}, {"pass", pwd}}));
  EXPECT_EQ(Cred(c.creds, "user"), "brindlepath");
  // The shared runner is the monitoring user's, not the administrator's.
  mongo::Value reply;
  ASSERT_FALSE(mongo::DefaultConnector()->RunCommandDefaultDB(
      mongo::Value::Doc({{"connectionStatus", mongo::Value::Int32(1)}}), &reply));
  EXPECT_EQ(reply.Find("authInfo")->Find("authenticatedUsers")->items()[0].Find("user")->string_value(),
            "brindlepath");
  EXPECT_THAT(log.Text(), HasSubstr("received admin credentials, setting up a monitoring user."));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
  EXPECT_THAT(log.Text(), Not(HasSubstr(pwd)));
}

TEST_F(ConnectLoop, EnvironmentRootCredentialsAreUsedAsTheyAre) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  RecordingEnv env;
  env.answers.push_back(Answer(At(db, {{"user", "mon"}, {"pass", kPass}, {"root", "true"}}), "environment"));
  Connected c = ConnectToDocDB(cancel_, env);
  ASSERT_NE(c.session, nullptr);
  EXPECT_TRUE(db.CommandsNamed("createUser").empty());
  EXPECT_TRUE(env.stored.empty());
}

TEST_F(ConnectLoop, MonitoringUserKeepsTheTlsSettings) {
  const auto& certs = testing::TestCerts::Get();
  setenv("SSL_CERT_FILE", certs.ca().c_str(), 1);
  FakeDocDb db(J{{"users", {{"admin", MonitorUser(kPass, {"SCRAM-SHA-256"}, {"root"})}}}},
               {certs.server_cert(), certs.server_key(), certs.ca()});
  RecordingEnv env;
  env.answers.push_back(Answer(At(db, {{"user", "admin"},
                                       {"pass", kPass},
                                       {"root", "true"},
                                       {"sslEnabled", "true"},
                                       {"sslKey", certs.client_pem()}})));
  Connected c = ConnectToDocDB(cancel_, env);
  unsetenv("SSL_CERT_FILE");
  ASSERT_NE(c.session, nullptr);
  ASSERT_EQ(env.stored.size(), 1u);
  EXPECT_EQ(Cred(env.stored[0], "sslEnabled"), "true");
  EXPECT_EQ(Cred(env.stored[0], "sslKey"), certs.client_pem());
  EXPECT_EQ(Cred(c.creds, "user"), "brindlepath");
}

TEST_F(ConnectLoop, FailedRoundsReportAndCancelEndsTheWait) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("other")}}}});
  RecordingService service(
      J::array({CredentialsRule({{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", kPass}})}));
  ConnectOptions options;
  ServiceEnv env(service, options);
  env.cancel_after_waits = 2;
  LogCapture log;
  Connected c = ConnectToDocDB(cancel_, env);
  EXPECT_EQ(c.session, nullptr);
  EXPECT_THAT(env.waits, ElementsAre(5, 10));
  EXPECT_THAT(env.statuses, ElementsAre("Started", "Unfinished", "Unfinished"));
  EXPECT_THAT(env.features, ElementsAre(7, 7));
  auto asserts = Asserts(service);
  ASSERT_EQ(asserts.size(), 2u);
  for (const auto& a : asserts) {
    EXPECT_EQ(a["host"], kHostId);
    EXPECT_EQ(a["condition"], "agent.db.connection");
    EXPECT_EQ(a["severity"], "crit");
    EXPECT_EQ(a["passed"], false);
    EXPECT_THAT(a["message"].get<std::string>(),
                HasSubstr("Could not connect to database using provided docdb credentials: DialWithInfo: "));
  }
  EXPECT_EQ(env.exits, 1);
  EXPECT_FALSE(env.checked_in.closed());
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("connection failed for mon:****@127.0.0.1:" + db.port_text() +
                              "/ with *errors.errorString: DialWithInfo: "));
  EXPECT_THAT(text, HasSubstr("(variation 1) failed for mon:***@"));
  EXPECT_THAT(text, Not(HasSubstr(kPass)));
  for (const auto& r : service.RequestsTo("POST", "/v2/asserts/asserts"))
    EXPECT_THAT(r["body"].get<std::string>(), Not(HasSubstr(kPass)));
}

TEST_F(ConnectLoop, NoCredentialsAnywhere) {
  RecordingService service(J::array({{{"path", "/v2/hosts/42/credentials"}, {"status", 404}, {"times", 1}},
                                     CredentialsRule(J::object(), "")}));
  ConnectOptions options;
  ServiceEnv env(service, options);
  env.cancel_after_waits = 1;
  env.uptime = 301;
  LogCapture log;
  EXPECT_EQ(ConnectToDocDB(cancel_, env).session, nullptr);
  // The 404 round goes on without a wait: one wait before the second request only.
  EXPECT_THAT(env.waits, ElementsAre(5));
  EXPECT_EQ(service.RequestsTo("GET", "/v2/hosts/42/credentials").size(), 1u);
  auto asserts = Asserts(service);
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_EQ(asserts[0]["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(asserts[0]["severity"], "crit");
  EXPECT_THAT(log.Text(), HasSubstr("ConnectToDB: HTTP 404 can't get credentials: HTTP Status Code: 404 Not Found"));

  // Early in the process life no assertion is posted for an empty round.
  ServiceEnv young(service, options);
  young.cancel_after_waits = 1;
  Done cancel;
  EXPECT_EQ(ConnectToDocDB(cancel, young).session, nullptr);
  EXPECT_EQ(service.RequestsTo("GET", "/v2/hosts/42/credentials").size(), 2u);
  EXPECT_EQ(Asserts(service).size(), 1u);
}

TEST_F(ConnectLoop, HostsThatCannotBeDialledAreTriedOncePerRound) {
  // "%" and "'%'" cannot be dialled at all and "[::1]" is dialled as "::1"; either way a failed
  // host and port is not tried again with the other logins of the round.
  int closed;
  {
    FakeDocDb gone;
    closed = gone.port();
  }
  const std::string port = std::to_string(closed);
  for (const char* host : {"%", "'%'", "[::1]"}) {
    LogCapture log;
    driver d;
    auto attempt =
        d.TryConnecting({{"host", host}, {"port", port}, {"user", "mon"}, {"pass", "pw"}}, "127.0.0.1:" + port);
    EXPECT_EQ(attempt.session, nullptr);
    EXPECT_THAT(attempt.err.message(), HasSubstr("no reachable servers")) << host;
    const std::string text = log.Text();
    for (std::string h : {std::string(host), std::string("127.0.0.1"), std::string("::1"), std::string("localhost")}) {
      const std::string target = "@" + h + ":" + port + "/";
      size_t n = 0;
      for (size_t at = text.find(target); at != std::string::npos; at = text.find(target, at + 1)) ++n;
      EXPECT_EQ(n, 1u) << host << ": failures logged for " << h << "\n" << text;
    }
    EXPECT_THAT(text, Not(HasSubstr("invalid host \"[::1]\"")));
  }
}

TEST_F(ConnectLoop, AServerSayingNoReachableServersKeepsTheOtherVariations) {
  // Only the driver's code for an unreachable server rules out the host and port; a server's
  // own error that merely ends in those words does not.
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  db.Reply("ping", {{"$error", {{"code", 6}, {"codeName", "HostUnreachable"}, {"errmsg", "no reachable servers"}}}});
  LogCapture log;
  driver d;
  auto attempt = d.TryConnecting(At(db, {{"user", "mon"}, {"pass", "pw"}}), "");
  EXPECT_EQ(attempt.session, nullptr);
  EXPECT_EQ(attempt.err.message(), "DialWithInfo: (HostUnreachable) no reachable servers");
  EXPECT_THAT(log.Text(), HasSubstr("(variation 1) failed for"));
}

TEST_F(ConnectLoop, WithoutRemoteConfigurationOneFailureExitsWithStatusTwo) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("other")}}}});
  RecordingService service;
  for (const std::string& pass : std::vector<std::string>{kPass, ""}) {
    ConnectOptions options;
    options.fetch_config = false;
    options.credentials_file =
        WriteFile(J{{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", pass}}.dump());
    ServiceEnv env(service, options);
    LogCapture log;
    ScopedExitCatcher exits;
    int code = -1;
    try {
      ConnectToDocDB(cancel_, env);
    } catch (const ExitCalled& e) {
      code = e.code;
    }
    EXPECT_EQ(code, 2);
    std::string masked = pass.empty() ? "***" : "****";
    EXPECT_THAT(log.Text(), HasSubstr("[FATAL] pid[" + std::to_string(log::Pid()) + "] cannot connect to db @ {mon:" +
                                      masked + "@127.0.0.1:" + db.port_text() + "/} + {} : DialWithInfo: "));
    if (!pass.empty()) {
      EXPECT_THAT(log.Text(), Not(HasSubstr(pass)));
    }
    EXPECT_EQ(env.exits, 1);
    EXPECT_TRUE(env.waits.empty());
  }
  // Remote configuration off: the service is never asked for credentials.
  EXPECT_TRUE(service.RequestsTo("GET", "/v2/hosts/42/credentials").empty());
}

TEST_F(ConnectLoop, FailedSetupWaitsAndHonoursCancelWithoutRemoteConfiguration) {
  RecordingEnv env;
  env.fetch_config = false;
  env.file = WriteFile(J{{"host", "127.0.0.1"}, {"port", "1"}, {"user", "admin"}, {"pass", kPass}, {"root", "true"}}.dump());
  env.cancel_after_waits = 3;
  LogCapture log;
  EXPECT_EQ(ConnectToDocDB(cancel_, env).session, nullptr);
  EXPECT_THAT(env.waits, ElementsAre(5, 10, 30));
  ASSERT_EQ(env.asserts.size(), 3u);
  EXPECT_THAT(env.asserts[0].message,
              HasSubstr("Could not setup monitoring-user using provided root credentials: error connecting to DB as "
                        "admin in SetupUser: DialWithInfo: "));
  EXPECT_EQ(env.asserts[0].severity, "warn");
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
}

TEST_F(ConnectLoop, StoringTheMonitoringUserFails) {
  FakeDocDb db(J{{"users", {{"admin", MonitorUser(kPass, {"SCRAM-SHA-256"}, {"root"})}}}});
  RecordingService service(J::array(
      {CredentialsRule(
           {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "admin"}, {"pass", kPass}, {"root", "true"}}),
       {{"path", "/v2/hosts/42/credentials"}, {"method", "PUT"}, {"status", 500}}}));
  ConnectOptions options;
  ServiceEnv env(service, options);
  env.cancel_after_waits = 1;
  LogCapture log;
  EXPECT_EQ(ConnectToDocDB(cancel_, env).session, nullptr);
  EXPECT_THAT(log.Text(), HasSubstr("error setting monitoring user credentials in the API (http status 500): HTTP "
                                    "Status Code: 500 Internal Server Error"));
  // The round ended before any connection attempt, so no connection assertion either.
  EXPECT_TRUE(Asserts(service).empty());
  EXPECT_EQ(service.RequestsTo("PUT", "/v2/hosts/42/credentials").size(), 1u);
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
}

}  // namespace
}  // namespace bp::connection
