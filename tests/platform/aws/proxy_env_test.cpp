#include "platform/aws/proxy_env.h"

#include <gtest/gtest.h>

namespace bp::aws {
namespace {

// "direct", "http://host:port", ... or "error" for each destination under one environment.
std::string RouteText(const Env& env, const http::Destination& d) {
  auto r = EnvironmentProxyRoutes(env)(d);
  if (!r.ok()) return "error: " + r.error().message();
  switch (r->kind) {
    case http::ProxyRoute::Kind::kDirect: return "direct";
    case http::ProxyRoute::Kind::kHttp: return r->scheme + "://" + r->address;
    case http::ProxyRoute::Kind::kSocks5: return "socks5://" + r->address;
  }
  return "?";
}

TEST(EnvironmentProxyTest, RoutesFollowTheProxyVariables) {
  const http::Destination ssm{"https", "ssm.eu-west-1.amazonaws.com", "443"};
  const http::Destination plain{"http", "ssm.internal", "80"};
  struct Case {
    std::map<std::string, std::string> env;
    http::Destination dest;
    const char* route;
  } cases[] = {
      {{}, ssm, "direct"},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, ssm, "http://proxy.corp:3128"},
      {{{"https_proxy", "proxy.corp:3128"}}, ssm, "http://proxy.corp:3128"},  // no scheme: http
      {{{"HTTPS_PROXY", "https://proxy.corp"}, {"https_proxy", "http://other:1"}}, ssm, "https://proxy.corp:443"},
      {{{"HTTPS_PROXY", "socks5://[::1]:1080"}}, ssm, "socks5://[::1]:1080"},
      {{{"HTTPS_PROXY", "http://proxy.corp:3128"}}, plain, "direct"},  // http uses HTTP_PROXY
      {{{"HTTP_PROXY", "http://proxy.corp:3128"}}, plain, "http://proxy.corp:3128"},
      {{{"HTTP_PROXY", "http://proxy.corp:3128"}, {"REQUEST_METHOD", "GET"}}, plain, "direct"},
      // Both spellings of the bypass list are read (its forms are NoProxy's).
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "amazonaws.com"}}, ssm, "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "foo, *.amazonaws.com"}}, ssm, "direct"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "zonaws.com"}}, ssm, "http://p:1"},
      // Loopback and the instance-local addresses never take the proxy.
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "127.0.0.1", "8080"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "localhost", "8080"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "::1", "8080"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "169.254.169.254", "80"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "169.254.170.23", "80"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "fd00:ec2::254", "80"}, "direct"},
      {{{"HTTP_PROXY", "http://p:1"}}, {"http", "169.255.0.1", "80"}, "http://p:1"},
      {{{"HTTPS_PROXY", "ftp://p:1"}}, ssm, "error: invalid proxy address ftp://p:1: unsupported scheme ftp"},
      {{{"HTTPS_PROXY", "http://u:pw@:1"}}, ssm, "error: invalid proxy address http://u:xxxxx@:1"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    SCOPED_TRACE(env + "-> " + c.dest.scheme + "://" + c.dest.host + ":" + c.dest.port);
    EXPECT_EQ(RouteText(MapEnv(c.env), c.dest), c.route);
  }
}

TEST(EnvironmentProxyTest, ProxyUserInformationIsDecoded) {
  auto r = EnvironmentProxyRoutes(MapEnv({{"HTTPS_PROXY", "http://agent%40corp:p%3Ass@proxy.corp:3128"}}))(
      {"https", "ssm.us-east-1.amazonaws.com", "443"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user, "agent@corp");
  EXPECT_EQ(r->password, "p:ss");
  EXPECT_EQ(r->address, "proxy.corp:3128");
}

}  // namespace
}  // namespace bp::aws
