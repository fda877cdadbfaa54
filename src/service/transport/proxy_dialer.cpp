#include "service/transport/proxy_dialer.h"

#include <cstdlib>

#include "core/text/ascii.h"
#include "service/transport/url_text.h"

namespace bp::transport {
namespace {

class DirectDialer : public Dialer {
 public:
  Result<http::ProxyRoute> Dial(const std::string&, const std::string&) const override {
    return http::ProxyRoute::Direct();
  }
};

bool ParseDecimal(const std::string& s, long& out) {
  // Nine characters keep the value below one billion, so it cannot overflow even a 32-bit long. A
  // sign is accepted ("-5" gives -5), so callers have to check the range themselves.
  if (s.empty() || s.size() > 9) return false;
  long v = 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

bool NetworkContains(const net::IP& base, int prefix_len, const net::IP& ip) {
  // IPv4 and IPv6 addresses differ in size and never match each other, not even with a prefix of
  // 0, which otherwise matches everything.
  if (base.size() != ip.size()) return false;
  int bits = prefix_len;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    // For a /12 the first byte is compared under 0xff and the second, with 4 bits left, under
    // 0xf0, so a second byte of 31 matches a base of 16 but 32 does not.
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((base[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const Dialer> Direct() {
  // One instance for the whole process, as callers recognise the direct dialer by comparing
  // pointers.
  static const auto direct = std::make_shared<const DirectDialer>();
  return direct;
}

std::string ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads the same as an empty one, since std::string must not be built from
  // null.
  return v ? v : "";
}

Socks5::Socks5(std::string addr, std::string user, std::string password, std::shared_ptr<const Dialer> forward)
    : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)), forward_(std::move(forward)) {}

Result<http::ProxyRoute> Socks5::Dial(const std::string& network, const std::string& address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("proxy: no support for SOCKS5 proxy connections of type " + network);
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const auto& [host, port_text] = *hp;
  long port = 0;
  if (!ParseDecimal(port_text, port)) return Error::New("proxy: failed to parse port number: " + port_text);
  if (port < 1 || port > 65535) return Error::New("proxy: port number out of range: " + port_text);
  // SOCKS5 sends the length of a host name in a single byte, hence 255; IP addresses are sent in
  // binary form and are exempt.
  if (!net::GetIP(host) && host.size() > 255) return Error::New("proxy: destination hostname too long: " + host);
  http::ProxyRoute r;
  r.kind = http::ProxyRoute::Kind::kSocks5;
  r.address = addr_;
  r.user = user_;
  r.password = password_;
  return r;
}

PerHost::PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

const Dialer& PerHost::DialerForHost(const std::string& host) const {
  // IP destinations are matched against networks and single addresses only, names against zones
  // and hosts only.
  if (auto ip = net::GetIP(host); ip && host.front() != '[') {
    for (const auto& n : bypass_networks_) {
      if (NetworkContains(n.base, n.prefix_len, *ip)) return *bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const auto& zone : bypass_zones_) {
    // The zone ".example.com" covers "a.example.com" and, without its dot, "example.com", but not
    // "myexample.com". AddZone guarantees the leading dot that substr(1) removes.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (h == host) return *bypass_;
  }
  return *def_;
}

Result<http::ProxyRoute> PerHost::Dial(const std::string& network, const std::string& address) const {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return DialerForHost(hp->first).Dial(network, address);
}

void PerHost::AddFromString(const std::string& list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string piece = std::string(text::TrimSpace(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    if (size_t slash = piece.find('/'); slash != std::string::npos) {
      auto ip = net::GetIP(piece.substr(0, slash));
      long bits = -1;
      if (!ip || piece[0] == '[' || !ParseDecimal(piece.substr(slash + 1), bits) || piece[slash + 1] == '+' ||
          piece[slash + 1] == '-') {
        continue;
      }
      // An IPv4 network written in IPv6 form would need 96 more bits; keep the rule simple.
      bool v4 = piece.substr(0, slash).find(':') == std::string::npos;
      if (!v4 && ip->size() == 4) continue;
      if (bits < 0 || bits > static_cast<long>(ip->size() * 8)) continue;
      AddNetwork(*ip, static_cast<int>(bits));
      continue;
    }
    if (auto ip = net::GetIP(piece); ip && piece[0] != '[') {
      AddIP(*ip);
      continue;
    }
    if (piece.starts_with("*.")) {
      AddZone(piece.substr(1));
      continue;
    }
    AddHost(piece);
  }
}

void PerHost::AddIP(net::IP ip) { bypass_ips_.push_back(std::move(ip)); }
void PerHost::AddNetwork(net::IP base, int prefix_len) { bypass_networks_.push_back({std::move(base), prefix_len}); }

void PerHost::AddZone(std::string zone) {
  if (zone.ends_with(".")) zone.pop_back();
  if (!zone.starts_with(".")) zone = "." + zone;
  bypass_zones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  // A trailing dot marks a fully qualified name; without it the entry matches hosts written the
  // usual way. Subdomains are not covered, unlike with a zone.
  if (host.ends_with(".")) host.pop_back();
  bypass_hosts_.push_back(std::move(host));
}

Result<std::shared_ptr<const Dialer>> FromURL(const std::string& raw, std::shared_ptr<const Dialer> forward) {
  auto parsed = ParseUrl(raw);
  if (!parsed.ok() || parsed->host.empty() || parsed->scheme.empty()) return Error::New("proxy: invalid URL");
  const Url& u = *parsed;
  std::string addr = u.host;
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) {
    // Tells a missing port from a malformed host: if the text still does not split with a port
    // appended, the port was not the problem.
    if (!SplitHostPort(addr + ":1080").ok()) return Error::New("proxy: invalid Host " + u.host);
    addr += ":1080";
  } else {
    long port = 0;
    if (!ParseDecimal(hp->second, port) || port < 1 || port > 65535) {
      return Error::New("proxy: invalid port in " + u.host);
    }
  }
  if (u.scheme == "socks5" || u.scheme == "socks") {
    return std::shared_ptr<const Dialer>(std::make_shared<Socks5>(addr, u.user, u.password, std::move(forward)));
  }
  return Error::New("proxy: unknown scheme: " + u.scheme);
}

std::shared_ptr<const Dialer> FromEnvironment(const Getenv& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    // An unusable value is passed over for the next name. An http URL in ALL_PROXY, for instance,
    // is refused by FromURL as an unknown scheme and does not stop the search.
    if (value.empty()) continue;
    // A bare "host:port" is taken as a SOCKS proxy.
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    if (!ParseUrl(value).ok()) continue;
    auto socks = FromURL(value, Direct());
    if (!socks.ok()) continue;
    std::string bypass = getenv("NO_PROXY");
    if (bypass.empty()) bypass = getenv("no_proxy");
    if (bypass.empty()) return *socks;
    auto per_host = std::make_shared<PerHost>(*socks, Direct());
    per_host->AddFromString(bypass);
    return per_host;
  }
  return Direct();
}

}  // namespace bp::transport
