#pragma once
// The AWS identity of the DocumentDB instance, read from the name of the endpoint the agent
// connects to (following aliases until the name lies inside the DocumentDB endpoint domain).
// Pure functions apart from the resolver's look-ups; thread-safe.
#include <compare>
#include <string>

#include "agent/connection/credentials.h"
#include "core/error.h"
#include "platform/dns/resolver.h"

namespace bp::cloud {

// The DNS domain under which AWS names DocumentDB cluster and instance endpoints.
inline constexpr std::string_view kDocDBDomain = "docdb.amazonaws.com";
inline constexpr std::string_view kDocDBNamespace = "AWS/DocDB";

// Also the key of the metric-list cache: every field takes part in the comparison.
struct AWSHostInfo {
  std::string AccountID;
  std::string Region;
  std::string Instance;  // the instance identifier, or the cluster's for a cluster endpoint
  std::string InstanceType;
  std::string CwNamespace;
  bool Cluster = false;  // a cluster (or reader) endpoint

  auto operator<=>(const AWSHostInfo&) const = default;
  // "{AccountID Region Instance InstanceType CwNamespace Cluster}", values space-separated.
  std::string Text() const;
};

// What stands in front of "." + domain in host or, when host is outside the domain, in the
// canonical name the resolver gives for it; empty when neither lies inside the domain. One
// trailing '.' is ignored; the suffix is compared ASCII case-insensitively. At most
// dns::kMaxHops names are followed. A failed look-up answers empty and is logged as a warning,
// except "no such host" and an invalid name.
std::string hostInDomain(std::string_view domain, const std::string& host, const dns::Resolver& resolver);

// The identity from the credentials' "host".
Result<AWSHostInfo> GetDocDBHostInfo(const connection::Credentials& creds,
                                     const dns::Resolver& resolver = dns::SystemResolver());

}  // namespace bp::cloud
