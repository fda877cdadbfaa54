#include "core/redact.h"

#include <gtest/gtest.h>

namespace bp {
namespace {

TEST(RedactURLPasswords, MasksOnlyPasswords) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://me:p%40ss@10.0.0.1:1080/x?y#z", "socks5://me:xxxxx@10.0.0.1:1080/x?y#z"},
      {"http://user:p@ss@host/", "http://user:xxxxx@host/"},  // the last "@" ends the user part
      {"http://user:@host", "http://user:xxxxx@host"},
      {"http://user@host:80", "http://user@host:80"},
      {"https://api.brindlepath.example/api", "https://api.brindlepath.example/api"},
      {"127.0.0.1:8034", "127.0.0.1:8034"},
      {"", ""},
      {"proxyconnect tcp: dial http://a:b@p:1 failed; retry https://c:d@q/ now",
       "proxyconnect tcp: dial http://a:xxxxx@p:1 failed; retry https://c:xxxxx@q/ now"},
      {"://user:pw@host", "://user:pw@host"},  // no scheme, no URL
      {"path/a:b@c", "path/a:b@c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLPasswords(in), want) << in;
}

}  // namespace
}  // namespace bp
