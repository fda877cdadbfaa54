#include "platform/net/ip_port.h"

#include <gtest/gtest.h>

namespace bp::net {
namespace {

TEST(IpPort, GetBindStrNormalisesBindAddresses) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:27017", "[::]:27017"},
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"[::ffff:10.0.0.1]:1", "10.0.0.1:1"},
      {"::1:27017", "[::1]:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[2001:db8:0:0:0:0:0:1]:5", "[2001:db8::1]:5"},
      {"0:1", "[::]:1"},
      {"localhost:27017", ""},
      {"1.2.3.4:70000", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"0:", ""},
      {"01.2.3.4:5", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(IpPort, GetIPandPortStrRefusesZeroHostAndNames) {
  EXPECT_EQ(GetIPandPortStr("0:27017"), std::make_pair(std::string(), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("dbhost:27017"), std::make_pair(std::string(), uint16_t{0}));
  EXPECT_EQ(GetIPandPortStr("10.1.2.3:27017"), std::make_pair(std::string("10.1.2.3"), uint16_t{27017}));
  EXPECT_EQ(GetIPandPortStr("[fe80:0::1]:2"), std::make_pair(std::string("fe80::1"), uint16_t{2}));
}

TEST(IpPort, GetIPGivesFourBytesForMappedAddresses) {
  EXPECT_EQ(GetIP("::ffff:1.2.3.4")->size(), 4u);
  EXPECT_EQ(GetIP("[::1]")->size(), 16u);
  EXPECT_FALSE(GetIP("[::1"));
  EXPECT_FALSE(GetIP("1"));
  EXPECT_FALSE(GetIP("fe80::1%eth0"));
  EXPECT_EQ(GetIPStr("2001:0db8:0000:0001:0000:0000:0000:0000"), "2001:db8:0:1::");
  EXPECT_EQ(GetIPStr("1:0:0:2:0:0:0:3"), "1:0:0:2::3");
}

TEST(IpPort, SplitHostAndPort) {
  using P = std::pair<std::string, uint16_t>;
  EXPECT_EQ(SplitHostAndPort("[dbhost]:27017"), P("dbhost", 27017));
  EXPECT_EQ(SplitHostAndPort("dbhost:0"), P("dbhost", 0));
  EXPECT_EQ(SplitHostAndPort("a,b:1"), P("", 0));
  EXPECT_EQ(SplitHostAndPort("a b:1"), P("", 0));
  EXPECT_EQ(SplitHostAndPort("u@h:1"), P("", 0));
  EXPECT_EQ(SplitHostAndPort(":1"), P("", 0));
  EXPECT_EQ(SplitHostAndPort("h:"), P("", 0));
  EXPECT_EQ(SplitHostAndPort("[h:1"), P("h", 1));
  EXPECT_EQ(SplitHostAndPort("[[h]]:1"), P("", 0));
  EXPECT_EQ(SplitHostAndPort("h:65536"), P("", 0));
}

std::vector<std::string> FakeResolve(const std::string& host) {
  if (host == "db.test") return {"10.0.0.7", "::1", "not-an-ip"};
  return {};
}

TEST(IpPort, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:27017", FakeResolve), std::vector<std::string>{"[::]:27017"});
  EXPECT_EQ(GetOrResolveBindStr("db.test:27017", FakeResolve),
            (std::vector<std::string>{"10.0.0.7:27017", "[::1]:27017"}));
  EXPECT_TRUE(GetOrResolveBindStr("unknown.test:1", FakeResolve).empty());
  EXPECT_TRUE(GetOrResolveBindStr("nonsense", FakeResolve).empty());
  // The real resolver knows localhost.
  EXPECT_FALSE(GetOrResolveBindStr("localhost:27017").empty());
}

}  // namespace
}  // namespace bp::net
