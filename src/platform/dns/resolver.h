#pragma once
// Canonical names of hosts: the system resolver (one getaddrinfo AI_CANONNAME look-up, which
// follows the whole alias chain and loops are the resolver's problem), and a resolver over a
// hosts-style file for tests, so no test reaches the network. Both are safe from any thread.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace bp::dns {

// Codes of look-up errors; the message is "lookup <host>: <reason>".
inline constexpr std::string_view kNoSuchHost = "no such host";  // the name has no answer
inline constexpr std::string_view kTemporary = "temporary";      // try again later
inline constexpr std::string_view kTooManyAliases = "too many aliases";

// How many aliases a resolver that follows names one by one follows before it gives up.
inline constexpr int kMaxHops = 10;

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The canonical name at the end of the host's alias chain; the host itself (as the resolver
  // spells it) when it is no alias.
  virtual Result<std::string> CanonicalName(const std::string& host) const = 0;
};

// getaddrinfo(host, NULL, AI_CANONNAME).
const Resolver& SystemResolver();

// Lines "name canonical-name" ('#' starts a comment, further fields ignored); names compare
// ASCII case-insensitively. A listed name is followed through the file up to kMaxHops aliases
// (more: kTooManyAliases); the chain ends at a name listed as itself or at a name without a
// line of its own. A host without a line is kNoSuchHost.
class HostsFileResolver : public Resolver {
 public:
  // The file is read once, here; a missing file is an empty table.
  explicit HostsFileResolver(const std::string& path);
  Result<std::string> CanonicalName(const std::string& host) const override;

 private:
  std::map<std::string, std::string> aliases_;  // lower-cased name -> name as written
};

}  // namespace bp::dns
