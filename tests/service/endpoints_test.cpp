// Every operation's method, path, query and body against the recording service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "service/api_client.h"
#include "service/http_peers.h"
#include "service/net_setup.h"

namespace bp::api {
namespace {

using testing::PeerProcess;
using testing::ReadJsonLines;
using testing::TempDir;
using testing::TestCerts;
using testing::WriteFile;

class ServiceEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = std::make_unique<TestCerts>(dir_);
    WriteFile(dir_.File("scenario.json"), R"([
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
      {"path": "/v2/ping", "status": 204}
    ])");
    service_ = std::make_unique<PeerProcess>(
        "recording_service.py", std::vector<std::string>{"--record", dir_.File("requests.jsonl"), "--scenario",
                                                         dir_.File("scenario.json"), "--cert", certs_->cert,
                                                         "--key", certs_->key});
    xnet::NetSetupHooks hooks;
    std::string ca = certs_->ca;
    hooks.getenv = [ca](const char* name) { return std::string(name) == "SSL_CERT_FILE" ? ca : std::string(); };
    ASSERT_FALSE(xnet::NetSetup("", false, false, hooks));
    SetApiBaseURI("https://localhost:" + std::to_string(service_->port()));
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
  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<PeerProcess> service_;
  std::shared_ptr<Client> client_;
};

TEST_F(ServiceEndpointsTest, AgentOperations) {
  auto cfg = client_->Agents.GetConfig(1, "a");
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_EQ(cfg.value, (StringMap{{"log-level", "5"}}));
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
  EXPECT_EQ(v.value, "\x01raw");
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
  EXPECT_EQ(creds.value, (StringMap{{"pass", "p"}, {"user", "u"}}));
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
  EXPECT_EQ(r.value, 42u);
  ExpectSent("PUT", "/v2/hosts/3/cluster", "", R"({"name":"prod"})");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "unexpected http status");
  client_->SetReadOnly(true);
  EXPECT_EQ(client_->Hosts.SetCluster(3, "p").err.message(), "cluster field invalid or not present");
}

TEST_F(ServiceEndpointsTest, WaitTypeExclusionsRefreshPeriod) {
  WaitTypeParams p{"docdb", "app db", "5.0"};
  auto r = client_->Queries.GetWaitTypeExclusions(p);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.exclusions, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(r.value.refresh_seconds, 600u);
  ExpectSent("GET", "/v2/queries/waits/exclusions", "dbName=app+db&dbVersion=5.0&hostType=docdb", "");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->Queries.GetWaitTypeExclusions(p).value.refresh_seconds, 86400u);
  r = client_->Queries.GetWaitTypeExclusions(p);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value.refresh_seconds, 0u);
}

TEST_F(ServiceEndpointsTest, PingAndDryRun) {
  auto r = client_->Ping.Ping();
  EXPECT_EQ(r.err.message(), "HTTP Status Code: 204 No Content");
  ExpectSent("HEAD", "/v2/ping", "", "");
  client_->Ping.AuthPing();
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

}  // namespace
}  // namespace bp::api
