#include "platform/dns/resolver.h"

#include "core/text/ascii.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace bp::dns {
namespace {

Error LookupError(std::string_view code, const std::string& host, std::string_view reason) {
  return Error::Coded(std::string(code), "lookup " + host + ": " + std::string(reason));
}

class GetAddrInfoResolver : public Resolver {
 public:
  Result<std::string> CanonicalName(const std::string& host) const override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      switch (rc) {
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
          return LookupError(kNoSuchHost, host, kNoSuchHost);
        case EAI_AGAIN:
          return LookupError(kTemporary, host, gai_strerror(rc));
        default:
          return LookupError(gai_strerror(rc), host, gai_strerror(rc));
      }
    }
    // The name is copied before freeaddrinfo releases the list it points into.
    std::string name = res->ai_canonname != nullptr ? res->ai_canonname : host;
    freeaddrinfo(res);
    return name;
  }
};

}  // namespace

const Resolver& SystemResolver() {
  static const GetAddrInfoResolver r;
  return r;
}

HostsFileResolver::HostsFileResolver(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, canonical;
    if (fields >> name >> canonical) aliases_[text::LowerAscii(name)] = canonical;
  }
}

Result<std::string> HostsFileResolver::CanonicalName(const std::string& host) const {
  std::string name = host;
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    auto it = aliases_.find(text::LowerAscii(name));
    if (it == aliases_.end()) {
      if (hop == 0) return LookupError(kNoSuchHost, host, kNoSuchHost);
      return name;  // the end of the chain has no entry of its own: it is the canonical name
    }
    if (text::LowerAscii(it->second) == text::LowerAscii(name)) return it->second;
    name = it->second;
  }
  return LookupError(kTooManyAliases, host, kTooManyAliases);
}

}  // namespace bp::dns
