#include "agent/connection/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mongo/client.h"
#include "runtime/log/log_capture.h"

namespace bp::connection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kUsers = {"", "root", "admin"};
const std::vector<std::string> kPasswords = {""};

std::vector<std::string> HostPorts(const std::vector<Credentials>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(Cred(c, "host") + ":" + Cred(c, "port"));
  return out;
}

TEST(HostVariations, FollowTheLocalAndLoopbackSets) {
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"db.example.com", {"db.example.com"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"127.0.0.1", {"127.0.0.1", "::1", "localhost"}},
      {"0.0.0.0", {"127.0.0.1", "::1", "localhost"}},
      {"%", {"127.0.0.1", "::1", "localhost"}},
      {"[::1]", {"127.0.0.1", "::1", "localhost"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostVariations(c.host), c.want) << c.host;
}

TEST(BindingHostPorts, TakesTheLastColonFollowedByDigitsAndSkipsOthers) {
  auto b = BindingHostPorts("10.0.0.5:27017,[::1]:27018,nonsense, 1.2.3.4:5");
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].host, "10.0.0.5");
  EXPECT_EQ(b[1].host, "[::1]");
  EXPECT_EQ(b[1].port, "27018");
  EXPECT_EQ(b[2].host, " 1.2.3.4");  // pieces are not trimmed
}

TEST(EndpointVariations, OrderForLocalhostAndAnotherBoundPort) {
  Credentials g = {{"host", "localhost"}, {"port", "1111"}};
  EXPECT_THAT(HostPorts(EndpointVariations(g, "127.0.0.1:2222")),
              ElementsAre("localhost:1111", "127.0.0.1:1111", "127.0.0.1:2222", "::1:1111", "::1:2222",
                          "localhost:2222"));
}

TEST(EndpointVariations, GaleraPortIsSkippedOnlyBesideOtherBindings) {
  Credentials none;
  EXPECT_THAT(HostPorts(EndpointVariations(none, "0.0.0.0:4567,10.0.0.5:27017")), ElementsAre("10.0.0.5:27017"));
  EXPECT_THAT(HostPorts(EndpointVariations(none, "0.0.0.0:4567")),
              ElementsAre("127.0.0.1:4567", "::1:4567", "localhost:4567"));
}

TEST(PrioritizedEndpointVariations, NoGivenCredentialsKeepsGenerationOrder) {
  auto c = PrioritizedEndpointVariations({}, "10.0.0.5:27017", kUsers, kPasswords);
  ASSERT_EQ(c.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Cred(c[i], "host"), "10.0.0.5");
    EXPECT_EQ(Cred(c[i], "user"), kUsers[i]);
    EXPECT_EQ(Cred(c[i], "pass"), "");
  }
}

TEST(PrioritizedEndpointVariations, EnvironmentSourceRanksTheBindingFirst) {
  Credentials g = {{"source", "environment"}, {"host", "localhost"}, {"port", "27017"},
                   {"user", "mon"},           {"pass", "secret"}};
  auto c = PrioritizedEndpointVariations(g, "0.0.0.0:27017", kUsers, kPasswords);
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(endpointScoreAPI(g, c[0]) + 65536 * endpointScoreBinding("0.0.0.0:27017", c[0]),
            65536u * (1 + 16 + 32) + 2 + 1 + 48);
  EXPECT_EQ(HostPorts(c)[0], "127.0.0.1:27017");
  EXPECT_EQ(Cred(c[0], "pass"), "secret");
  EXPECT_EQ(HostPorts(c)[1], "127.0.0.1:27017");
  EXPECT_EQ(Cred(c[1], "user"), "mon");
  EXPECT_EQ(Cred(c[1], "pass"), "");
  EXPECT_EQ(endpointScoreAPI(g, c[1]) + 65536 * endpointScoreBinding("0.0.0.0:27017", c[1]), 65536u * 49 + 35);
  // ::1 with the given login before the given credentials themselves.
  auto pos = [&](const std::string& host) {
    for (size_t i = 0; i < c.size(); ++i)
      if (Cred(c[i], "host") == host && Cred(c[i], "user") == "mon" && Cred(c[i], "pass") == "secret") return i;
    return c.size();
  };
  EXPECT_LT(pos("::1"), pos("localhost"));
  EXPECT_EQ(endpointScoreAPI(g, g) + 65536 * endpointScoreBinding("0.0.0.0:27017", g),
            65536u * (1 + 4 + 32) + 8 + 1 + 48);
}

TEST(PrioritizedEndpointVariations, FileSourceTriesNoOtherLogins) {
  Credentials g = {{"source", "file"}, {"host", "db1"}, {"port", "27017"}, {"user", "u"}, {"pass", "p"}};
  auto c = PrioritizedEndpointVariations(g, "", kUsers, kPasswords);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], g);
}

TEST(CredentialVariations, GivenLoginFirstThenEmptyPasswordThenOtherNames) {
  Credentials c = {{"host", "h"}, {"port", "1"}, {"user", "mon"}, {"pass", "pw"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : credentialVariations(c, kUsers, kPasswords)) got.emplace_back(Cred(v, "user"), Cred(v, "pass"));
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"mon", "pw"}, std::pair<std::string, std::string>{"mon", ""},
                               std::pair<std::string, std::string>{"", "pw"}, std::pair<std::string, std::string>{"", ""},
                               std::pair<std::string, std::string>{"root", "pw"}, std::pair<std::string, std::string>{"root", ""},
                               std::pair<std::string, std::string>{"admin", "pw"}, std::pair<std::string, std::string>{"admin", ""}));
}

TEST(ApiScore, TableOfParts) {
  Credentials local = {{"host", "localhost"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}};
  Credentials remote = {{"host", "db.example.com"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}};
  struct Case {
    const Credentials* g;
    Credentials c;
    uint32_t want;
  } cases[] = {
      {&local, {{"host", "localhost"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}}, 8 + 1 + 48},
      {&local, {{"host", "dbhost"}, {"port", "2"}, {"user", "u"}, {"pass", "x"}}, 6 + 32},
      {&local, {{"host", "127.0.0.1"}, {"port", "1"}, {"user", "v"}, {"pass", ""}}, 2 + 1 + 16},
      {&local, {{"host", "::1"}, {"port", "1"}, {"user", "v"}, {"pass", "x"}}, 0 + 1 + 0},
      {&remote, {{"host", "db.example.com"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}}, 256 + 1 + 48},
      {&remote, {{"host", "other"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}}, 192 + 1 + 48},
      {&remote, {{"host", "10.0.0.1"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}}, 64 + 1 + 48},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointScoreAPI(*c.g, c.c), c.want) << Cred(c.c, "host");
}

TEST(BindingMatch, LoopbackAndAnyAddressesCountAsLocal) {
  EXPECT_EQ(hostPortMatchesBinding("0.0.0.0:27017", "localhost", "27017"), std::make_tuple(true, true, true));
  EXPECT_EQ(hostPortMatchesBinding(" 10.0.0.5:27017 ,[::]:27018", "::1", "27018"), std::make_tuple(true, true, true));
  EXPECT_EQ(hostPortMatchesBinding("10.0.0.5:27017", "10.0.0.6", "27017"), std::make_tuple(false, true, false));
  EXPECT_EQ(hostPortMatchesBinding("10.0.0.5:27017", "10.0.0.5", "99999"), std::make_tuple(true, false, false));
  EXPECT_EQ(endpointScoreBinding("10.0.0.5:27017", {{"host", "10.0.0.5"}, {"port", "27017"}}), 1u + 2 + 32);
  EXPECT_EQ(endpointScoreBinding("0.0.0.0:1", {{"host", "localhost"}, {"port", "2"}}), 4u);
}

TEST(PruneEndpoints, DropsWhatTheFailureRuledOut) {
  std::vector<Credentials> base = {{{"host", "a"}, {"port", "1"}, {"user", "x"}},
                                   {{"host", "a"}, {"port", "1"}, {"user", "y"}},
                                   {{"host", "a"}, {"port", "2"}},
                                   {{"host", "b"}, {"port", "1"}}};
  testing::LogCapture log;
  auto dns = base;
  PruneEndpoints(dns, 0, Error::Coded(std::string(mongo::kCodeDns), "lookup a: no such host"));
  EXPECT_TRUE(dns[1].empty());
  EXPECT_TRUE(dns[2].empty());
  EXPECT_FALSE(dns[3].empty());
  auto refused = base;
  PruneEndpoints(refused, 0, Error::Coded(std::string(mongo::kCodeConnectionRefused), "connection refused"));
  EXPECT_TRUE(refused[1].empty());
  EXPECT_FALSE(refused[2].empty());
  // The code decides, not the text: any other network failure, whatever it says, rules out nothing.
  auto network = base;
  PruneEndpoints(network, 0, Error::Coded(std::string(mongo::kCodeNetwork), "dial tcp: connection refused"));
  EXPECT_EQ(network, base);
  auto other = base;
  PruneEndpoints(other, 0, Error::New("Authentication failed."));
  EXPECT_EQ(other, base);
  auto same = base;
  DropSameHostPort(same, 0);
  EXPECT_TRUE(same[1].empty());
  EXPECT_FALSE(same[2].empty());
  EXPECT_THAT(log.Text(), HasSubstr("DNS error trying to connect to a"));
  EXPECT_THAT(log.Text(), HasSubstr("Connection refused trying to connect to a:1"));
}

TEST(Masking, PasswordNeverShown) {
  EXPECT_EQ(MaskPass({{"user", "u"}}).count("pass"), 0u);
  EXPECT_EQ(MaskPass({{"pass", "s3cret"}}).at("pass"), "****");
  EXPECT_EQ(MaskPass({{"pass", ""}}).at("pass"), "***");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"host", "h"}, {"port", "1"}}), "u:***@h:1/");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}}),
            "u:****@h:1/d");
}

TEST(ConnectionLogLines, SuccessAndFailureTexts) {
  testing::LogCapture log;
  Credentials c = {{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  LogConnSuccess(c, 0, "d", "");
  LogConnSuccess(c, 2, "", " ok");
  LogConnFailure("connection failed for ", "; will try up to 3 variations to find usable connection parameters", c,
                 Error::New("DialWithInfo: boom"));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("authenticated with creds u:****@h:1/d\n"));
  EXPECT_THAT(text, HasSubstr("(variation 2) authenticated with creds u:****@h:1/d (original db was <empty>) ok\n"));
  EXPECT_THAT(text, HasSubstr("connection failed for u:****@h:1/d with *errors.errorString: DialWithInfo: boom; will "
                              "try up to 3 variations to find usable connection parameters\n"));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace bp::connection
