/*
 * Turns the host name in the credentials into an instance identity. hostInDomain strips the
 * DocumentDB domain off the name, following aliases when the name lies elsewhere, and
 * GetDocDBHostInfo splits what is left into instance, cluster marker and region. Only the name is
 * used, so AccountID and InstanceType stay empty here.
 */
#include "agent/cloud/host_info.h"

#include <vector>

#include "core/text/gotext.h"
#include "core/text/ascii.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::cloud {
namespace {

std::string StripDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool EndsWithAsciiCi(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::LowerAscii(s.substr(s.size() - suffix.size())) == text::LowerAscii(suffix);
}

std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

std::string AWSHostInfo::Text() const {
  return "{" + AccountID + " " + Region + " " + Instance + " " + InstanceType + " " + CwNamespace + " " +
         (Cluster ? "true" : "false") + "}";
}

std::string hostInDomain(std::string_view domain, const std::string& host, const dns::Resolver& resolver) {
  // The leading dot makes the match fall on a label boundary.
  const std::string suffix = "." + std::string(domain);
  std::string name = StripDot(host);
  // The name is tested before the hop limit, so the result of the last permitted look-up still
  // counts and at most dns::kMaxHops look-ups are made.
  for (int hop = 0;; ++hop) {
    if (EndsWithAsciiCi(name, suffix)) return name.substr(0, name.size() - suffix.size());
    if (hop == dns::kMaxHops) return "";
    Result<std::string> canonical = resolver.CanonicalName(name);
    if (!canonical.ok()) {
      const std::string& code = canonical.error().code();
      if (code != dns::kNoSuchHost && code != "invalid domain name")
        log::Warnln("error resolving CNAME:", text::ForLog(canonical.error()));
      return "";
    }
    std::string next = StripDot(*canonical);
    // A name that is its own canonical name ends the chain; without this the loop would repeat the
    // same look-up until the hop limit.
    if (text::LowerAscii(next) == text::LowerAscii(name)) return "";
    name = std::move(next);
  }
}

Result<AWSHostInfo> GetDocDBHostInfo(const connection::Credentials& creds, const dns::Resolver& resolver) {
  const std::string& host = connection::Cred(creds, "host");
  std::string front = hostInDomain(kDocDBDomain, host, resolver);
  if (front.empty()) return Error::New("host " + text::Quote(host) + " in unrecognized domain");
  std::vector<std::string> parts = SplitDots(front);
  if (parts.size() != 3) {
    return Error::New("unexpected DocDB host name " + text::Quote(host) + " with prefix " + text::Quote(front) + " (" +
                      std::to_string(parts.size()) + " parts)");
  }
  AWSHostInfo info;
  // For example "db1.cluster-abc.us-east-1" gives Instance "db1", Cluster true and Region
  // "us-east-1"; with "abc" in the middle Cluster is false. "cluster-ro-abc" passes the same
  // prefix test.
  info.Instance = parts[0];
  info.Cluster = parts[1].rfind("cluster-", 0) == 0;
  info.Region = parts[2];
  info.CwNamespace = std::string(kDocDBNamespace);
  return info;
}

}  // namespace bp::cloud
