#include "platform/aws/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace bp::aws {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SysTime ParseTimestamp(const std::string& iso) {
  std::tm tm{};
  strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return SysClock::from_time_t(timegm(&tm));
}

struct SuiteRequest {
  std::string method, path, query;
  http::Headers headers;
  std::string body;
};

// request.txt: "METHOD target HTTP/1.1", then "Name:value" lines (a line starting with a blank
// continues the one above), then an optional blank line and the body.
SuiteRequest ParseRequest(const std::string& text) {
  SuiteRequest r;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  while (std::getline(in, line)) {
    if (line.empty()) {
      std::stringstream rest;
      rest << in.rdbuf();
      r.body = rest.str();
      break;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
      r.headers.back().second += " " + line;  // obsolete line folding reads as one blank
      continue;
    }
    size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

// The header names (lower case) and values of a signed request file.
std::set<std::pair<std::string, std::string>> HeaderSet(const http::Headers& hs) {
  std::set<std::pair<std::string, std::string>> out;
  for (auto [k, v] : hs) {
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    out.emplace(k, v);
  }
  return out;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(BP_TESTDATA_DIR) / "sigv4"))
    if (e.is_directory()) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class SigV4SuiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SigV4SuiteTest, MatchesEveryIntermediateStep) {
  const fs::path dir = fs::path(BP_TESTDATA_DIR) / "sigv4" / GetParam();
  auto ctx = nlohmann::json::parse(ReadAll(dir / "context.json"));
  SuiteRequest req = ParseRequest(ReadAll(dir / "request.txt"));

  SigningKeys keys;
  keys.access_key_id = ctx["credentials"]["access_key_id"];
  keys.secret_access_key = ctx["credentials"]["secret_access_key"];
  keys.session_token = ctx["credentials"].value("token", "");
  SigningOptions opts;
  opts.region = ctx["region"];
  opts.service = ctx["service"];
  opts.time = ParseTimestamp(ctx["timestamp"]);
  opts.normalize_path = ctx.value("normalize", true);
  opts.sign_body_header = ctx.value("sign_body", false);
  opts.omit_session_token = ctx.value("omit_session_token", false);

  Signed s = SignRequest(req.method, req.path, req.query, req.headers, req.body, keys, opts);
  EXPECT_EQ(s.canonical_request, ReadAll(dir / "header-canonical-request.txt"));
  EXPECT_EQ(s.string_to_sign, ReadAll(dir / "header-string-to-sign.txt"));
  EXPECT_EQ(s.signature, ReadAll(dir / "header-signature.txt"));

  SuiteRequest expected = ParseRequest(ReadAll(dir / "header-signed-request.txt"));
  http::Headers got = req.headers;
  for (const auto& h : s.added) got.push_back(h);
  // Header folding in the input is compared in its canonical form on both sides.
  auto canon = [](http::Headers hs) {
    for (auto& [k, v] : hs) {
      std::string t;
      for (char c : v)
        if (!(c == ' ' && (t.empty() || t.back() == ' '))) t.push_back(c);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      v = t;
    }
    return HeaderSet(hs);
  };
  EXPECT_EQ(canon(got), canon(expected.headers));
}

INSTANTIATE_TEST_SUITE_P(PublishedCases, SigV4SuiteTest, ::testing::ValuesIn(CaseNames()),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(SigV4SuiteTest, SuiteIsComplete) { EXPECT_EQ(CaseNames().size(), 38u); }

TEST(SigV4Test, DocumentationExampleAndOwnRequests) {
  // The documented IAM example, signed through the URL form our own calls use.
  http::Request req;
  req.url = "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  SigningKeys keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  SignHttpRequest(req, keys, "us-east-1", "iam", ParseTimestamp("2015-08-30T12:36:00Z"));
  std::string auth;
  for (const auto& [k, v] : req.headers)
    if (k == "Authorization") auth = v;
  EXPECT_NE(auth.find("Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"),
            std::string::npos)
      << auth;
  EXPECT_EQ(req.headers.front(), (std::pair<std::string, std::string>("Host", "iam.amazonaws.com")));
}

TEST(SigV4Test, UrlSplittingKeepsNonDefaultPortsInHost) {
  struct Case {
    const char* url;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"http://127.0.0.1:8123/", "127.0.0.1:8123", "/", ""},
      {"https://ssm.eu-west-1.amazonaws.com:443", "ssm.eu-west-1.amazonaws.com", "/", ""},
      {"http://Example.com:80/a/b?x=1#frag", "example.com", "/a/b", "x=1"},
      {"https://[::1]:8443/p", "[::1]:8443", "/p", ""},
  };
  for (const auto& c : cases) {
    UrlParts p;
    ASSERT_TRUE(SplitUrl(c.url, p)) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.path, c.path) << c.url;
    EXPECT_EQ(p.query, c.query) << c.url;
  }
  UrlParts p;
  EXPECT_FALSE(SplitUrl("ftp://x/", p));
  EXPECT_FALSE(SplitUrl("http://user:pw@x/", p));
  EXPECT_FALSE(SplitUrl("no-scheme", p));
}

TEST(SigV4Test, FormEncodingIsRfc3986) {
  EXPECT_EQ(UriEncode("a b+c/d~e*", false), "a%20b%2Bc%2Fd~e%2A");
  EXPECT_EQ(UriEncode("/x y/", true), "/x%20y/");
  EXPECT_EQ(UriEncode("\xe1\x88\xb4", false), "%E1%88%B4");
}

}  // namespace
}  // namespace bp::aws
