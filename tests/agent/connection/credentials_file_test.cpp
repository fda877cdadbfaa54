/*
 * Loads small JSON texts through newCredsContainer and looks credentials up by host and port,
 * pinning which texts are accepted, which entry answers a lookup and how each error is worded. The
 * fixture writes the text to a file in its temporary directory, and Load folds the two ways a
 * container can come back into one struct, so a test reads as text in, container and error out.
 * The last two tests need no file: they check the splitting and scoring of host:port keys and the
 * summary of a credential map.
 */
#include "agent/connection/credentials_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "peers/temp_dir.h"

namespace bp::connection {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The load's error beside the container a caller gets either way: the result's, or the one left
// beside the error.
struct Loaded {
  std::unique_ptr<CredsContainer> c;
  Error err;
};

Loaded Load(const std::string& path) {
  Loaded out;
  // The second argument receives the container when the load fails; when it succeeds, the result's
  // own container is moved over it.
  auto r = newCredsContainer(path, &out.c);
  if (r.ok()) {
    out.c = std::move(*r);
  } else {
    out.err = r.error();
  }
  return out;
}

class CredsFile : public ::testing::Test {
 protected:
  // Each call truncates and rewrites the same creds.json, so a text must be loaded before the next
  // one is written. The temporary stream dies at the end of its statement, which flushes and
  // closes the file before the path is returned.
  std::string Write(const std::string& text) {
    std::string p = dir_.File("creds.json");
    std::ofstream(p) << text;
    return p;
  }
  testing::TempDir dir_;
};

TEST_F(CredsFile, FlatFormIsTheCatchAll) {
  // The text names db:27017, yet the entry also answers other:1, because a flat object is stored
  // as one entry for any host and port. White space around the object is accepted.
  auto [c, err] = Load(Write("  {\"host\": \"db\", \"port\": \"27017\", \"user\": \"u\", \"pass\": \"p\"}\n"));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(c->Len(), 1u);
  EXPECT_EQ(Cred(c->GetCredsForHostPort("", ""), "user"), "u");
  EXPECT_EQ(Cred(c->GetCredsForHostPort("other", "1"), "pass"), "p");
  // The caller gets a copy it may change.
  auto copy = c->GetCredsForHostPort("", "");
  copy["user"] = "changed";
  EXPECT_EQ(Cred(c->GetCredsForHostPort("", ""), "user"), "u");
}

TEST_F(CredsFile, EmptyFormsGiveNoEntryAndNoError) {
  for (const char* text : {"{}", "", "   \n"}) {
    auto [c, err] = Load(Write(text));
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(c->Len(), 0u) << text;
  }
  // An empty path means no credentials, unlike the path of a missing file, which is an error in
  // ErrorsOfTheFile.
  auto [c, err] = Load("");
  EXPECT_FALSE(err);
  EXPECT_EQ(c->Len(), 0u);
}

TEST_F(CredsFile, KeyedFormMatchesByScore) {
  auto [c, err] = Load(
      Write(R"({"*:27017": {"user": "any-host"}, "db1:*": {"user": "db1-any-port"}, " db2 : 1 ": {"user": "exact"}})"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Len(), 3u);
  // db1:27017 fits "*:27017" and "db1:*" with one wildcard each, so the scores tie and either
  // entry may win.
  std::string either = Cred(c->GetCredsForHostPort("db1", "27017"), "user");
  EXPECT_TRUE(either == "any-host" || either == "db1-any-port") << either;
  EXPECT_EQ(Cred(c->GetCredsForHostPort("db2", "27017"), "user"), "any-host");
  EXPECT_EQ(Cred(c->GetCredsForHostPort("db2", "1"), "user"), "exact");
  // No key fits db3:1: "*:27017" asks for another port and the other two for another host.
  EXPECT_TRUE(c->GetCredsForHostPort("db3", "1").empty());
  EXPECT_TRUE(c->GetCredsForHostPort("", "").empty());  // no catch-all entry
}

TEST_F(CredsFile, ErrorsOfTheFile) {
  // A number directly under a key is reported against map[string]string, but a number inside an
  // entry, as under a:1, against string. An empty host or port gets the "expected ':'" wording,
  // while a port of blanks is reported as extra spaces.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1]", "invalid json (does not start with '{')"},
      {R"({"host": 1})", "json: cannot unmarshal number into Go value of type map[string]string"},
      {R"({":1": {"user": "u"}})", "invalid host:port \":1\" (expected ':')"},
      {R"({"db:": {"user": "u"}})", "invalid host:port \"db:\" (expected ':')"},
      {R"({"db:  ": {"user": "u"}})", "invalid host:port \"db:  \" (extra spaces)"},
      {R"({"a:1,b:2": {"user": "u"}})", "invalid host:port \"a:1,b:2\" (unexpected ',')"},
      {R"({"a:1": {"user": 5}})", "json: cannot unmarshal number into Go value of type string"},
  };
  for (const auto& tc : cases) {
    auto [c, err] = Load(Write(tc.text));
    ASSERT_TRUE(err) << tc.text;
    EXPECT_EQ(err.message(), tc.error) << tc.text;
  }
  auto [c, err] = Load(Write("{not json"));
  EXPECT_THAT(err.message(), HasSubstr("invalid json"));
  // The decoding error never quotes the text: a bad escape inside a password stays unseen.
  auto [bad, bad_err] = Load(Write(R"({"pass": "pw-sec\qret"})"));
  EXPECT_THAT(bad_err.message(), HasSubstr("invalid json: parse error at line 1"));
  EXPECT_THAT(bad_err.message(), Not(HasSubstr("pw-sec")));
  // A NUL does not end the file early: what follows it would otherwise be dropped unseen.
  auto [nul, nul_err] = Load(Write(std::string("{\"user\": \"u\"}\0{\"a:1\": {}}", 25)));
  EXPECT_EQ(nul_err.message(), "invalid json: parse error at byte 14: syntax error - invalid character '\\x00'");
  EXPECT_EQ(nul->Len(), 0u);
  auto [m, missing] = Load(dir_.File("missing.json"));
  EXPECT_THAT(missing.message(), HasSubstr("no such file or directory"));
  EXPECT_EQ(m->Len(), 0u);
}

TEST_F(CredsFile, AnInvalidKeyLeavesTheEntriesReadBeforeIt) {
  // The keys are read in ascending order, so "a:1" is stored before "b" stops the load.
  const std::string path = Write(R"({"a:1": {"user": "u"}, "b": {"user": "v"}})");
  std::unique_ptr<CredsContainer> left;
  auto r = newCredsContainer(path, &left);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid host:port \"b\" (expected ':')");
  // Dereferencing a failed result throws, so callers must test ok() first and fetch the partial
  // container through the out-parameter.
  EXPECT_THROW((void)*r, BadResultAccess);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->Len(), 1u);
  EXPECT_EQ(Cred(left->GetCredsForHostPort("a", "1"), "user"), "u");
  // A load that succeeds leaves nothing beside its result.
  std::unique_ptr<CredsContainer> untouched;
  auto ok = newCredsContainer(Write(R"({"a:1": {"user": "u"}})"), &untouched);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ((*ok)->Len(), 1u);
  EXPECT_EQ(untouched, nullptr);
}

TEST(HostPortKeys, SplitAtTheLastColon) {
  EXPECT_EQ(GetHostPortFromBinding("*:*")->host, "*");
  // An IPv6 host has colons of its own; splitting at the first one would cut the address apart.
  // The brackets stay part of the host.
  EXPECT_EQ(GetHostPortFromBinding("[::1]:27017")->host, "[::1]");
  EXPECT_EQ(GetHostPortFromBinding(" h :\t5")->port, "5");
  // The score counts the wildcards used and -1 means no match, so among matches the lowest is the
  // closest: h:* scores 1 for h:1, where h:1 itself scores 0.
  EXPECT_EQ(HostPort({"*", "*"}).Match({"", ""}), 2);
  EXPECT_EQ(HostPort({"h", "*"}).Match({"h", "1"}), 1);
  EXPECT_EQ(HostPort({"h", "1"}).Match({"h", "1"}), 0);
  EXPECT_EQ(HostPort({"h", "1"}).Match({"h", "2"}), -1);
}

TEST(KeySummary, ShowsKeysNeverValues) {
  Credentials c = {{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}, {"sslKey", ""}};
  // Keys come out sorted, and an asterisk marks a key whose value is empty, here sslKey.
  EXPECT_EQ(KeySummary(c), "(db,host,pass,port,sslKey*,user)");
  EXPECT_EQ(KeySummary({}), "()");
}

}  // namespace
}  // namespace bp::connection
