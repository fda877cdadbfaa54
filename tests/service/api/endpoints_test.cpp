// Every operation's method, path, query and body against the recording service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "peers/recording_service.h"
#include "service/api/client.h"
#include "service/http_peers.h"
#include "service/transport/net_setup.h"

namespace bp::api {
namespace {

using testing::PeerProcess;
using testing::ReadJsonLines;
using testing::TempDir;

class ServiceEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::StartRecordingService(dir_, R"([
      {"path": "/v2/hosts/7/credentials", "method": "GET", "body": "{\"user\":\"u\",\"pass\":\"p\"}"},
      {"path": "/v2/hosts/1/agents/a/config", "method": "GET", "body": "{\"log-level\":\"5\"}"},
      {"path": "/v2/hosts/1/agents/a/storage/k", "method": "GET", "body": "\u0001raw"},
      {"path": "/v2/hosts/3/cluster", "body": "{\"cluster\":42}", "times": 1},
      {"path": "/v2/hosts/3/cluster", "body": "{\"cluster\":-1}", "times": 1},
      {"path": "/v2/hosts/3/cluster", "body": "{}", "times": 1},
      {"path": "/v2/hosts/3/cluster", "status": 201, "body": "{\"cluster\":1}", "times": 1},
      {"path": "/v2/queries/waits/exclusions", "body": "{\"data\":[\"w1\",\"w2\"]}", "headers": {"X-BP-Wait-Exclusion-Refresh": "max-age=600"}, "times": 1},
      {"path": "/v2/queries/waits/exclusions", "body": "{}", "headers": {"X-BP-Wait-Exclusion-Refresh": "max-age=0"}, "times": 1},
      {"path": "/v2/queries/waits/exclusions", "body": "{}", "headers": {"X-BP-Wait-Exclusion-Refresh": "max-age=x"}, "times": 1},
      {"path": "/v2/queries/waits/exclusions", "body": "{}", "times": 1},
      {"path": "/v2/queries/waits/exclusions", "status": 503},
      {"path": "/v2/ping", "status": 204},
      {"path": "/v2/hosts", "exact": true, "method": "GET", "body": "{\"data\":[{\"id\":6,\"NAME\":\"db\",\"extra\":1}]}"},
      {"path": "/v2/hosts", "exact": true, "method": "POST", "body": "{\"id\":9,\"name\":\"new\"}"},
      {"path": "/v2/hosts/1/agents", "exact": true, "method": "GET", "body": "{\"data\":[{\"agent\":\"a\",\"running\":true}],\"expires\":30}"},
      {"path": "/v2/hosts/1/agents/a/commands", "method": "GET", "body": "{\"data\":[{\"id\":5,\"command\":\"restart\"}]}"},
      {"path": "/v2/queries/samples", "method": "GET", "body": "[{\"query\":\"7\",\"db\":\"app\"}]"},
      {"path": "/v2/installtokens", "body": "{\"id\":0,\"hash\":\"h\",\"env\":2}", "times": 1},
      {"path": "/v2/installtokens", "body": "{\"id\":0,\"hash\":\"\",\"env\":2}", "times": 1},
      {"path": "/v2/installtokens", "body": "{\"id\":4,\"hash\":\"tok\",\"env\":2}", "times": 1},
      {"path": "/v2/installtokens", "body": "{\"id\":4,\"hash\":\"h\",\"env\":0}", "times": 1}
    ])");
    ASSERT_FALSE(testing::UseRecordingService(*service_));
    client_ = Client::NewClient("tok");
  }
  void TearDown() override {
    http::SetDefaultTransport(nullptr);
    SetApiBaseURI(std::string(kDefaultApiBaseURI));
  }
  nlohmann::json Last() {
    auto r = ReadJsonLines(dir_.File("requests.jsonl"));
    return r.empty() ? nlohmann::json() : r.back();
  }
  size_t Count() { return ReadJsonLines(dir_.File("requests.jsonl")).size(); }
  static std::string HeaderOf(const nlohmann::json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }
  // method, path, query and the body as the service read it.
  void ExpectSent(const std::string& method, const std::string& path, const std::string& query,
                  const std::string& body) {
    auto rec = Last();
    EXPECT_EQ(rec["method"], method);
    EXPECT_EQ(rec["path"], path);
    EXPECT_EQ(rec["query"], query);
    EXPECT_EQ(rec.contains("body_gunzipped") ? rec["body_gunzipped"] : rec["body"], body) << path;
  }

  TempDir dir_;
  std::unique_ptr<PeerProcess> service_;
  std::shared_ptr<Client> client_;
};

TEST_F(ServiceEndpointsTest, AgentOperations) {
  auto cfg = client_->Agents.GetConfig(1, "a");
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_EQ(cfg.value(), (StringMap{{"log-level", "5"}}));
  ExpectSent("GET", "/v2/hosts/1/agents/a/config", "", "{}");

  ASSERT_FALSE(client_->Agents.SetConfig(1, "a", {{"b", "<2>"}, {"a", "1"}}).err);
  ExpectSent("PUT", "/v2/hosts/1/agents/a/config", "", R"({"a":"1","b":"\u003c2\u003e"})");
  ASSERT_FALSE(client_->Agents.GetCurrentConfig(1, "a").err);
  ExpectSent("GET", "/v2/hosts/1/agents/a/config/current", "", "{}");

  ASSERT_FALSE(client_->Agents.SendLog(1, "a", 9, "line 1\nline 2\n").err);
  ExpectSent("POST", "/v2/hosts/1/agents/a/log", "id=9", "line 1\nline 2\n");
  EXPECT_EQ(HeaderOf(Last(), "Content-Type"), "text/plain");
  EXPECT_EQ(HeaderOf(Last(), "Content-Encoding"), "gzip");

  ASSERT_FALSE(client_->Agents.SendProfile(1, "a", "cpu", "hi").err);
  ExpectSent("POST", "/v2/hosts/1/agents/a/profiles/cpu", "", "\"aGk=\"");

  auto v = client_->Agents.GetStorageValue(1, "a", "k");
  ASSERT_FALSE(v.err) << v.err.message();
  EXPECT_EQ(v.value(), "\x01raw");
  EXPECT_EQ(HeaderOf(Last(), "Accept"), "application/octet-stream");

  ASSERT_FALSE(client_->Agents.SetStorageValue(1, "a", "k", "bytes", 60).err);
  ExpectSent("PUT", "/v2/hosts/1/agents/a/storage/k", "expires=60", "bytes");
  EXPECT_EQ(HeaderOf(Last(), "Content-Type"), "application/octet-stream");
  EXPECT_EQ(HeaderOf(Last(), "Content-Encoding"), "<absent>");
  ASSERT_FALSE(client_->Agents.SetStorageValue(1, "a", "k", "bytes", 0).err);
  ExpectSent("PUT", "/v2/hosts/1/agents/a/storage/k", "", "bytes");
  ASSERT_FALSE(client_->Agents.DeleteStorageValue(1, "a", "k").err);
  ExpectSent("DELETE", "/v2/hosts/1/agents/a/storage/k", "", "");
}

TEST_F(ServiceEndpointsTest, HostOperations) {
  auto creds = client_->Hosts.GetCredentials(7, "docdb");
  ASSERT_FALSE(creds.err) << creds.err.message();
  EXPECT_EQ(creds.value(), (StringMap{{"pass", "p"}, {"user", "u"}}));
  ExpectSent("GET", "/v2/hosts/7/credentials", "type=docdb", "{}");

  EXPECT_EQ(client_->Hosts.GetCredentials(7, "").err.message(), "empty host type");
  EXPECT_EQ(client_->Hosts.SetCredentials(7, "", {}).err.message(), "empty host type");
  size_t before = Count();
  ASSERT_FALSE(client_->Hosts.SetCredentials(7, "docdb", {{"user", "u"}}).err);
  EXPECT_EQ(Count(), before + 1);
  ExpectSent("PUT", "/v2/hosts/7/credentials", "type=docdb", R"({"user":"u"})");

  ASSERT_FALSE(client_->Hosts.PutConfig(7, {{"role", "primary"}}).err);
  ExpectSent("PUT", "/v2/hosts/7/config", "", R"({"role":"primary"})");
  ASSERT_FALSE(client_->Hosts.GetConfig(7).err);
  ExpectSent("GET", "/v2/hosts/7/config", "", "");
  ASSERT_FALSE(client_->Hosts.ReportVariables(7, {{"version", "5.0"}}).err);
  ExpectSent("PUT", "/v2/hosts/7/variables", "", R"({"version":"5.0"})");
  ASSERT_FALSE(client_->Hosts.ModifyProperties(7, nlohmann::json{{"b", 1}, {"a", "x&y"}}).err);
  ExpectSent("PUT", "/v2/hosts/7", "", R"({"a":"x\u0026y","b":1})");
  ASSERT_FALSE(client_->Hosts.Delete(7).err);
  ExpectSent("DELETE", "/v2/hosts/7", "", "");
}

TEST_F(ServiceEndpointsTest, SetClusterChecksTheReply) {
  auto r = client_->Hosts.SetCluster(3, "  prod \n");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value(), 42u);
  ExpectSent("PUT", "/v2/hosts/3/cluster", "", R"({"name":"prod"})");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "unexpected http status");
  client_->SetReadOnly(true);
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
}

TEST_F(ServiceEndpointsTest, WaitTypeExclusionsRefreshPeriod) {
  api::WaitTypeParams p{"docdb", "app db", "5.0"};
  auto r = client_->Queries.GetWaitTypeExclusions(p);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value().exclusions, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(r.value().refresh_seconds, 600u);
  ExpectSent("GET", "/v2/queries/waits/exclusions", "dbName=app+db&dbVersion=5.0&hostType=docdb", "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->Queries.GetWaitTypeExclusions(p).value().refresh_seconds, 86400u);
  r = client_->Queries.GetWaitTypeExclusions(p);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value_beside_error().refresh_seconds, 0u);
}

TEST_F(ServiceEndpointsTest, PingAndDryRun) {
  auto r = client_->Ping.Ping();
  EXPECT_EQ(r.err.message(), "HTTP Status Code: 204 No Content");
  ExpectSent("HEAD", "/v2/ping", "", "");
  (void)client_->Ping.AuthPing();  // only what was sent matters
  ExpectSent("HEAD", "/v2/ping", "auth=1", "");

  client_->SetReadOnly(true);
  size_t before = Count();
  EXPECT_FALSE(client_->Agents.SetConfig(1, "a", {}).err);
  EXPECT_FALSE(client_->Agents.SetStorageValue(1, "a", "k", "v", 0).err);
  EXPECT_FALSE(client_->Agents.DeleteStorageValue(1, "a", "k").err);
  EXPECT_FALSE(client_->Hosts.PutConfig(1, {}).err);
  EXPECT_FALSE(client_->Hosts.ReportVariables(1, {}).err);
  EXPECT_EQ(Count(), before);
  EXPECT_FALSE(client_->Agents.GetConfig(1, "a").err);
  EXPECT_FALSE(client_->Hosts.GetCredentials(7, "docdb").err);
  EXPECT_FALSE(client_->Agents.GetStorageValue(1, "a", "k").err);
  EXPECT_EQ(Count(), before + 3);
}

TEST_F(ServiceEndpointsTest, RecordBodies) {
  api::AgentStatus st;
  st.Pid = 42;
  st.Version = "1.8";
  ASSERT_FALSE(client_->Agents.CheckIn(1, "a", st).err);
  ExpectSent("POST", "/v2/hosts/1/agents/a/checkin", "", *Encode(st));
  std::vector<api::AgentFeature> features(1);
  features[0].Name = "explain";
  ASSERT_FALSE(client_->Agents.PublishFeatures(1, "a", features).err);
  ExpectSent("POST", "/v2/hosts/1/agents/a/features", "", *Encode(features));
  Command cmd;
  cmd.Id = 77;
  ASSERT_FALSE(client_->Agents.UpdateCommand(1, "a", cmd).err);
  ExpectSent("PUT", "/v2/hosts/1/agents/a/commands/77", "", *Encode(cmd));
  std::vector<api::Agent> agents(1);
  ASSERT_FALSE(client_->Agents.Put(1, agents).err);
  ExpectSent("PUT", "/v2/hosts/1/agents", "", *Encode(agents));

  std::vector<api::Assert> asserts(1);
  asserts[0].Condition = "agent.db.connection";
  ASSERT_FALSE(client_->Asserts.Create(asserts).err);
  ExpectSent("POST", "/v2/asserts/asserts", "", *Encode(asserts));

  api::Event ev;
  ev.Type = "Agent Startup";
  ASSERT_FALSE(client_->Events.Create(ev).err);
  EXPECT_EQ(ev.Group, "system");
  ExpectSent("POST", "/v2/events", "", *Encode(ev));
  EXPECT_THAT(Last()["body_gunzipped"].get<std::string>(), ::testing::HasSubstr(R"("group":"system")"));

  api::TagsPayload tags;
  tags.Additions = std::vector<api::Tag>{{"env", "prod"}};
  ASSERT_FALSE(client_->Hosts.ModifyTags(7, tags).err);
  ExpectSent("PUT", "/v2/hosts/7/tags", "", *Encode(tags));
  api::HostAgentsRequest reg;
  ASSERT_FALSE(client_->Hosts.RegisterMultiple(reg).err);
  ExpectSent("PUT", "/v2/hosts", "multi=true", *Encode(reg));

  std::vector<api::Query> queries(2);
  queries[0].Id = 1;
  queries[1].Id = 18446744073709551615ull;
  ASSERT_FALSE(client_->Queries.BulkCreate(queries).err);
  ExpectSent("PUT", "/v2/queries", "", *Encode(queries));
  EXPECT_THAT(Last()["body_gunzipped"].get<std::string>(), ::testing::HasSubstr(R"("id":"18446744073709551615")"));
  ASSERT_FALSE(client_->Queries.Create(queries[0]).err);
  ExpectSent("POST", "/v2/queries", "", *Encode(queries[0]));
  std::vector<api::QuerySample> samples(1);
  samples[0].Text = "abc";
  ASSERT_FALSE(client_->Queries.AddSamples(samples).err);
  ExpectSent("POST", "/v2/queries/samples", "", *Encode(samples));
  std::vector<api::Deadlock> deadlocks(1);
  ASSERT_FALSE(client_->Queries.AddDeadlocks(deadlocks).err);
  ExpectSent("PUT", "/v2/queries/deadlocks", "", *Encode(deadlocks));

  // A value that cannot be written is an error, and nothing is sent.
  size_t before = Count();
  api::Event bad;
  bad.Score = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(client_->Events.Create(bad).err);
  EXPECT_EQ(Count(), before);
}

TEST_F(ServiceEndpointsTest, ReportConfigHidesSecrets) {
  api::ConfigData cfg;
  cfg.Elems = std::map<std::string, api::ConfigElem>{
      {"secret-key", {std::string("k1"), "file", false}},
      {"secret-empty", {std::string(""), "", false}},
      {"secret-missing", {std::nullopt, "", false}},
      {"secrets", {std::string("visible"), "", false}},
      {"api-token", {std::string("tok-value"), "cli", true}},
      {"proxy-uri", {std::string("http://u:pw@proxy:3128"), "", false}},
      {"log-level", {std::string("5"), "", false}},
  };
  api::ConfigData original = cfg;
  ASSERT_FALSE(client_->Agents.ReportConfig(1, "a", cfg).err);
  EXPECT_EQ(cfg, original);
  auto rec = Last();
  EXPECT_EQ(rec["method"], "PUT");
  EXPECT_EQ(rec["path"], "/v2/hosts/1/agents/a/config/current");
  EXPECT_EQ(rec["query"], "version=1");
  auto sent = nlohmann::json::parse(rec["body_gunzipped"].get<std::string>());
  EXPECT_EQ(sent["Elems"]["secret-key"]["value"], "secret");
  EXPECT_EQ(sent["Elems"]["secret-empty"]["value"], "");
  EXPECT_TRUE(sent["Elems"]["secret-missing"]["value"].is_null());
  EXPECT_EQ(sent["Elems"]["secrets"]["value"], "visible");
  EXPECT_EQ(sent["Elems"]["api-token"]["value"], "secret");
  EXPECT_EQ(sent["Elems"]["api-token"]["sensitive"], true);
  EXPECT_EQ(sent["Elems"]["proxy-uri"]["value"], "http://u:xxxxx@proxy:3128");
  EXPECT_EQ(sent["Elems"]["log-level"]["value"], "5");
  EXPECT_EQ(rec["body_gunzipped"].get<std::string>().find("tok-value"), std::string::npos);
}

TEST_F(ServiceEndpointsTest, RecordReplies) {
  auto hosts = client_->Hosts.List({nlohmann::json{{"id", 5}, {"x", "a b"}}, nlohmann::json{{"id", 6}}});
  ASSERT_FALSE(hosts.err) << hosts.err.message();
  ExpectSent("GET", "/v2/hosts", "id=6&x=a+b", "{}");
  ASSERT_EQ(hosts.value().size(), 1u);
  EXPECT_EQ(hosts.value()[0].ID, 6u);
  EXPECT_EQ(hosts.value()[0].Name, "db");

  api::Host h;
  h.Name = "new";
  auto created = client_->Hosts.Create(h);
  ASSERT_FALSE(created.err);
  EXPECT_EQ(created.value().ID, 9u);
  ExpectSent("POST", "/v2/hosts", "", *Encode(h));

  auto agents = client_->Agents.List(1, "");
  ASSERT_FALSE(agents.err) << agents.err.message();
  ExpectSent("GET", "/v2/hosts/1/agents", "", "");
  ASSERT_EQ(agents.value().agents.size(), 1u);
  EXPECT_TRUE(agents.value().agents[0].Running);
  EXPECT_EQ(agents.value().expires, 30);
  (void)client_->Agents.List(1, "a b");  // only what was sent matters
  ExpectSent("GET", "/v2/hosts/1/agents", "binSet=a+b", "");

  auto cmds = client_->Agents.ListCommands(1, "a");
  ASSERT_FALSE(cmds.err);
  ASSERT_EQ(cmds.value().size(), 1u);
  EXPECT_EQ(cmds.value()[0].Id, 5u);

  api::SampleFilter f;
  f.Query = 7;
  f.Hosts = {1, 2};
  f.From = 10;
  f.Until = 20;
  f.NestText = true;
  f.Limit = 5;
  auto samples = client_->Queries.ListSamples(f);
  ASSERT_FALSE(samples.err) << samples.err.message();
  ExpectSent("GET", "/v2/queries/samples", "from=10&host=1%2C2&limit=5&nest=text&query=7&until=20", "");
  ASSERT_EQ(samples.value().size(), 1u);
  EXPECT_EQ(samples.value()[0].Query, 7u);
  (void)client_->Queries.ListSamples(api::SampleFilter{});  // only what was sent matters
  ExpectSent("GET", "/v2/queries/samples", "from=0&host=&query=0&until=0", "");

  EXPECT_FALSE(client_->Tokens.GetHostID().err);
  ExpectSent("GET", "/v2/installtokens", "", "");
  EXPECT_EQ(client_->Tokens.GetHostID().err.message(), "invalid API response: blank Hash");
  auto id = client_->Tokens.GetHostID();
  EXPECT_EQ(id.err.message(), "invalid API response: expected ID=0 for invariant token");
  EXPECT_EQ(id.value_beside_error().ID, 4);
  EXPECT_EQ(client_->Tokens.GetHostID().err.message(), "invalid API response: expected Env>0");
}

TEST_F(ServiceEndpointsTest, CompressedSeries) {
  std::vector<api::HostMetrics> series(1);
  series[0].Host = 3;
  series[0].Metrics = std::vector<api::MetricSeries>{{"m", 100, std::vector<api::MetricPoint>{{100, 1.5}}}};
  auto gz = client_->Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(gz.ok());
  auto [back, err] = client_->Metrics.UncompressSeries(*gz);
  EXPECT_FALSE(err);
  EXPECT_EQ(back, series);
  auto [none, bad] = client_->Metrics.UncompressSeries("not gzip");
  EXPECT_TRUE(bad);
  EXPECT_TRUE(none.empty());

  ASSERT_FALSE(client_->Metrics.AddSeriesCompressed(*gz).err);
  ExpectSent("POST", "/v2/metrics/series", "", *Encode(series));
  EXPECT_EQ(HeaderOf(Last(), "Content-Encoding"), "gzip");
  ASSERT_FALSE(client_->Metrics.AddSeries(series).err);
  ExpectSent("POST", "/v2/metrics/series", "", *Encode(series));
}

}  // namespace
}  // namespace bp::api
