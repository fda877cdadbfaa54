#include "service/transport/net_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>

#include "peers/recording_service.h"
#include "platform/http/embedded_roots.h"
#include "service/http_peers.h"

namespace bp::transport {
namespace {

using ::testing::HasSubstr;
using testing::PeerProcess;
using testing::PythonPeer;
using testing::ReadJsonLines;
using testing::TempDir;
using testing::TestCerts;

class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = testing::StartRecordingService(dir_, R"([{"path": "/slow", "delay_ms": 2500}])");
    env_["SSL_CERT_FILE"] = TestCerts::Get().ca();
  }
  void TearDown() override { http::SetDefaultTransport(nullptr); }

  NetSetupHooks Hooks() {
    NetSetupHooks h;
    auto env = env_;
    h.getenv = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    h.warn = [this](const std::string& s) { warnings_.push_back(s); };
    h.debug = [this](const std::string& s) { debug_.push_back(s); };
    return h;
  }
  std::string Url(const std::string& host, const std::string& path = "/x") const {
    return "https://" + host + ":" + std::to_string(service_->port()) + path;
  }
  Result<http::Response> Get(const std::string& url) {
    http::Request req;
    req.url = url;
    return http::DefaultTransport()->Do(req);
  }
  std::vector<nlohmann::json> Requests() { return ReadJsonLines(dir_.File("requests.jsonl")); }

  TempDir dir_;
  std::unique_ptr<PeerProcess> service_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> warnings_, debug_;
};

TEST_F(NetSetupTest, TrustsTheRootsOfTheStandardVariablesAndKeepsConnectionsAlive) {
  ASSERT_FALSE(NetSetup("", false, false, Hooks()));
  for (int i = 0; i < 3; ++i) {
    auto r = Get(Url("127.0.0.1"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->status_text, "200 OK");
  }
  EXPECT_EQ(http::DefaultTransport()->connections_opened(), 1u);
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["connection"], reqs[2]["connection"]);
}

TEST_F(NetSetupTest, CertificateChecks) {
  env_.erase("SSL_CERT_FILE");
  ASSERT_FALSE(NetSetup("", false, false, Hooks()));
  auto r = Get(Url("127.0.0.1"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("SSL certificate problem"));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("Get \"https://127.0.0.1:"));

  // The embedded roots replace the system's: a server known only to the system store is refused.
  env_["SSL_CERT_FILE"] = TestCerts::Get().ca();
  ASSERT_FALSE(NetSetup("", true, false, Hooks()));
  r = Get(Url("127.0.0.1"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("SSL certificate problem"));

  // The name must match the certificate, unless certificates are skipped.
  ASSERT_FALSE(NetSetup("", false, false, Hooks()));
  r = Get("https://127.0.0.2:" + std::to_string(service_->port()) + "/x");
  EXPECT_FALSE(r.ok());
  env_.erase("SSL_CERT_FILE");
  ASSERT_FALSE(NetSetup("", true, true, Hooks()));
  r = Get(Url("127.0.0.1"));
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST_F(NetSetupTest, EmbeddedBundleIsReadable) {
  EXPECT_GT(http::CountCertificates(http::EmbeddedRootsPem()), 100);
  EXPECT_EQ(http::EmbeddedRootPool(), http::EmbeddedRootPool());
  EXPECT_EQ(http::CountCertificates("no pem here"), 0);
}

TEST_F(NetSetupTest, BadProxyUris) {
  EXPECT_EQ(NetSetup("ftp://p.test:21", false, false, Hooks()).message(), "unknown scheme ftp");
  EXPECT_EQ(NetSetup("localhost:3128", false, false, Hooks()).message(), "unknown scheme localhost");
  Error e = NetSetup("http://user:hunter2@p.test:xx", false, false, Hooks());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_EQ(NetSetup("socks5://p.test:0", false, false, Hooks()).message(), "proxy: invalid port in p.test:0");
}

TEST_F(NetSetupTest, EmptyProxyIgnoresTheEnvironmentEvenForLibcurl) {
  // libcurl would read these by itself if we let it; the proxy port is closed.
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  ASSERT_FALSE(NetSetup("", false, false, Hooks()));
  auto r = Get(Url("127.0.0.1"));
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message();
}

TEST_F(NetSetupTest, HttpProxyTunnelsEveryRequestButMetadata) {
  PeerProcess proxy(PythonPeer("connect_proxy.py", {"--record", dir_.File("proxy.jsonl")}), 1);
  ASSERT_FALSE(NetSetup("http://agent:pw@" + proxy.addr(), false, false, Hooks()));
  http::Request req;
  req.url = Url("service.test");  // only the proxy knows this name
  req.headers = {{"Authorization", "Bearer tok"}};
  auto r = http::DefaultTransport()->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto lines = ReadJsonLines(dir_.File("proxy.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["line"], "CONNECT service.test:" + std::to_string(service_->port()) + " HTTP/1.1");
  bool proxy_auth = false;
  for (const auto& h : lines[0]["headers"]) {
    EXPECT_NE(h[0], "Authorization");  // the bearer token never reaches the proxy
    if (h[0] == "Proxy-Authorization") proxy_auth = h[1] == "Basic YWdlbnQ6cHc=";
  }
  EXPECT_TRUE(proxy_auth);

  auto route = ProxyRouteFor("http://" + proxy.addr(), Hooks().getenv);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ((*route)({"http", "169.254.169.254", "80"})->kind, http::ProxyRoute::Kind::kDirect);
  EXPECT_EQ((*route)({"https", "10.0.0.1", "443"})->kind, http::ProxyRoute::Kind::kHttp);
  EXPECT_EQ((*route)({"https", "10.0.0.1", "443"})->address, proxy.addr());
}

TEST_F(NetSetupTest, AutoUsesHttpsProxyWithoutSocksVariables) {
  PeerProcess proxy(PythonPeer("connect_proxy.py", {"--record", dir_.File("proxy.jsonl")}), 1);
  env_["HTTPS_PROXY"] = proxy.addr();  // no scheme: http is assumed
  env_["NO_PROXY"] = "db.test, .corp, 10.0.0.0/8, 192.168.0.1:8443";
  ASSERT_FALSE(NetSetup("auto", false, false, Hooks()));
  auto r = Get(Url("service.test"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ReadJsonLines(dir_.File("proxy.jsonl")).size(), 1u);

  auto route = *ProxyRouteFor("auto", Hooks().getenv);
  struct Case {
    http::Destination d;
    bool direct;
  } cases[] = {
      {{"https", "db.test", "443"}, true},      {{"https", "x.db.test", "443"}, true},
      {{"https", "corp", "443"}, false},        {{"https", "a.corp", "443"}, true},
      {{"https", "10.9.9.9", "443"}, true},     {{"https", "192.168.0.1", "8443"}, true},
      {{"https", "192.168.0.1", "443"}, false}, {{"https", "localhost", "443"}, true},
      {{"https", "127.0.0.5", "443"}, true},    {{"https", "api.test", "443"}, false},
      {{"http", "api.test", "80"}, true},  // HTTP_PROXY is not set
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c.d)->kind == http::ProxyRoute::Kind::kDirect, c.direct) << c.d.scheme << "://" << c.d.host;
  }
}

TEST_F(NetSetupTest, AutoWithSocksServerIgnoresHttpsProxy) {
  PeerProcess proxy(PythonPeer("connect_proxy.py", {"--record", dir_.File("proxy.jsonl")}), 1);
  PeerProcess socks(PythonPeer("socks5_peer.py", {"--record", dir_.File("socks.jsonl")}), 1);
  env_["HTTPS_PROXY"] = "http://" + proxy.addr();
  env_["SOCKS_SERVER"] = socks.addr();
  ASSERT_FALSE(NetSetup("auto", false, false, Hooks()));
  for (int i = 0; i < 2; ++i) {
    auto r = Get(Url("service.test"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_TRUE(ReadJsonLines(dir_.File("proxy.jsonl")).empty());
  auto s = ReadJsonLines(dir_.File("socks.jsonl"));
  ASSERT_EQ(s.size(), 1u);  // one tunnel, kept alive for both requests
  EXPECT_EQ(s[0]["greeting"], "050100");
  EXPECT_EQ(s[0]["host"], "service.test");
}

TEST_F(NetSetupTest, Socks5LoginAndReplies) {
  {
    PeerProcess socks(PythonPeer("socks5_peer.py", {"--record", dir_.File("s1.jsonl"), "--user", "agent", "--password", "pw"}), 1);
    ASSERT_FALSE(NetSetup("socks5://agent:pw@" + socks.addr(), false, false, Hooks()));
    auto r = Get(Url("127.0.0.1"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto s = ReadJsonLines(dir_.File("s1.jsonl"));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]["greeting"], "05020002");
    EXPECT_EQ(s[0]["auth"], "01056167656e74027077");
    // IPv4 literal as address type 1 and the port high byte first.
    char port[8];
    std::snprintf(port, sizeof port, "%04x", service_->port());
    EXPECT_EQ(s[0]["request"], std::string("050100017f000001") + port);

    ASSERT_FALSE(NetSetup("socks5://agent:wrong@" + socks.addr(), false, false, Hooks()));
    r = Get(Url("127.0.0.1"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("proxy: SOCKS5 proxy at " + socks.addr() + " rejected username/password"));
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("wrong")));

    ASSERT_FALSE(NetSetup("socks5://" + socks.addr(), false, false, Hooks()));
    r = Get(Url("127.0.0.1"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("proxy: SOCKS5 proxy at " + socks.addr() + " requires authentication"));

    // A user name too long for RFC 1929 is not offered at all.
    ASSERT_FALSE(NetSetup("socks5://" + std::string(256, 'u') + ":pw@" + socks.addr(), false, false, Hooks()));
    (void)Get(Url("127.0.0.1"));  // only what the proxy saw matters
    s = ReadJsonLines(dir_.File("s1.jsonl"));
    EXPECT_EQ(s.back()["greeting"], "050100");
  }
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {{"5", " failed to connect: connection refused"}, {"12", " failed to connect: unknown error"},
               {"1", " failed to connect: general failure"}};
  for (const auto& c : cases) {
    PeerProcess socks(PythonPeer("socks5_peer.py", {"--record", dir_.File("s2.jsonl"), "--reply", c.code}), 1);
    ASSERT_FALSE(NetSetup("socks://" + socks.addr(), false, false, Hooks()));
    auto r = Get(Url("127.0.0.1"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("proxy: SOCKS5 proxy at " + socks.addr() + c.text)) << c.code;
  }
}

TEST_F(NetSetupTest, FailedConnectionsAreLoggedAtDebugLevel) {
  ASSERT_FALSE(NetSetup("", false, false, Hooks()));
  auto r = Get("https://127.0.0.1:9/x");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(debug_.size(), 1u);
  EXPECT_THAT(debug_[0], ::testing::StartsWith("Dial(true, tcp, 127.0.0.1:9, 30s, 0s) failed: "));
}

TEST_F(NetSetupTest, ResponseHeaderTimeOut) {
  auto hooks = Hooks();
  hooks.response_header_timeout = std::chrono::milliseconds(500);
  ASSERT_FALSE(NetSetup("", false, false, hooks));
  auto r = Get(Url("127.0.0.1", "/slow"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("net/http: timeout awaiting response headers"));
}

}  // namespace
}  // namespace bp::transport
