#include "platform/dns/resolver.h"

#include <gtest/gtest.h>

#include "core/text/ascii.h"

#include "peers/temp_dir.h"

namespace bp::dns {
namespace {

TEST(HostsFileResolverTest, FollowsTheWholeChainAndStopsAtLoops) {
  bp::testing::TempDir dir;
  HostsFileResolver r(dir.Write("hosts",
                                "# alias chain\n"
                                "Mongo.Example.Org  hop1.example.org\n"
                                "hop1.example.org   db1.abc.us-east-1.docdb.amazonaws.com  # comment\n"
                                "self.example.org   SELF.example.org\n"
                                "loop-a loop-b\nloop-b loop-a\n"));
  struct Case {
    const char* host;
    const char* want;       // the canonical name, or empty for an error
    std::string_view code;  // the error's code
  } cases[] = {
      {"mongo.example.org", "db1.abc.us-east-1.docdb.amazonaws.com", ""},
      {"hop1.example.org", "db1.abc.us-east-1.docdb.amazonaws.com", ""},
      {"self.example.org", "SELF.example.org", ""},
      {"unknown.example.org", "", kNoSuchHost},
      {"loop-a", "", kTooManyAliases},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<std::string> got = r.CanonicalName(c.host);
    if (c.code.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), c.code);
      EXPECT_EQ(got.error().message(), "lookup " + std::string(c.host) + ": " + std::string(c.code));
    }
  }
}

TEST(SystemResolverTest, LocalhostIsItsOwnCanonicalNameAndAnInvalidNameHasNone) {
  // Both answers come from the local hosts database and the resolver's own checks.
  Result<std::string> local = SystemResolver().CanonicalName("localhost");
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(text::LowerAscii(*local), "localhost");
  Result<std::string> bad = SystemResolver().CanonicalName("no-such-name.invalid");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace bp::dns
