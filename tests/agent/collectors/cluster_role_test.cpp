// The role report and the host description, against the fake DocumentDB and the recording
// HTTPS service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/collectors/cluster_role.h"
#include "agent/connection/session.h"
#include "agent/service_peer.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "runtime/log/log_capture.h"

namespace bp::collectors {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using bp::testing::RecordingService;
using J = nlohmann::json;

// The expected paths and queries below spell this id out as "/v2/hosts/7" and "id=7", so a new
// value has to be carried into those strings as well.
constexpr uint64_t kHost = 7;

// One scripted answer to the host listing. The body is JSON text, so the list is wrapped under
// "data" and dumped first; the status argument lets a case answer 203 or 500 instead of 200.
J HostsAnswer(const J& data, int status = 200) {
  return {{"path", "/v2/hosts"}, {"exact", true}, {"method", "GET"}, {"status", status},
          {"body", J{{"data", data}}.dump()}};
}

// The full run, in order: the role is PUT, the host is fetched, and since the answer carries an id
// and a name but no description, one is PUT. Neither PUT has a scripted answer, so the test leans
// on the service accepting them by default.
TEST(ClusterRoleReport, RoleOfTheSessionAndADescriptionForAHostWithout) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  connection::Credentials creds = {{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", "pw"}};
  auto session = connection::dialSession(creds);
  ASSERT_TRUE(session.ok()) << session.error().message();
  RecordingService service(J::array({HostsAnswer(J::array({{{"id", kHost}, {"name", "db"}}}))}));
  LogCapture log;

  ReportClusterRole(*service.client(), kHost, false, GetClusterRole(**session), "db1.example.com");

  auto reqs = service.Requests();
  // Stops here on a wrong count, because the lines below index the first three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/7/config");
  EXPECT_EQ(J::parse(reqs[0]["body"].get<std::string>()), (J{{"role", "primary"}}));
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["path"], "/v2/hosts");
  EXPECT_EQ(reqs[1]["query"], "id=7");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["path"], "/v2/hosts/7");
  // The key goes out as "Description" with a capital, while the cases further down script the
  // listing with a lower-case "description".
  EXPECT_EQ(J::parse(reqs[2]["body"].get<std::string>()),
            (J{{"Description", "DocumentDB primary instance db1.example.com"}}));
  EXPECT_THAT(log.Text(), HasSubstr("updating host description to: DocumentDB primary instance db1.example.com\n"));
  EXPECT_THAT(log.Text(), HasSubstr("updated host's description\n"));
}

TEST(ClusterRoleReport, UnknownRoleSendsNothing) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  auto session = connection::dialSession({{"host", "127.0.0.1"}, {"port", db.port_text()}, {"user", "mon"}, {"pass", "pw"}});
  ASSERT_TRUE(session.ok()) << session.error().message();
  // Scripted only after the dial, so the session is already open and it is GetClusterRole that
  // meets the refusal.
  db.Reply("isMaster", {{"$error", {{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "not allowed"}}}});
  RecordingService service;
  LogCapture log;
  ReportClusterRole(*service.client(), kHost, false, GetClusterRole(**session), "db1");
  // Not even the role PUT goes out when the role could not be read.
  EXPECT_TRUE(service.Requests().empty());
  EXPECT_THAT(log.Text(), HasSubstr("Error in GetClusterRole, getting isPrimary:"));
}

// What the service answers about the host, and what follows from it.
TEST(ClusterRoleReport, DescriptionFollowsTheServiceAnswer) {
  // description_sent means that the PUT was tried, not that it succeeded: the rows with 503 and
  // 204 have it true.
  struct Case {
    const char* name;
    int role;
    bool dry_run;
    J scenario;
    bool description_sent;
    const char* line;  // a log line expected, "" for none
  };
  // A success status alone isn't enough. The listing must answer 200 and hold the asked id: a 200
  // with host 8 or with no host is refused, and so is a 203 that does hold host 7. A 204 to the
  // update counts as a failure too. Statuses 500 and 503 come back as client errors, hence the
  // different ending of those log lines.
  const std::vector<Case> cases = {
      {"a description a user set is kept", 2, false,
       J::array({HostsAnswer(J::array({{{"id", kHost}, {"description", "mine"}}}))}), false, ""},
      {"dry run stops before asking", 2, true, J::array(), false,
       "updating host description to: DocumentDB replica instance db1\n"},
      {"another host first", 1, false, J::array({HostsAnswer(J::array({{{"id", 8}}}))}), false,
       "updateHostDescription error: can't get host 7 from API: 200\n"},
      {"an empty list", 1, false, J::array({HostsAnswer(J::array())}), false,
       "updateHostDescription error: can't get host 7 from API: 200\n"},
      {"another success status", 1, false, J::array({HostsAnswer(J::array({{{"id", kHost}}}), 203)}), false,
       "updateHostDescription error: can't get host 7 from API: 203\n"},
      {"the listing fails", 1, false, J::array({HostsAnswer(J::array(), 500)}), false,
       "updateHostDescription error: can't get host 7 from API: HTTP Status Code: 500"},
      {"the update fails", 1, false,
       J::array({HostsAnswer(J::array({{{"id", kHost}}})),
                 {{"path", "/v2/hosts/7"}, {"exact", true}, {"method", "PUT"}, {"status", 503}}}),
       true, "can't update host description: HTTP Status Code: 503"},
      {"the update answers 204", 1, false,
       J::array({HostsAnswer(J::array({{{"id", kHost}}})),
                 {{"path", "/v2/hosts/7"}, {"exact", true}, {"method", "PUT"}, {"status", 204}}}),
       true, "can't update host description: http status code 204\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingService service(c.scenario);
    LogCapture log;
    ReportClusterRole(*service.client(), kHost, c.dry_run, ClusterRole{c.role}, "db1");
    // The role is reported whatever becomes of the description, also under dry run.
    auto config = service.RequestsTo("PUT", "/v2/hosts/7/config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(J::parse(config[0]["body"].get<std::string>()), (J{{"role", ClusterRole{c.role}.String()}}));
    EXPECT_EQ(service.RequestsTo("GET", "/v2/hosts").size(), c.dry_run ? 0u : 1u);
    size_t described = 0;
    // The exact path is checked again before counting, because "/v2/hosts/7" is also the start of
    // "/v2/hosts/7/config", which each case PUTs.
    for (auto& r : service.RequestsTo("PUT", "/v2/hosts/7"))
      if (r["path"] == "/v2/hosts/7") ++described;
    EXPECT_EQ(described, c.description_sent ? 1u : 0u);
    if (*c.line) {
      EXPECT_THAT(log.Text(), HasSubstr(c.line));
    }
    // No row ends in a successful update, so the closing log line of the first test must be
    // missing from each.
    EXPECT_THAT(log.Text(), Not(HasSubstr("updated host's description")));
  }
}

}  // namespace
}  // namespace bp::collectors
