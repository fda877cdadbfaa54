/*
 * Checks how a host name becomes an AWSHostInfo, either directly or through aliases, and what
 * happens when it can't. The fixture writes a small hosts file into a temporary directory and
 * resolves from it, so its cases depend on that table and not on live DNS. The tests of
 * hostInDomain use an in-memory resolver instead, which gives one alias per call and counts the
 * calls, so the hop limit can be measured.
 */
#include "agent/cloud/host_info.h"

#include <gtest/gtest.h>

#include "peers/temp_dir.h"
#include "runtime/log/log_capture.h"

namespace bp::cloud {
namespace {

// A resolver that answers one alias per look-up, as a per-hop CNAME query would.
class OneHopResolver : public dns::Resolver {
 public:
  explicit OneHopResolver(std::map<std::string, std::string> next) : next_(std::move(next)) {}
  Result<std::string> CanonicalName(const std::string& host) const override {
    // Counted before the search, so a look-up that finds no alias counts too; the counter is
    // mutable because this override is const.
    ++lookups;
    auto it = next_.find(host);
    if (it == next_.end()) return host;
    return it->second;
  }
  mutable int lookups = 0;

 private:
  std::map<std::string, std::string> next_;
};

class HostInfoTest : public ::testing::Test {
 protected:
  // In each line the alias comes first and its target second. ro.corp.example needs two steps to
  // reach the cluster name, whose trailing dot must not end up in the result.
  HostInfoTest()
      : resolver_(dir_.Write("hosts",
                             "mongo.corp.example  db2.abc.eu-west-1.docdb.amazonaws.com\n"
                             "ro.corp.example     ro-alias.corp.example\n"
                             "ro-alias.corp.example  mycluster.cluster-ro-abc.us-east-2.docdb.amazonaws.com.\n"
                             "plain.corp.example  plain.corp.example\n"
                             "loop1.corp.example loop2.corp.example\nloop2.corp.example loop1.corp.example\n"
                             "nested.corp.example  a.b.c.d.docdb.amazonaws.com\n")) {}
  Result<AWSHostInfo> Info(const std::string& host) { return GetDocDBHostInfo({{"host", host}}, resolver_); }

  // Must stay declared before resolver_: members are initialized in declaration order, and
  // resolver_ is built from what dir_.Write returns.
  bp::testing::TempDir dir_;
  dns::HostsFileResolver resolver_;
};

TEST_F(HostInfoTest, IdentityFromInstanceClusterReaderAndAliasEndpoints) {
  struct Case {
    const char* host;
    AWSHostInfo want;
  } cases[] = {
      {"db1.abc123.us-east-1.docdb.amazonaws.com", {"", "us-east-1", "db1", "", "AWS/DocDB", false}},
      {"mycluster.cluster-abc123.us-east-1.docdb.amazonaws.com", {"", "us-east-1", "mycluster", "", "AWS/DocDB", true}},
      {"mycluster.cluster-ro-abc123.us-east-1.docdb.amazonaws.com.",
       {"", "us-east-1", "mycluster", "", "AWS/DocDB", true}},
      // The suffix is matched whatever its case.
      {"db1.abc123.us-east-1.DocDB.AmazonAWS.com", {"", "us-east-1", "db1", "", "AWS/DocDB", false}},
      {"mongo.corp.example", {"", "eu-west-1", "db2", "", "AWS/DocDB", false}},
      {"MONGO.corp.example.", {"", "eu-west-1", "db2", "", "AWS/DocDB", false}},
      {"ro.corp.example", {"", "us-east-2", "mycluster", "", "AWS/DocDB", true}},
  };
  // An accepted name has three parts before the domain: db1.abc123.us-east-1 gives name db1 and
  // region us-east-1. A middle part such as cluster-abc123 or cluster-ro-abc123 turns the last
  // field true.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<AWSHostInfo> got = Info(c.host);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want) << got->Text();
  }
}

TEST_F(HostInfoTest, HostsOutsideTheDomainAndMalformedNamesAreRefused) {
  bp::testing::LogCapture logs;
  struct Case {
    const char* host;
    const char* error;
  } cases[] = {
      {"plain.corp.example", R"(host "plain.corp.example" in unrecognized domain)"},
      {"unknown.corp.example", R"(host "unknown.corp.example" in unrecognized domain)"},
      {"", R"(host "" in unrecognized domain)"},
      {"loop1.corp.example", R"(host "loop1.corp.example" in unrecognized domain)"},
      {"docdb.amazonaws.com", R"(host "docdb.amazonaws.com" in unrecognized domain)"},
      {"db1.us-east-1.docdb.amazonaws.com",
       R"(unexpected DocDB host name "db1.us-east-1.docdb.amazonaws.com" with prefix "db1.us-east-1" (2 parts))"},
      {"nested.corp.example", R"(unexpected DocDB host name "nested.corp.example" with prefix "a.b.c.d" (4 parts))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Result<AWSHostInfo> got = Info(c.host);
    ASSERT_FALSE(got.ok());
    // For an alias the message quotes the host as asked for, but the prefix and part count come
    // from its target: nested.corp.example reports a.b.c.d and 4 parts.
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A missing name is silent; an alias loop is a real resolver failure and is logged.
  EXPECT_EQ(logs.Text().find("lookup unknown.corp.example"), std::string::npos) << logs.Text();
  // The returned error is the same for a loop as for an unknown host, so only the log tells them
  // apart.
  EXPECT_NE(logs.Text().find("error resolving CNAME: lookup loop1.corp.example: too many aliases"),
            std::string::npos)
      << logs.Text();
}

TEST(HostInDomainTest, NamesFollowedOneByOneStopAfterTenHops) {
  std::map<std::string, std::string> chain;
  // n0 leads to n1 and so on up to n30, so reaching the DocDB name from n0 would take 31 look-ups.
  for (int i = 0; i < 30; ++i) chain["n" + std::to_string(i)] = "n" + std::to_string(i + 1);
  chain["n30"] = "db1.x.us-east-1.docdb.amazonaws.com";
  OneHopResolver endless({{"a", "b"}, {"b", "a"}});
  EXPECT_EQ(hostInDomain(kDocDBDomain, "a", endless), "");
  EXPECT_EQ(endless.lookups, dns::kMaxHops);

  OneHopResolver long_chain(chain);
  EXPECT_EQ(hostInDomain(kDocDBDomain, "n0", long_chain), "");
  chain["n9"] = "db1.x.us-east-1.docdb.amazonaws.com";  // reached with the tenth look-up
  // Each resolver holds its own copy of the map, so the shortened chain needs a new one.
  OneHopResolver ten(chain);
  EXPECT_EQ(hostInDomain(kDocDBDomain, "n0", ten), "db1.x.us-east-1");
}

TEST(AWSHostInfoTest, TextListsTheFieldsInOrder) {
  // Empty fields keep their separators, hence the space after the brace and the two spaces between
  // db1 and AWS/DocDB.
  EXPECT_EQ((AWSHostInfo{"", "us-east-1", "db1", "", "AWS/DocDB", true}).Text(), "{ us-east-1 db1  AWS/DocDB true}");
}

}  // namespace
}  // namespace bp::cloud
