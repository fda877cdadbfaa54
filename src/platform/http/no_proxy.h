#pragma once
// The NO_PROXY (or no_proxy) list of the standard proxy variables, as a platform's default HTTP
// client reads it: comma-separated entries, trimmed and compared without regard to case:
//   "*" (the whole list)          every destination;
//   "10.0.0.0/8", "fd00::/8"      the addresses in that range;
//   "10.1.2.3", "[2001:db8::1]"   that address, with an optional port ("10.1.2.3:443",
//                                 "[2001:db8::1]:443");
//   "name", "*.name"              the name and its subdomains; ".name" only its subdomains; each
//                                 with an optional port ("name:8443").
// Entries that read as none of these (an empty one, a port without a host, a range with a bad
// length) are left out. Name entries are compared with IP literals too, as text.
// Loopback or other always-direct destinations are the caller's own rule, not the list's.
// Immutable once made; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip_port.h"

namespace bp::http {

class NoProxy {
 public:
  NoProxy() = default;
  explicit NoProxy(std::string_view list);

  // True when the list sends `host` (a name or an IP literal without brackets) at `port` direct.
  bool Matches(std::string_view host, std::string_view port) const;

 private:
  struct Range {
    net::IP base;
    int bits;
  };
  struct Address {
    net::IP ip;
    std::string port;  // empty: any port
  };
  struct Domain {
    std::string suffix;  // begins with "."
    std::string port;    // empty: any port
    bool match_host;     // the name itself too, not only its subdomains
  };

  bool all_ = false;
  std::vector<Range> ranges_;
  std::vector<Address> addresses_;
  std::vector<Domain> domains_;
};

}  // namespace bp::http
