#include "service/gateway/client.h"

#include <gtest/gtest.h>

#include "service/report_service.h"

namespace bp::gateway {
namespace {

// The recording service stands in for the gateway: HTTPS on loopback, every request recorded,
// replies and failures scripted per test.
class GatewayClientTest : public testing::ReportServiceTest {
 protected:
  void StartGateway(const std::string& rules) {
    StartService(rules);
    SetSgBaseURI("https://localhost:" + std::to_string(service_->port()));
  }
  void TearDown() override {
    SetSgBaseURI(std::string(kDefaultSgBaseURI));
    ReportServiceTest::TearDown();
  }
  static std::string Header(const nlohmann::json& rec, const std::string& name) {
    for (const auto& h : rec["headers"])
      if (h[0] == name) return h[1];
    return "<none>";
  }
};

TEST_F(GatewayClientTest, SavesSamplesAndReadsTheirIds) {
  StartGateway(R"([{"path": "/v1/queries/samples", "body": "{\"hashes\":[\"h1\",\"h2\"],\"known\":1,\"queued\":2}"}])");
  auto c = Client::NewClient("");
  auto r = c->SaveSamples({{"db.c.find({})", "", "", ""}, {"", "{ \"x\" : \"<b>\" }", "boom", "id-7"}});
  ASSERT_FALSE(r.reply.err) << r.reply.err.message();
  EXPECT_EQ(r.hashes, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(r.known, 1);
  EXPECT_EQ(r.queued, 2);
  EXPECT_EQ(r.overload, 0);
  auto reqs = Requests("/v1/queries/samples");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(Header(reqs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(Header(reqs[0], "User-Agent"), "brindlepath-go-sg-client/v0.1");
  // The peer's header parser drops the trailing blank of "Bearer ".
  EXPECT_EQ(Header(reqs[0], "Authorization").substr(0, 6), "Bearer");
  EXPECT_LE(Header(reqs[0], "Authorization").size(), 7u);
  EXPECT_EQ(reqs[0]["body_gunzipped"],
            R"js([{"text":"db.c.find({})","plan":null,"planErrMsg":""},)js"
            R"js({"text":"","plan":{"x":"\u003cb\u003e"},"planErrMsg":"boom","bpsgId":"id-7"}])js");
}

TEST_F(GatewayClientTest, Failures) {
  StartGateway(R"([{"path": "/v1/queries/samples", "status": 503, "times": 1},
                   {"path": "/v1/queries/samples", "status": 302, "headers": {"Location": "https://localhost:1/x"}, "times": 1}])");
  auto c = Client::NewClient("");
  auto r = c->SaveSamples({{"q", "", "", ""}});
  EXPECT_EQ(r.reply.err.message(), "HTTP Status Code: 503 Service Unavailable");
  EXPECT_TRUE(r.hashes.empty());
  EXPECT_EQ(r.known + r.queued + r.overload, 0);

  r = c->SaveSamples({{"q", "", "", ""}});
  EXPECT_NE(r.reply.err.message().find("sg-client does not follow HTTP redirects"), std::string::npos)
      << r.reply.err.message();

  // A plan that is not JSON fails before anything is sent.
  r = c->SaveSamples({{"q", "{\"a\":", "", ""}});
  EXPECT_TRUE(r.reply.err);
  EXPECT_EQ(Requests("/v1/queries/samples").size(), 2u);

  // Another protocol is never spoken, whatever the configuration says.
  SetSgBaseURI("file:///etc");
  r = c->SaveSamples({{"q", "", "", ""}});
  EXPECT_EQ(r.reply.err.message(), "unsupported protocol scheme \"file\"");
}

// A declared reply of JSON white space alone is the error "EOF"; any other byte goes to the decoder.
TEST_F(GatewayClientTest, BlankRepliesEndEarly) {
  StartGateway(R"([{"path": "/v1/queries/samples", "body": " \r\n\t ", "times": 1},
                   {"path": "/v1/queries/samples", "body": "\f", "times": 1}])");
  auto c = Client::NewClient("");
  EXPECT_EQ(c->SaveSamples({{"q", "", "", ""}}).reply.err.message(), "EOF");
  auto r = c->SaveSamples({{"q", "", "", ""}});
  EXPECT_TRUE(r.reply.err);
  EXPECT_NE(r.reply.err.message(), "EOF");
}

TEST_F(GatewayClientTest, UnreachableGatewayErrorHidesThePassword) {
  StartGateway("[]");
  SetSgBaseURI("https://user:s3cret@127.0.0.1:1");
  auto c = Client::NewClient("");
  c->SetTimeout(std::chrono::milliseconds(2000));
  auto r = c->SaveSamples({{"q", "", "", ""}});
  ASSERT_TRUE(r.reply.err);
  EXPECT_EQ(r.reply.err.message().find("s3cret"), std::string::npos) << r.reply.err.message();
}

}  // namespace
}  // namespace bp::gateway
