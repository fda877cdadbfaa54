/*
 * Opens real driver sessions against an in-process fake database and checks what reaches the
 * server, the log and the caller. getDB dials, reads connectionStatus, compares the roles and only
 * then installs the process-wide default connector; dialSession opens a session without the role
 * check and leaves that connector alone. Because the connector is shared state, the fixture clears
 * it around each test. The final test uses plain sessions to see how the server's answers turn
 * into a cluster role.
 */
#include "agent/connection/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/collectors/cluster_role.h"
#include "agent/connection/privileges.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "peers/test_certs.h"
#include "runtime/log/log_capture.h"

namespace bp::connection {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using bp::testing::TestCerts;
using J = nlohmann::json;

// Tests search logs and error texts for this value, so it has to be a string that would not turn
// up there by chance.
const char kPass[] = "Sup3r-S3cret!pw";

Credentials To(const FakeDocDb& db, const std::string& user, const std::string& pass) {
  return {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", user}, {"pass", pass}, {"db", "admin"}};
}

// Makes the test authority a trusted root for as long as the object lives. The destructor unsets
// the variable instead of restoring an earlier value, so two of these must not overlap.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~ScopedCertFile() { unsetenv("SSL_CERT_FILE"); }
};

class DbSession : public ::testing::Test {
 protected:
  // Cleared before as well as after, so a connector left by some other test in the process cannot
  // decide a check on DefaultConnector.
  void SetUp() override { mongo::SetDefaultConnector(nullptr); }
  void TearDown() override { mongo::SetDefaultConnector(nullptr); }
};

TEST_F(DbSession, DialsChecksPrivilegesAndInstallsTheRunner) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  // The capture must exist before getDB runs, or the lines checked below would be missed.
  LogCapture log;
  auto s = getDB(To(db, "mon", kPass));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_NE(mongo::DefaultConnector(), nullptr);
  std::string text = log.Text();
  // The map is logged with its keys in order and the password masked; the port is spliced in
  // because it comes from the running fake.
  EXPECT_THAT(text, HasSubstr("trying credentials: map[string]string{\"db\":\"admin\", \"host\":\"127.0.0.1\", "
                              "\"pass\":\"****\", \"port\":\"" + db.port_text() + "\", \"user\":\"mon\"}"));
  EXPECT_THAT(text, HasSubstr("privileges: AuthInfoData{AuthUsers: []AuthUsersData{AuthUsersData{User: \"mon\", Db: "
                              "\"admin\"}}, AuthUserRoles: []AuthUserRolesData{AuthUserRolesData{Role: "
                              "\"clusterMonitor\", Db: \"admin\"}, AuthUserRolesData{Role: \"readAnyDatabase\", Db: "
                              "\"admin\"}}}\n"));
  EXPECT_THAT(text, Not(HasSubstr(kPass)));
  auto status = db.CommandsNamed("connectionStatus");
  ASSERT_FALSE(status.empty());
  // Zero asks the server to leave out the detailed privilege list; the roles arrive without it.
  EXPECT_EQ(status[0]["doc"]["showPrivileges"], 0);
  EXPECT_EQ(db.CommandsNamed("ping").size(), 2u);  // the dial's and the check's

  // The session and its copies run commands; the runner runs on a named database.
  auto copy = (*s)->Copy();
  ASSERT_TRUE(copy.ok());
  EXPECT_TRUE((*copy)->Run(mongo::Value::Doc({{"serverStatus", mongo::Value::Int32(1)}})).ok());
  mongo::Value reply;
  // RunCommand returns an Error, so false means success here, while the call below with an empty
  // database name must fail.
  ASSERT_FALSE(mongo::DefaultConnector()->RunCommand("shop", mongo::Value::Doc({{"ping", mongo::Value::Int32(1)}}), &reply));
  // Has to be read right after the call, since it looks at the latest command the server received.
  EXPECT_EQ(db.Commands().back()["db"], "shop");
  EXPECT_TRUE(mongo::DefaultConnector()->RunCommand("", mongo::Value::Doc({{"ping", mongo::Value::Int32(1)}}), &reply));
}

TEST_F(DbSession, RefusesUsersWithoutTheMonitoringRoles) {
  // All three users can log in, so only the role check tells them apart. "partial" has just one of
  // the two roles, and "admin" shows that the broader root role does not stand in for them.
  FakeDocDb db(J{{"users",
                  {{"good", MonitorUser("pw")},
                   {"partial", MonitorUser(kPass, {"SCRAM-SHA-256"}, {"clusterMonitor"})},
                   {"admin", MonitorUser(kPass, {"SCRAM-SHA-256"}, {"root"})}}}});
  // A successful open comes first so that there is a connector which the refused opens could
  // wrongly replace.
  ASSERT_TRUE(getDB(To(db, "good", "pw")).ok());
  auto good_runner = mongo::DefaultConnector();
  LogCapture log;
  for (const char* user : {"partial", "admin"}) {
    auto s = getDB(To(db, user, kPass));
    ASSERT_FALSE(s.ok()) << user;
    EXPECT_EQ(s.error().message(), "did not find the expected privileges");
    // The last good runner stays the one everybody uses.
    EXPECT_EQ(mongo::DefaultConnector(), good_runner);
  }
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
  // The administrator's own session opens without the check.
  EXPECT_TRUE(dialSession(To(db, "admin", kPass)).ok());
  // dialSession succeeded for the administrator, yet the connector is unchanged: only getDB
  // installs one.
  EXPECT_EQ(mongo::DefaultConnector(), good_runner);
}

TEST_F(DbSession, PrivilegeReplyThatIsNotOk) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  // 0.5 is a valid number, so decoding succeeds and the value itself is refused. The role list is
  // empty too, but the status is judged first, hence "status not ok" and not the
  // missing-privileges error.
  db.Reply("connectionStatus", {{"ok", 0.5}, {"authInfo", {{"authenticatedUserRoles", J::array()}}}});
  LogCapture log;
  auto s = getDB(To(db, "mon", kPass));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "status not ok");
  EXPECT_THAT(log.Text(), HasSubstr("connectionStatus failed: status not ok"));
  // The $error form makes the fake fail the command, which reaches the caller as the code name in
  // parentheses followed by the message.
  db.Reply("connectionStatus", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "no"}}}});
  EXPECT_EQ(getDB(To(db, "mon", kPass)).error().message(), "(Unauthorized) no");
}

TEST_F(DbSession, DialFailuresNeverShowThePassword) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("right")}}}});
  LogCapture log;
  auto wrong = getDB(To(db, "mon", kPass));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().message(), StartsWith("DialWithInfo: "));
  EXPECT_THAT(wrong.error().message(), HasSubstr("Authentication failed"));
  auto unknown = getDB(To(db, "nobody", kPass));
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(), StartsWith("DialWithInfo: "));
  Credentials no_port = To(db, "mon", kPass);
  no_port["port"] = "";
  EXPECT_THAT(getDB(no_port).error().message(), StartsWith("DialWithInfo: "));
  int closed;
  {
    // The fake lives only inside this block, leaving a port number that was just in use and on
    // which nothing listens any more.
    FakeDocDb gone;
    closed = gone.port();
  }
  Credentials refused = To(db, "mon", kPass);
  refused["port"] = std::to_string(closed);
  auto r = getDB(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::EndsWith("no reachable servers"));
  for (const auto* e : {&wrong, &unknown, &r}) EXPECT_THAT(e->error().message(), Not(HasSubstr(kPass)));
  EXPECT_THAT(log.Text(), Not(HasSubstr(kPass)));
  // No attempt got through, so the null set by SetUp must still be there.
  EXPECT_EQ(mongo::DefaultConnector(), nullptr);
}

TEST_F(DbSession, TlsWithAndWithoutClientCertificate) {
  const auto& certs = TestCerts::Get();
  ScopedCertFile roots(certs.ca());
  // The third entry is the authority for client certificates; left empty, the server accepts
  // clients without one, unlike the second server below.
  FakeDocDb tls(J{{"users", {{"mon", MonitorUser(kPass)}}}}, {certs.server_cert(), certs.server_key(), ""});
  Credentials c = To(tls, "mon", kPass);
  c["sslEnabled"] = "true";
  auto ok = getDB(c);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  // The switch is exact: anything but "true" is plain TCP, which the TLS server refuses.
  c["sslEnabled"] = "True";
  EXPECT_FALSE(getDB(c).ok());

  FakeDocDb mtls(J{{"users", {{"mon", MonitorUser(kPass)}}}}, {certs.server_cert(), certs.server_key(), certs.ca()});
  Credentials m = To(mtls, "mon", kPass);
  m["sslEnabled"] = "true";
  // sslKey is the path of one PEM file that must hold both the client certificate and its private
  // key.
  m["sslKey"] = certs.client_pem();
  auto with = getDB(m);
  EXPECT_TRUE(with.ok()) << with.error().message();
  // Counted after the successful dial, so an unchanged number at the end shows that a bad key file
  // is detected before any connection is made.
  int before = mtls.Connections();
  // This file has the certificate but no private key, so it can be read and fails only when the
  // pair is put together.
  m["sslKey"] = certs.client_cert_only();
  auto half = getDB(m);
  ASSERT_FALSE(half.ok());
  EXPECT_THAT(half.error().message(), StartsWith("X509KeyPair: "));
  m["sslKey"] = certs.client_pem() + ".missing";
  auto missing = getDB(m);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), StartsWith("reading PEM: open "));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));
  EXPECT_EQ(mtls.Connections(), before);  // neither failure dialled
}

TEST(ClusterRoleTest, PrimaryReplicaAndUnknown) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser(kPass)}}}});
  // dialSession is enough here because the role is read from the session passed in, not from the
  // default connector.
  auto s = dialSession(To(db, "mon", kPass));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(collectors::GetClusterRole(**s).String(), "primary");
  EXPECT_EQ(collectors::HostDescription(collectors::GetClusterRole(**s), "db1.example.com"), "DocumentDB primary instance db1.example.com");

  // Makes the fake describe itself as a secondary of a replica set; a fresh session is then
  // dialled so that it starts out with this answer.
  db.Update({{"hello", {{"setName", "rs0"}, {"secondary", true}, {"hosts", {"127.0.0.1:" + db.port_text()}},
                        {"me", "127.0.0.1:" + db.port_text()}}}});
  auto replica = dialSession(To(db, "mon", kPass));
  ASSERT_TRUE(replica.ok()) << replica.error().message();
  EXPECT_EQ(collectors::GetClusterRole(**replica).value, 2);
  EXPECT_EQ(collectors::GetClusterRole(**replica).String(), "replica");

  // The replica session stays open and only the answer to its next isMaster changes. The failure
  // is logged and turned into an unknown role, not returned as an error.
  db.Reply("isMaster", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "not allowed"}}}});
  LogCapture log;
  auto unknown = collectors::GetClusterRole(**replica);
  EXPECT_FALSE(unknown.Known());
  EXPECT_THAT(log.Text(), HasSubstr("Error in GetClusterRole, getting isPrimary: (Unauthorized) not allowed\n"));
  // Numbers without a role share one fallback text, so printing a stray value does not fail.
  for (int v : {0, 3, -1}) EXPECT_EQ(collectors::ClusterRole{v}.String(), "uknown");
}

}  // namespace
}  // namespace bp::connection
