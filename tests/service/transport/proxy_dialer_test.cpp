#include "service/transport/proxy_dialer.h"

#include <gtest/gtest.h>

#include <map>

#include "service/transport/url_text.h"

namespace bp::transport {
namespace {

using Kind = http::ProxyRoute::Kind;

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyDialer, BypassTableSendsListedDestinationsDirect) {
  auto socks = *FromURL("socks5://127.0.0.1:1080", Direct());
  PerHost ph(socks, Direct());
  ph.AddFromString("10.0.0.0/8, *.corp., db1, 192.168.1.5, ,bad/xx");
  struct Case {
    const char* host;
    bool direct;
  } cases[] = {
      {"10.1.2.3", true},    {"x.corp", true},        {"corp", true},         {"db1", true},
      {"192.168.1.5", true}, {"::ffff:192.168.1.5", true}, {"db1.corp", true},  {"db2", false},
      {"192.168.1.6", false}, {"11.0.0.1", false},    {"DB1", false},         {"xcorp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(&ph.DialerForHost(c.host) == Direct().get(), c.direct) << c.host;
    auto r = ph.Dial("tcp", std::string(c.host).find(':') != std::string::npos ? "[" + std::string(c.host) + "]:443"
                                                                                : std::string(c.host) + ":443");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->kind, c.direct ? Kind::kDirect : Kind::kSocks5) << c.host;
  }
  // A zone entry without the star is a host name that matches only itself.
  PerHost plain(socks, Direct());
  plain.AddFromString(".corp");
  EXPECT_EQ(&plain.DialerForHost("x.corp"), socks.get());
  EXPECT_EQ(&plain.DialerForHost(".corp"), Direct().get());
  EXPECT_FALSE(plain.Dial("tcp", "nohost").ok());
}

TEST(ProxyDialer, FromURLAddressesAndErrors) {
  struct Case {
    const char* url;
    const char* addr;  // empty: expect the error
    const char* err;
  } cases[] = {
      {"socks5://[::1]", "[::1]:1080", ""},
      {"socks://proxy.test", "proxy.test:1080", ""},
      {"socks5://u:p@h:9050", "h:9050", ""},
      {"socks5://h:0", "", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "", "proxy: invalid port in h:70000"},
      {"socks5://h:1:2", "", "proxy: invalid Host h:1:2"},
      {"http://h:8080", "", "proxy: unknown scheme: http"},
      {"socks5://", "", "proxy: invalid URL"},
      {"h:1080", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    auto d = FromURL(c.url, Direct());
    if (*c.addr) {
      ASSERT_TRUE(d.ok()) << c.url << ": " << d.error().message();
      auto* s = dynamic_cast<const Socks5*>(d->get());
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->addr(), c.addr);
    } else {
      ASSERT_FALSE(d.ok()) << c.url;
      EXPECT_EQ(d.error().message(), c.err) << c.url;
    }
  }
  auto d = *FromURL("socks5://us%20er:p%40ss@h:1", Direct());
  auto r = d->Dial("tcp", "dest:443");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user, "us er");
  EXPECT_EQ(r->password, "p@ss");
}

TEST(ProxyDialer, Socks5DialChecksBeforeAnyByteIsSent) {
  auto d = *FromURL("socks5://127.0.0.1:1", Direct());
  EXPECT_EQ(d->Dial("udp", "h:1").error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(d->Dial("tcp", "h:x").error().message(), "proxy: failed to parse port number: x");
  EXPECT_EQ(d->Dial("tcp", "h:0").error().message(), "proxy: port number out of range: 0");
  EXPECT_EQ(d->Dial("tcp", "h:65536").error().message(), "proxy: port number out of range: 65536");
  std::string longname(256, 'a');
  EXPECT_EQ(d->Dial("tcp", longname + ":1").error().message(), "proxy: destination hostname too long: " + longname);
  EXPECT_TRUE(d->Dial("tcp", std::string(255, 'a') + ":1").ok());
}

TEST(ProxyDialer, FromEnvironment) {
  // A bare host name is a SOCKS5 proxy on port 1080.
  auto d = FromEnvironment(Env({{"SOCKS_SERVER", "socks.test"}}));
  auto* s = dynamic_cast<const Socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "socks.test:1080");
  // An http proxy named there is passed over without a word.
  EXPECT_EQ(FromEnvironment(Env({{"SOCKS_SERVER", ""}, {"ALL_PROXY", "http://p.test:3128"}})), Direct());
  EXPECT_EQ(FromEnvironment(Env({})), Direct());
  // The first variable that yields a dialer wins; an unreadable one is skipped.
  d = FromEnvironment(Env({{"SOCKS_SERVER", "socks5://h:0"}, {"all_proxy", "socks5://later.test:9"}}));
  s = dynamic_cast<const Socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "later.test:9");
  // NO_PROXY, else no_proxy, wraps it in a per-host dialer.
  d = FromEnvironment(Env({{"ALL_PROXY", "socks5://s:1"}, {"no_proxy", "db1"}}));
  auto* ph = dynamic_cast<const PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_EQ(&ph->DialerForHost("db1"), Direct().get());
  d = FromEnvironment(Env({{"ALL_PROXY", "socks5://s:1"}, {"NO_PROXY", "db2"}, {"no_proxy", "db1"}}));
  ph = dynamic_cast<const PerHost*>(d.get());
  ASSERT_NE(ph, nullptr);
  EXPECT_NE(&ph->DialerForHost("db1"), Direct().get());
  EXPECT_EQ(&ph->DialerForHost("db2"), Direct().get());
}

TEST(UrlText, ParseErrorsNeverShowThePassword) {
  auto u = ParseUrl("http://user:s3cret@host:port");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "parse \"http://user:xxxxx@host:port\": invalid port \":port\" after host");
  EXPECT_EQ(RedactPassword("socks5://a:b@c:1/x"), "socks5://a:xxxxx@c:1/x");
  EXPECT_EQ(RedactPassword("socks5://a@c:1"), "socks5://a@c:1");
  EXPECT_EQ(ParseUrl("127.0.0.1:3128").error().message(),
            "parse \"127.0.0.1:3128\": first path segment in URL cannot contain colon");
  EXPECT_EQ(ParseUrl("localhost:3128")->scheme, "localhost");
  EXPECT_EQ(ParseUrl("HTTP://h")->scheme, "http");
  EXPECT_EQ(ParseUrl(":x").error().message(), "parse \":x\": missing protocol scheme");
}

}  // namespace
}  // namespace bp::transport
