// The cloud metrics of the running agent seen from outside: the real binary, connected to a
// fake DocumentDB through an endpoint name whose canonical name is a DocumentDB instance
// endpoint, reads CloudWatch, RDS and the enhanced-monitoring log from the fake AWS peer and
// reports them to the aggregator listener and the recording service.
//
// The endpoint name must resolve to loopback for the driver and for the canonical-name look-up
// without touching the network or the machine's files: the agent runs in a private mount
// namespace with the test's hosts file bind-mounted over /etc/hosts. That needs root; without
// it (or when the namespace cannot be made) the test is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "e2e/agent_fixture.h"
#include "peers/aggregator_listener.h"
#include "peers/fake_docdb.h"
#include "peers/peer_process.h"
#include "peers/temp_dir.h"
#include "platform/aws/fake_aws_fixture.h"

namespace bp::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAkid = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The name the agent is given, and the instance endpoint it is an alias of.
constexpr const char* kAlias = "orders-db.example.test";
constexpr const char* kInstanceName = "db1.abc123.us-east-1.docdb.amazonaws.com";
constexpr const char* kStream = "db-ABCDEF";

nlohmann::json Metric(const std::string& name, const std::string& instance) {
  return {{"Namespace", "AWS/DocDB"},
          {"MetricName", name},
          {"Dimensions", {{{"Name", "DBInstanceIdentifier"}, {"Value", instance}}}}};
}

// The fake AWS's world: two metrics of the instance (and one of another), the instance with
// enhanced monitoring every second, and an operating-system report stamped at each request.
nlohmann::json CloudScenario() {
  const std::string os_report = nlohmann::json{
      {"engine", "DocDB"},
      {"memory", {{"total", 4096}, {"free", 1024}}},
      {"cpuUtilization", {{"total", 12.5}}},
      {"diskIO", {{{"device", "sda"}, {"readIOsPS", 3}}, {{"device", "sdb"}, {"readIOsPS", 4}}}},
  }.dump();
  return {
      {"keys", {{kAkid, kSecret}}},
      {"cloud",
       {{"metrics",
         {Metric("CPUUtilization", "db1"), Metric("FreeableMemory", "db1"), Metric("CPUUtilization", "db2")}},
        {"datapoints",
         {{"CPUUtilization",
           {{{"Timestamp", "2023-11-14T22:10:00Z"}, {"SampleCount", 1}, {"Sum", 90}, {"Minimum", 90}, {"Maximum", 90}},
            {{"Timestamp", "2023-11-14T22:12:00Z"}, {"SampleCount", 5}, {"Sum", 100}, {"Minimum", 10}, {"Maximum", 40}}}},
          {"FreeableMemory",
           {{{"Timestamp", "2023-11-14T22:12:00Z"}, {"SampleCount", 2}, {"Sum", 3000}, {"Minimum", 1000},
             {"Maximum", 2000}}}}}},
        {"instances",
         {{"db1",
           {{"DBInstanceClass", "db.r5.large"},
            {"Engine", "docdb"},
            {"EngineVersion", "5.0.0"},
            {"MonitoringInterval", 1},
            {"EnhancedMonitoringResourceArn",
             std::string("arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:") + kStream}}}}},
        {"log_events", {{kStream, {{{"timestamp", "now"}, {"message", os_report}}}}}}}},
  };
}

// What the aggregator should see: the latest CloudWatch point of each instance metric under its
// converted name, and the enhanced-monitoring report with per-device figures summed.
const std::map<std::string, double> kWantPoints = {
    {"aws.aws_doc_db.cpu_utilization.count", 5},    {"aws.aws_doc_db.cpu_utilization.sum", 100},
    {"aws.aws_doc_db.cpu_utilization.min", 10},     {"aws.aws_doc_db.cpu_utilization.max", 40},
    {"aws.aws_doc_db.freeable_memory.count", 2},    {"aws.aws_doc_db.freeable_memory.sum", 3000},
    {"aws.aws_doc_db.freeable_memory.min", 1000},   {"aws.aws_doc_db.freeable_memory.max", 2000},
    {"aws.aws_rds_os.memory.total", 4096},          {"aws.aws_rds_os.memory.free", 1024},
    {"aws.aws_rds_os.cpu.total", 12.5},             {"aws.aws_rds_os.diskio.read_iosps", 7},
};

class CloudE2E : public AgentFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the agent runs in its own mount namespace with a test hosts file "
                      "bind-mounted over /etc/hosts";
    }
    hosts_ = dir_.Write("hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(kInstanceName) + " " + kAlias + "\n");
    real_hosts_ = ReadWhole("/etc/hosts");
    // The same wrapper with nothing to run after the mount: proves the namespace can be made.
    std::vector<std::string> probe = Wrapper();
    probe.push_back("/bin/true");
    if (testing::RunCommand(probe) != 0) {
      GTEST_SKIP() << "unshare -m with a bind mount of a test hosts file over /etc/hosts failed here";
    }
    StartRecordingService(nlohmann::json::array({EmptyConfigRule()}));
  }
  void TearDown() override {
    if (!real_hosts_.empty()) {
      EXPECT_EQ(ReadWhole("/etc/hosts"), real_hosts_) << "the machine's hosts file changed";
    }
  }

  // unshare execs the shell, the shell execs the agent: the child's pid is the agent's.
  std::vector<std::string> Wrapper() const {
    return {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_};
  }

  std::string hosts_;
  std::string real_hosts_;
};

// The latest value of every "aws." point the aggregator has received, checking each is a gauge
// of host 42.
std::map<std::string, double> CloudPoints(testing::AggregatorListener& aggr) {
  std::map<std::string, double> got;
  for (const auto& r : aggr.Records()) {
    for (const auto& p : r.value("points", nlohmann::json::array())) {
      const std::string name = p["name"].get<std::string>();
      if (name.rfind("aws.", 0) != 0) continue;
      EXPECT_EQ(p["type"], "g") << name;
      EXPECT_EQ(r.value("host", nlohmann::json()), 42) << name;
      got[name] = p["value"].get<double>();
    }
  }
  return got;
}

// Every host variable the agent has put to the service so far (later reports win).
std::map<std::string, std::string> HostVariables(const std::string& record) {
  std::map<std::string, std::string> vars;
  for (const auto& r : Requests(record)) {
    if (r["method"] != "PUT" || r["path"] != "/api/v2/hosts/42/variables") continue;
    const nlohmann::json body = BodyOf(r);
    for (const auto& [k, v] : body.items()) {
      if (v.is_string()) vars[k] = v.get<std::string>();
    }
  }
  return vars;
}

TEST_F(CloudE2E, ReportsCloudWatchAndEnhancedMonitoringPointsAndTheRdsAttributes) {
  aws::testing::FakeAws aws(CloudScenario());
  testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", testing::MonitorUser("pw-1")}}}});
  testing::AggregatorListener aggr;
  const std::string endpoint = std::string(kAlias) + ":" + db.port_text();
  std::ofstream(dir_.File("creds.json")) << nlohmann::json{{endpoint, {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
  std::filesystem::create_directories(dir_.File("log"));

  const std::vector<std::string> args = Args(
      {"-credentials-file=" + dir_.File("creds.json"), "-binding=" + endpoint, "-enable-tablesize=false"},
      aggr.address());
  // Every AWS service is the fake; the keys come from the environment, no metadata service.
  const std::vector<std::string> env = Env({"AWS_SHARED_CREDENTIALS_FILE=" + dir_.File("aws-credentials"),
                                            "AWS_CONFIG_FILE=" + dir_.File("aws-config"),
                                            "AWS_EC2_METADATA_DISABLED=true",
                                            std::string("AWS_ACCESS_KEY_ID=") + kAkid,
                                            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
                                            "AWS_ENDPOINT_URL=" + aws.url()});
  AgentProcess agent(args, env, dir_.File("agent"), Wrapper());

  // The first CloudWatch round comes at the collection's first tick, the enhanced report at
  // every tick, the variables 5 s after the RDS step: all well inside the limit.
  std::map<std::string, double> points;
  std::map<std::string, std::string> vars;
  auto until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
    points = CloudPoints(aggr);
    vars = HostVariables(dir_.File("requests.jsonl"));
    bool all = vars.count("awsRdsEnhancedMonitoring") > 0;
    for (const auto& [name, value] : kWantPoints) all = all && points.count(name) > 0;
    if (all) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(agent.Err().find(std::string("DocDB instance db1 at region us-east-1")), std::string::npos)
      << agent.Err();
  EXPECT_EQ(points, kWantPoints) << agent.Err();
  EXPECT_EQ(vars["awsRdsInstanceType"], "db.r5.large") << agent.Err();
  EXPECT_EQ(vars["awsRdsEnhancedMonitoring"], "ON [1 secs]") << agent.Err();

  // What the fake saw: every request signed with the keys for the region the canonical name
  // names, the instance's identifier in each question.
  std::multiset<std::string> ops;
  for (const auto& r : aws.Records()) {
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r.value("signed_ok", false)) << r.value("reason", "");
    const std::string auth = r["headers"].value("authorization", "");
    EXPECT_NE(auth.find(std::string("Credential=") + kAkid + "/"), std::string::npos);
    EXPECT_NE(auth.find("/us-east-1/"), std::string::npos);
    if (r.contains("form")) {
      const nlohmann::json& form = r["form"];
      const std::string action = form.value("Action", "");
      ops.insert(action);
      if (action == "ListMetrics" || action == "GetMetricStatistics") {
        EXPECT_EQ(form.value("Namespace", ""), "AWS/DocDB");
        EXPECT_EQ(form.value("Dimensions.member.1.Name", ""), "DBInstanceIdentifier");
        EXPECT_EQ(form.value("Dimensions.member.1.Value", ""), "db1");
      } else if (action == "DescribeDBInstances") {
        EXPECT_EQ(form.value("DBInstanceIdentifier", ""), "db1");
      }
    } else {
      const std::string target = r["headers"].value("x-amz-target", "");
      ops.insert(target);
      if (target == "Logs_20140328.GetLogEvents") {
        const nlohmann::json body = nlohmann::json::parse(r["body"].get<std::string>());
        EXPECT_EQ(body.value("logGroupName", ""), "RDSOSMetrics");
        EXPECT_EQ(body.value("logStreamName", ""), kStream);
      }
    }
  }
  EXPECT_GE(ops.count("ListMetrics"), 1u);
  EXPECT_EQ(ops.count("DescribeDBInstances"), 1u);
  EXPECT_GE(ops.count("GetMetricStatistics"), 2u) << "one per metric of the instance in the first round";
  EXPECT_GE(ops.count("Logs_20140328.GetLogEvents"), 1u);
  EXPECT_EQ(ops.count("DescribeDBClusters"), 0u);

  EXPECT_EQ(agent.Err().find(kSecret), std::string::npos) << "the secret key is never logged";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
  EXPECT_NE(agent.Err().find("exiting on terminated [event:sent] [extra:clean]\n"), std::string::npos) << agent.Err();
}

// One throttled listing page at the start-up: the start-up reads no RDS attributes, and the
// collection's first listing that works reads them and starts the enhanced-monitoring reader.
TEST_F(CloudE2E, AThrottledStartUpListingStillBringsTheRdsAttributesAndEnhancedMonitoring) {
  nlohmann::json scenario = CloudScenario();
  scenario["cloud"]["page_size"] = 1;
  scenario["cloud"]["errors"] = {
      {"ListMetrics", {nullptr, {{"status", 400}, {"code", "Throttling"}, {"message", "Rate exceeded"}}}}};
  aws::testing::FakeAws aws(scenario);
  testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", testing::MonitorUser("pw-1")}}}});
  testing::AggregatorListener aggr;
  const std::string endpoint = std::string(kAlias) + ":" + db.port_text();
  std::ofstream(dir_.File("creds.json")) << nlohmann::json{{endpoint, {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
  std::filesystem::create_directories(dir_.File("log"));
  const std::vector<std::string> args = Args(
      {"-credentials-file=" + dir_.File("creds.json"), "-binding=" + endpoint, "-enable-tablesize=false"},
      aggr.address());
  const std::vector<std::string> env = Env({"AWS_SHARED_CREDENTIALS_FILE=" + dir_.File("aws-credentials"),
                                            "AWS_CONFIG_FILE=" + dir_.File("aws-config"),
                                            "AWS_EC2_METADATA_DISABLED=true",
                                            std::string("AWS_ACCESS_KEY_ID=") + kAkid,
                                            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
                                            "AWS_ENDPOINT_URL=" + aws.url()});
  AgentProcess agent(args, env, dir_.File("agent"), Wrapper());

  std::map<std::string, double> points;
  std::map<std::string, std::string> vars;
  auto until = std::chrono::steady_clock::now() + 25s;
  while (std::chrono::steady_clock::now() < until && !agent.Exited()) {
    points = CloudPoints(aggr);
    vars = HostVariables(dir_.File("requests.jsonl"));
    if (vars.count("awsRdsEnhancedMonitoring") > 0 && points.count("aws.aws_rds_os.memory.free") > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  // The AWS error's own line break is escaped; the diagnostics start a line of their own.
  EXPECT_NE(agent.Err().find("CloudWatch non-fatal error, will keep retrying: transient error trying to list "
                             "metrics: unable to read cloudwatch metrics, page 2: Throttling: Rate exceeded"
                             "\\n\\tstatus code: 400, request id: req-1\nEnv diagnostics: AWS_*_KEY set; "),
            std::string::npos)
      << agent.Err();
  EXPECT_EQ(vars["awsRdsInstanceType"], "db.r5.large") << agent.Err();
  EXPECT_EQ(vars["awsRdsEnhancedMonitoring"], "ON [1 secs]") << agent.Err();
  EXPECT_EQ(points["aws.aws_rds_os.memory.free"], 1024) << agent.Err();
  EXPECT_EQ(points["aws.aws_doc_db.cpu_utilization.max"], 40) << agent.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
}

// No metric of the instance: with "enable-cloudwatch" on, the warning says so and the
// diagnostics follow on the next line.
TEST_F(CloudE2E, AnEmptyMetricListIsWarnedWithTheDiagnosticsOnTheirOwnLine) {
  nlohmann::json scenario = CloudScenario();
  scenario["cloud"]["metrics"] = {Metric("CPUUtilization", "db2")};
  aws::testing::FakeAws aws(scenario);
  testing::FakeDocDb db(nlohmann::json{{"users", {{"mon", testing::MonitorUser("pw-1")}}}});
  testing::AggregatorListener aggr;
  const std::string endpoint = std::string(kAlias) + ":" + db.port_text();
  std::ofstream(dir_.File("creds.json")) << nlohmann::json{{endpoint, {{"user", "mon"}, {"pass", "pw-1"}}}}.dump();
  std::filesystem::create_directories(dir_.File("log"));
  const std::vector<std::string> args = Args({"-credentials-file=" + dir_.File("creds.json"), "-binding=" + endpoint,
                                              "-enable-tablesize=false", "-enable-cloudwatch=true"},
                                             aggr.address());
  const std::vector<std::string> env = Env({"AWS_SHARED_CREDENTIALS_FILE=" + dir_.File("aws-credentials"),
                                            "AWS_CONFIG_FILE=" + dir_.File("aws-config"),
                                            "AWS_EC2_METADATA_DISABLED=true",
                                            std::string("AWS_ACCESS_KEY_ID=") + kAkid,
                                            std::string("AWS_SECRET_ACCESS_KEY=") + kSecret,
                                            "AWS_ENDPOINT_URL=" + aws.url()});
  AgentProcess agent(args, env, dir_.File("agent"), Wrapper());

  const std::string warning = "[WARN] pid[" + std::to_string(agent.pid()) + "] CloudWatch enabled but unreachable: ";
  ASSERT_TRUE(agent.WaitForErr(warning)) << agent.Err();
  const std::string err = agent.Err();
  const std::string rest = err.substr(err.find(warning) + warning.size());
  EXPECT_EQ(rest.rfind("metrics list empty\nEnv diagnostics: AWS_*_KEY set; ", 0), 0u) << rest;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Err();
}

}  // namespace
}  // namespace bp::e2e
