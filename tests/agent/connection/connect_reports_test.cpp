// The connection loop's reports in a real task table and feature registry, with the check-in
// reaching the recording service.
#include "agent/connection/connect_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/connection/privileges.h"
#include "agent/service_peer.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "runtime/log/log_capture.h"

namespace bp::connection {
namespace {

using ::testing::HasSubstr;
using bp::testing::FakeDocDb;
using bp::testing::LogCapture;
using bp::testing::MonitorUser;
using bp::testing::RecordingService;
using J = nlohmann::json;

constexpr uint64_t kHost = 42;

// The agent's environment with its waits recorded instead of slept.
class NoWaitEnv : public AgentConnectEnv {
 public:
  using AgentConnectEnv::AgentConnectEnv;
  int cancel_after_waits = -1;
  int waits = 0;
  bool Wait(std::chrono::seconds, Done& c) override {
    if (cancel_after_waits >= 0 && ++waits >= cancel_after_waits) c.close();
    return !c.closed();
  }
};

class ConnectReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetConnectCallsForTesting();
    mongo::SetDefaultConnector(nullptr);
  }
  void TearDown() override { mongo::SetDefaultConnector(nullptr); }

  // Waits until the service has received a check-in (the loop sends it on a task of its own).
  static std::vector<J> CheckIns(const RecordingService& service, size_t want) {
    for (int i = 0; i < 3000; ++i) {
      auto got = service.RequestsTo("POST", "/v2/hosts/42/agents/bp-docdb-metrics/checkin");
      if (got.size() >= want) return got;
      Done().wait_for(std::chrono::milliseconds(10));
    }
    return {};
  }
};

TEST_F(ConnectReportsTest, SuccessMarksTheTaskAndFeatureAndChecksInOnce) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  RecordingService service(J::array({{{"path", "/v2/hosts/42/credentials"},
                                      {"method", "GET"},
                                      {"headers", {{"X-Bp-Meta-Credential-Type", "docdb"}}},
                                      {"body", J{{"host", "127.0.0.1"},
                                                 {"port", db.port_text()},
                                                 {"user", "mon"},
                                                 {"pass", "pw"}}.dump()}}}));
  checkin::Table tasks;
  tasks.Setup("bp-docdb-metrics", "1.0", "1.0 abc", service.client());
  features::Registry registry;
  features::Feature feature = registry.Register("DB Connection", "Database connection");
  ConnectOptions options;
  NoWaitEnv env(service.client(), kHost, options, ConnectReportsFor(tasks, feature, kHost));
  LogCapture log;
  Done cancel;

  Connected c = ConnectToDocDB(cancel, env);
  ASSERT_NE(c.session, nullptr);
  EXPECT_EQ(tasks.Get("connectToDB"), "ExitedOK");
  EXPECT_EQ(feature.Published().State, "Ok");
  auto checkins = CheckIns(service, 1);
  ASSERT_EQ(checkins.size(), 1u);
  J record = J::parse(checkins[0]["body"].get<std::string>());
  bool listed = false;
  for (const auto& t : record["tasks"])
    if (t["name"] == "connectToDB") listed = t["status"] == "ExitedOK";
  EXPECT_TRUE(listed) << record.dump();
  EXPECT_THAT(log.Text(), HasSubstr("checkin start for connectToDB"));
}

TEST_F(ConnectReportsTest, FailedRoundsAndCancel) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("other")}}}});
  RecordingService service(J::array({{{"path", "/v2/hosts/42/credentials"},
                                      {"method", "GET"},
                                      {"body", J{{"host", "127.0.0.1"},
                                                 {"port", db.port_text()},
                                                 {"user", "mon"},
                                                 {"pass", "pw"}}.dump()}}}));
  checkin::Table tasks;
  tasks.Setup("bp-docdb-metrics", "1.0", "1.0 abc", service.client());
  features::Registry registry;
  features::Feature feature = registry.Register("DB Connection", "Database connection");
  ConnectOptions options;
  NoWaitEnv env(service.client(), kHost, options, ConnectReportsFor(tasks, feature, kHost));
  env.cancel_after_waits = 1;
  Done cancel;

  EXPECT_EQ(ConnectToDocDB(cancel, env).session, nullptr);
  // The cancel came in the second round, after "Unfinished": a plain exit.
  EXPECT_EQ(tasks.Get("connectToDB"), "Exited");
  api::AgentFeature f = feature.Published();
  EXPECT_EQ(f.State, "SetupRequired");
  EXPECT_EQ(f.Severity, "error");
  EXPECT_EQ(f.StateExtra, "Can't connect to DB; check credentials");
  EXPECT_TRUE(service.RequestsTo("POST", "/v2/hosts/42/agents").empty());
}

}  // namespace
}  // namespace bp::connection
