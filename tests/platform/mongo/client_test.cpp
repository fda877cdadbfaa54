#include "platform/mongo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/text/gotext.h"
#include "peers/driver_env.h"
#include "peers/fake_docdb.h"
#include "peers/test_certs.h"

namespace bp::mongo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using bp::testing::FakeDocDb;
using bp::testing::MonitorUser;
using bp::testing::TestCerts;
using J = nlohmann::json;

Value Ping() { return Value::Doc({{"ping", Value::Int32(1)}}); }

ConnSettings To(const FakeDocDb& db, std::string user, std::string pass) {
  ConnSettings s;
  s.host = "127.0.0.1";
  s.port = db.port_text();
  s.user = std::move(user);
  s.pass = std::move(pass);
  s.timeout = std::chrono::milliseconds(3000);
  return s;
}

// Restores SSL_CERT_FILE, which OpenSSL reads when a client builds its TLS context.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }
  ~ScopedCertFile() { unsetenv("SSL_CERT_FILE"); }
};

TEST(MongoValue, EncodesAndDecodesEveryKindInOrder) {
  Value doc = Value::Doc({{"z", Value::Int32(1)},
                          {"a", Value::Int64(1LL << 40)},
                          {"d", Value::Double(2.5)},
                          {"s", Value::String("x\xc3\xa9")},
                          {"b", Value::Bool(true)},
                          {"n", Value::Null()},
                          {"t", Value::DateTime(1700000000123)},
                          {"o", Value::ObjectId("0123456789abcdef01234567")},
                          {"bin", Value::Binary("\x01\x02", 4)},
                          {"sub", Value::Doc({{"k", Value::String("v")}})},
                          {"arr", Value::Array({Value::Int32(1), Value::String("two")})}});
  auto back = DecodeBson(EncodeBson(doc));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->fields().size(), doc.fields().size());
  EXPECT_EQ(back->FirstKey(), "z");
  EXPECT_EQ(back->Find("a")->int_value(), 1LL << 40);
  EXPECT_EQ(back->Find("a")->kind(), Kind::Int64);
  EXPECT_EQ(back->Find("s")->string_value(), "x\xc3\xa9");
  EXPECT_EQ(back->Find("t")->kind(), Kind::DateTime);
  EXPECT_EQ(back->Find("o")->string_value(), "0123456789abcdef01234567");
  EXPECT_EQ(back->Find("bin")->binary_subtype(), 4);
  EXPECT_EQ(back->Find("sub")->Find("k")->string_value(), "v");
  EXPECT_EQ(back->Find("arr")->items()[1].string_value(), "two");
  EXPECT_EQ(back->ToJson(), doc.ToJson());
}

TEST(MongoValue, RefusesMalformedBytes) {
  std::string bytes = EncodeBson(Value::Doc({{"a", Value::String("hello")}}));
  EXPECT_FALSE(DecodeBson(bytes.substr(0, bytes.size() - 3)).ok());
  std::string corrupt = bytes;
  corrupt[4] = 0x7f;  // an unknown element type
  EXPECT_FALSE(DecodeBson(corrupt).ok());
  EXPECT_FALSE(DecodeBson("").ok());
}

TEST(MongoValue, LenientReadersTakeAnyNumberAndReadMissingAsZero) {
  Value doc = Value::Doc({{"i32", Value::Int32(7)},
                          {"i64", Value::Int64(8)},
                          {"dbl", Value::Double(9.9)},
                          {"neg", Value::Double(-2.7)},
                          {"str", Value::String("s")},
                          {"flag", Value::Bool(true)}});
  EXPECT_EQ(*ReadDouble(doc, "i32"), 7.0);
  EXPECT_EQ(*ReadDouble(doc, "i64"), 8.0);
  EXPECT_EQ(*ReadDouble(doc, "dbl"), 9.9);
  EXPECT_EQ(*ReadInt(doc, "dbl"), 9);
  EXPECT_EQ(*ReadInt(doc, "neg"), -2);
  EXPECT_EQ(*ReadInt(doc, "missing"), 0);
  EXPECT_EQ(*ReadDouble(doc, "missing"), 0.0);
  EXPECT_EQ(*ReadString(doc, "missing"), "");
  EXPECT_FALSE(*ReadBool(doc, "missing"));
  EXPECT_TRUE(*ReadBool(doc, "i32"));
  EXPECT_TRUE(ReadArray(doc, "missing")->items().empty());
  auto bad = ReadDouble(doc, "str");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot decode string into a number (field str)");
  EXPECT_FALSE(ReadString(doc, "i32").ok());
  EXPECT_FALSE(ReadDocument(doc, "flag").ok());
}

TEST(KeyPair, ChecksCertificateAndKeyFromOnePem) {
  const auto& c = TestCerts::Get();
  auto read = [](const std::string& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  };
  EXPECT_TRUE(CheckKeyPair(read(c.client_pem())).ok());
  EXPECT_EQ(CheckKeyPair(read(c.client_cert_only())).message(), "tls: failed to find any PEM data in key input");
  EXPECT_EQ(CheckKeyPair(read(c.client_key_only())).message(),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(CheckKeyPair("").message(), "tls: failed to find any PEM data in certificate input");
  std::string mismatched = read(c.client_cert_only()) + read(c.stranger_pem()).substr(read(c.stranger_pem()).find("-----BEGIN PRIVATE KEY"));
  EXPECT_EQ(CheckKeyPair(mismatched).message(), "tls: private key does not match public key");
}

TEST(MongoClient, AuthenticatesWithScramSha256WhenListedAndSha1Otherwise) {
  FakeDocDb db(J{{"users",
                 {{"both", MonitorUser("pw-both")},
                  {"old", MonitorUser("pw-old", {"SCRAM-SHA-1"})}}}});
  auto both = Client::Dial(To(db, "both", "pw-both"));
  ASSERT_TRUE(both.ok()) << both.error().message();
  auto old = Client::Dial(To(db, "old", "pw-old"));
  ASSERT_TRUE(old.ok()) << old.error().message();
  auto starts = db.CommandsNamed("saslStart");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["doc"]["mechanism"], "SCRAM-SHA-256");
  EXPECT_EQ(starts[1]["doc"]["mechanism"], "SCRAM-SHA-1");
  // The login holds for later commands on the same client.
  auto status = (*both)->Command("admin", Value::Doc({{"connectionStatus", Value::Int32(1)}}));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Find("authInfo")->Find("authenticatedUsers")->items()[0].Find("user")->string_value(), "both");
}

TEST(MongoClient, SpecialCharactersInLoginCannotChangeTheUri) {
  // Texts that would switch the mechanism, the auth database or TLS if they reached a URI string.
  const std::string user = "mon@itor/?authSource=x";
  const std::string pass = "p@ss:w/rd%?#&authMechanism=PLAIN&tls=false";
  for (auto mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    FakeDocDb db(J{{"users", {{user, MonitorUser(pass, {mech})}}}});
    auto c = Client::Dial(To(db, user, pass));
    ASSERT_TRUE(c.ok()) << mech << ": " << c.error().message();
    auto starts = db.CommandsNamed("saslStart");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["db"], "admin");
  }
  FakeDocDb db;
  ConnSettings s = To(db, "", "");
  s.host = "127.0.0.1:1/?tls=false&x=";
  auto c = Client::Dial(s);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("invalid host"));
}

TEST(MongoClient, LoginFailuresAreAuthenticationErrorsWithoutThePassword) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("right-pass")}}}});
  ::testing::internal::CaptureStderr();
  struct Case {
    std::string user, pass;
  } cases[] = {{"mon", "wrong-secret-1"}, {"nobody", "wrong-secret-2"}};
  for (const auto& tc : cases) {
    auto c = Client::Dial(To(db, tc.user, tc.pass));
    ASSERT_FALSE(c.ok()) << tc.user;
    EXPECT_EQ(c.error().code(), kCodeAuth) << c.error().message();
    EXPECT_THAT(c.error().message(), HasSubstr("Authentication failed"));
    EXPECT_THAT(c.error().message(), Not(HasSubstr(tc.pass)));
    EXPECT_THAT(c.error().message(), Not(HasSubstr("no reachable servers")));
  }
  // The driver printed nothing by itself.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MongoClient, ServerErrorsCarryTheCodeName) {
  FakeDocDb db(J{{"replies",
                 {{"replSetGetStatus",
                   {{"$error",
                     {{"code", 13},
                      {"codeName", "Unauthorized"},
                      {"errmsg", "not authorized on admin to execute command { replSetGetStatus: 1 }"}}}}}}}});
  auto c = Client::Dial(To(db, "", ""));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto r = (*c)->Command("admin", Value::Doc({{"replSetGetStatus", Value::Int32(1)}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "(Unauthorized) not authorized on admin to execute command { replSetGetStatus: 1 }");
  EXPECT_EQ(r.error().code(), "Unauthorized");
  auto unknown = (*c)->Command("admin", Value::Doc({{"frobnicate", Value::Int32(1)}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "(CommandNotFound) no such command: 'frobnicate'");
  db.Reply("serverStatus", {{"$error", {{"code", 9001}, {"errmsg", "odd"}, {"codeName", nullptr}}}});
  auto nameless = (*c)->Command("admin", Value::Doc({{"serverStatus", Value::Int32(1)}}));
  ASSERT_FALSE(nameless.ok());
  EXPECT_EQ(nameless.error().code(), "Location9001");
}

TEST(MongoClient, UnreachableServersEndInNoReachableServers) {
  int closed_port;
  {
    FakeDocDb gone;
    closed_port = gone.port();
  }
  ConnSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(closed_port);
  s.timeout = std::chrono::milliseconds(500);
  auto refused = Client::Dial(s);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), EndsWith(": no reachable servers"));
  EXPECT_EQ(refused.error().code(), kCodeNoServers);

  FakeDocDb silent(J{{"never_answer", true}});
  s.port = silent.port_text();
  auto hung = Client::Dial(s);
  ASSERT_FALSE(hung.ok());
  EXPECT_THAT(hung.error().message(), EndsWith("no reachable servers"));

  s.port = "";
  EXPECT_FALSE(Client::Dial(s).ok());
}

TEST(MongoClient, DriverFailuresCarryTheCodesTheCallersDecideOn) {
  // libmongoc's domains and codes: 1/11 client authenticate, 2 stream (3 name resolution,
  // 4 socket, 5 connect), 15/13053 server selection. Every text stays the driver's, but for the
  // ending the server selection gets.
  struct Case {
    uint32_t domain, code;
    std::string message;
    std::string_view want_code;
    std::string want_message;
  } cases[] = {
      {2, 5, "connection refused", kCodeConnectionRefused, "connection refused"},
      {2, 5, "Failed to connect to target host: db:27017", kCodeNetwork, "Failed to connect to target host: db:27017"},
      {2, 5, "unknown connection error", kCodeNetwork, "unknown connection error"},
      {2, 4, "connection closed", kCodeNetwork, "connection closed"},
      {2, 3, "Failed to resolve 'db'", kCodeDns, "Failed to resolve 'db'"},
      {15, 13053, "No suitable servers found: [connection refused calling hello on '127.0.0.1:1']", kCodeNoServers,
       "No suitable servers found: [connection refused calling hello on '127.0.0.1:1']: no reachable servers"},
      {1, 11, "Authentication failed.", kCodeAuth, "Authentication failed."},
  };
  for (const auto& c : cases) {
    Error e = DriverErrorForTesting(c.domain, c.code, c.message);
    EXPECT_EQ(e.code(), c.want_code) << c.message;
    EXPECT_EQ(e.message(), c.want_message);
  }
}

TEST(MongoClient, HostsThatCannotBeDialledFailAsUnreachable) {
  // Hosts that credentials really carry: none can be dialled, and a caller that gives up on an
  // unreachable server must give up on them the same way.
  for (const char* host : {"%", "'%'", "", "a b", "[]", "127.0.0.1:1/?tls=false"}) {
    ConnSettings s;
    s.host = host;
    s.port = "27017";
    auto c = Client::Dial(s);
    ASSERT_FALSE(c.ok()) << host;
    EXPECT_EQ(c.error().code(), kCodeNoServers) << host;
    EXPECT_EQ(c.error().message(), "invalid host " + text::Quote(host) + ": no reachable servers");
  }
}

TEST(MongoClient, BracketedIpv6HostIsDialledLikeTheBareOne) {
  // Nothing listens on port 1: both forms get as far as dialling and fail the same way.
  ConnSettings s;
  s.port = "1";
  s.timeout = std::chrono::milliseconds(500);
  s.host = "::1";
  auto bare = Client::Dial(s);
  s.host = "[::1]";
  auto bracketed = Client::Dial(s);
  ASSERT_FALSE(bare.ok());
  ASSERT_FALSE(bracketed.ok());
  EXPECT_THAT(bracketed.error().message(), Not(HasSubstr("invalid host")));
  EXPECT_EQ(bracketed.error().message(), bare.error().message());
  EXPECT_EQ(bracketed.error().code(), kCodeNoServers);
}

TEST(MongoClient, SocketTimeoutFailsTheCommandAndTheClientRecovers) {
  FakeDocDb db(J{{"replies", {{"serverStatus", {{"$sleep", 1.0}}}}}});
  ConnSettings s = To(db, "", "");
  s.timeout = std::chrono::milliseconds(300);
  auto c = Client::Dial(s);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto slow = (*c)->Command("admin", Value::Doc({{"serverStatus", Value::Int32(1)}}));
  ASSERT_FALSE(slow.ok());
  db.Reply("serverStatus", nullptr);
  ASSERT_TRUE((*c)->Refresh().ok());
  EXPECT_TRUE((*c)->Command("admin", Ping()).ok());
}

// A refresh after an error the server answered keeps the logged-in connection (a new login costs
// thousands of hash rounds); after a state change or a login problem it reconnects and logs in.
TEST(MongoClient, RefreshLogsInAgainOnlyWhenTheConnectionIsInDoubt) {
  struct Case {
    const char* name;
    J error;  // the scripted reply of "probe"
    size_t logins_after_refresh;
  };
  const Case cases[] = {
      {"unknown command", J{{"code", 59}, {"codeName", "CommandNotFound"}, {"errmsg", "no such command"}}, 1},
      {"server error", J{{"code", 8000}, {"codeName", "AtlasError"}, {"errmsg", "boom"}}, 1},
      {"stepped down", J{{"code", 10107}, {"codeName", "NotWritablePrimary"}, {"errmsg", "not primary"}}, 2},
      {"shutting down", J{{"code", 91}, {"codeName", "ShutdownInProgress"}, {"errmsg", "bye"}}, 2},
      {"unauthorized", J{{"code", 13}, {"codeName", "Unauthorized"}, {"errmsg", "not authorized"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}, {"replies", {{"probe", {{"$error", c.error}}}}}});
    auto client = Client::Dial(To(db, "mon", "pw"));
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_FALSE((*client)->Command("admin", Value::Doc({{"probe", Value::Int32(1)}})).ok());
    ASSERT_TRUE((*client)->Refresh().ok());
    ASSERT_TRUE((*client)->Command("admin", Ping()).ok());
    EXPECT_EQ(db.CommandsNamed("saslStart").size(), c.logins_after_refresh);
  }
  // A successful last command (the caller refreshes after its own decoding failed) keeps it too.
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  auto client = Client::Dial(To(db, "mon", "pw"));
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE((*client)->Refresh().ok());
  ASSERT_TRUE((*client)->Command("admin", Ping()).ok());
  EXPECT_EQ(db.CommandsNamed("saslStart").size(), 1u);
}

TEST(MongoClient, TlsVerifiesTheServerAndOffersTheClientCertificate) {
  const auto& certs = TestCerts::Get();
  FakeDocDb tls(J{{"users", {{"mon", MonitorUser("pw")}}}}, {certs.server_cert(), certs.server_key(), ""});
  ConnSettings s = To(tls, "mon", "pw");
  s.tls = true;
  {
    ScopedCertFile roots(certs.ca());
    auto ok = Client::Dial(s);
    EXPECT_TRUE(ok.ok()) << ok.error().message();
    ConnSettings by_name = s;
    by_name.host = "localhost";
    auto named = Client::Dial(by_name);
    EXPECT_TRUE(named.ok()) << named.error().message();
  }
  {
    ScopedCertFile roots(certs.other_ca());
    auto bad = Client::Dial(s);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), EndsWith("no reachable servers"));
  }
  // A plain client against a TLS server fails instead of sending the login in the clear.
  ConnSettings plain = s;
  plain.tls = false;
  plain.timeout = std::chrono::milliseconds(500);
  EXPECT_FALSE(Client::Dial(plain).ok());

  FakeDocDb mtls(J{{"users", {{"mon", MonitorUser("pw")}}}}, {certs.server_cert(), certs.server_key(), certs.ca()});
  ScopedCertFile roots(certs.ca());
  ConnSettings m = To(mtls, "mon", "pw");
  m.tls = true;
  auto without = Client::Dial(m);
  EXPECT_FALSE(without.ok());
  m.tls_key_file = certs.stranger_pem();
  EXPECT_FALSE(Client::Dial(m).ok());
  m.tls_key_file = certs.client_pem();
  auto with = Client::Dial(m);
  EXPECT_TRUE(with.ok()) << with.error().message();
}

TEST(MongoPool, ServesCommandsFromSeveralThreads) {
  FakeDocDb db(J{{"users", {{"mon", MonitorUser("pw")}}}});
  auto pool = Pool::Create(To(db, "mon", "pw"));
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if ((*pool)->Command("admin", Ping()).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  auto wrong = Pool::Create(To(db, "mon", "nope"));
  ASSERT_TRUE(wrong.ok());
  auto r = (*wrong)->Command("admin", Ping());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), Not(HasSubstr("nope")));
}

}  // namespace
}  // namespace bp::mongo
