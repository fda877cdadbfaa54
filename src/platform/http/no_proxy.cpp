/*
 * Parses the bypass list once, in the constructor, so that lookups only read the result. Unless
 * the whole list is "*", an entry becomes a range, an address or a domain suffix, or is dropped
 * without an error. Lookups try ranges and addresses only for a host that parses as an IP, then
 * suffixes.
 */
#include "platform/http/no_proxy.h"

#include <cctype>

#include "core/text/ascii.h"
#include "platform/net/ip_port.h"

namespace bp::http {
namespace {

// Masks both sides, so a base with host bits set still works. With bits 12, the first byte is
// compared whole and the second under 0xf0; 0 bits match any address of the same size.
bool InRange(const net::IP& base, int bits, const net::IP& ip) {
  if (base.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((base[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

}  // namespace

NoProxy::NoProxy(std::string_view list) {
  if (text::TrimSpace(list) == "*") {
    all_ = true;
    return;
  }
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    const std::string p = text::LowerAscii(text::TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                         : comma - start)));
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    if (p.empty()) continue;
    if (size_t slash = p.find('/'); slash != std::string::npos) {
      auto ip = net::GetIP(p.substr(0, slash));
      const std::string b = p.substr(slash + 1);
      // Allowing only one to three digits keeps std::stoi from throwing.
      if (ip && !b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == std::string::npos) {
        int bits = std::stoi(b);
        if (bits <= static_cast<int>(ip->size() * 8)) ranges_.push_back({*ip, bits});
      }
      continue;
    }
    std::string host, port;
    if (!net::SplitHostPort(p, host, port)) {
      host = p;
      port.clear();
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) continue;
    if (auto ip = net::GetIP(host)) {
      addresses_.push_back({*ip, port});
      continue;
    }
    if (host.starts_with("*.")) host = host.substr(1);
    // "a.com" is stored as ".a.com" with match_host true; "*.a.com" gives the same suffix with it
    // false, so a.com itself does not match.
    const bool match_host = host.front() != '.';
    if (match_host) host = "." + host;
    domains_.push_back({host, port, match_host});
  }
}

bool NoProxy::Matches(std::string_view host_text, std::string_view port) const {
  if (all_) return true;
  const std::string host = text::LowerAscii(host_text);
  if (std::optional<net::IP> ip = net::GetIP(host)) {
    for (const auto& r : ranges_)
      if (InRange(r.base, r.bits, *ip)) return true;
    for (const auto& a : addresses_)
      if (a.ip == *ip && (a.port.empty() || a.port == port)) return true;
  }
  for (const auto& d : domains_) {
    // The suffix's leading dot keeps "a.com" from matching "ba.com".
    if (host.ends_with(d.suffix) || (d.match_host && host == std::string_view(d.suffix).substr(1))) {
      if (d.port.empty() || d.port == port) return true;
    }
  }
  return false;
}

}  // namespace bp::http
