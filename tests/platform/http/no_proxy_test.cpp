#include "platform/http/no_proxy.h"

#include <gtest/gtest.h>

namespace bp::http {
namespace {

TEST(NoProxyTest, EntriesMatchTheirDestinations) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"", "ssm.amazonaws.com", "443", false},
      {"*", "ssm.amazonaws.com", "443", true},
      {" * ", "10.1.1.1", "80", true},
      // Names: the name and its subdomains; a leading dot or "*." only subdomains.
      {"amazonaws.com", "ssm.amazonaws.com", "443", true},
      {"amazonaws.com", "amazonaws.com", "443", true},
      {".amazonaws.com", "ssm.amazonaws.com", "443", true},
      {".ssm.internal", "ssm.internal", "443", false},
      {"*.amazonaws.com", "ssm.amazonaws.com", "443", true},
      {"*.amazonaws.com", "amazonaws.com", "443", false},
      {"zonaws.com", "ssm.amazonaws.com", "443", false},
      {"amazonaws.com:443", "ssm.amazonaws.com", "443", true},
      {"amazonaws.com:8443", "ssm.amazonaws.com", "443", false},
      {" Foo , AmazonAWS.com ", "SSM.amazonaws.COM", "443", true},
      {"db.test, .corp, 10.0.0.0/8", "a.corp", "443", true},
      // Addresses and ranges.
      {"10.0.0.0/8", "10.2.3.4", "443", true},
      {"10.0.0.0/8", "11.2.3.4", "443", false},
      {"10.0.0.0/8x", "10.2.3.4", "443", false},  // a bad range length: the entry is left out
      {"10.0.0.0/33", "10.2.3.4", "443", false},
      {"fd00::/8", "fd12::1", "443", true},
      {"10.2.3.4:443", "10.2.3.4", "443", true},
      {"10.2.3.4:443", "10.2.3.4", "8443", false},
      {"10.2.3.4", "10.2.3.4", "8443", true},
      {"[2001:db8::1]", "2001:db8::1", "443", true},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::1", "443", true},
      {"2001:db8::1", "2001:db8::2", "443", false},
      // A name entry is compared with an address as text.
      {"0.0.1", "10.0.0.1", "443", true},
      // Malformed entries match nothing.
      {":443, ,[]", "ssm.amazonaws.com", "443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " -> " + c.host + ":" + c.port);
    EXPECT_EQ(NoProxy(c.list).Matches(c.host, c.port), c.direct);
  }
}

}  // namespace
}  // namespace bp::http
