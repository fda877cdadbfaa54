#include "platform/aws/proxy_env.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/redact.h"
#include "platform/net/ip_port.h"

namespace bp::aws {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "host:port" / "[v6]:port" split; the host keeps no brackets. False without a port.
bool SplitPort(const std::string& hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(1, close - 1);
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    port = hp.substr(close + 2);
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

Result<http::ProxyRoute> ParseProxy(const std::string& raw) {
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  const std::string shown = RedactURLPasswords(text);
  size_t sep = text.find("://");
  std::string scheme = Lower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  http::ProxyRoute r;
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    r.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string::npos) r.password = PercentDecode(info.substr(colon + 1));
  }
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    return Error::New("invalid proxy address " + shown + ": unsupported scheme " + scheme);
  std::string host, port;
  if (!SplitPort(authority, host, port)) {
    host = authority;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    port = scheme == "https" ? "443" : scheme == "socks5" ? "1080" : "80";
  }
  if (host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
    return Error::New("invalid proxy address " + shown);
  r.kind = scheme == "socks5" ? http::ProxyRoute::Kind::kSocks5 : http::ProxyRoute::Kind::kHttp;
  r.scheme = scheme;
  r.address = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return r;
}

bool InRange(const net::IP& base, int bits, const net::IP& ip) {
  if (base.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size() && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((base[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

class EnvProxy {
 public:
  explicit EnvProxy(const Env& env) {
    auto first = [&](const char* a, const char* b) {
      std::string v = Getenv(env, a);
      return v.empty() ? Getenv(env, b) : v;
    };
    http_ = first("HTTP_PROXY", "http_proxy");
    https_ = first("HTTPS_PROXY", "https_proxy");
    if (!Getenv(env, "REQUEST_METHOD").empty()) http_.clear();
    ParseNoProxy(first("NO_PROXY", "no_proxy"));
  }

  Result<http::ProxyRoute> Route(const http::Destination& d) const {
    const std::string& proxy = d.scheme == "https" ? https_ : http_;
    if (proxy.empty() || !UseProxy(Lower(d.host), d.port)) return http::ProxyRoute::Direct();
    return ParseProxy(proxy);
  }

 private:
  struct Cidr {
    net::IP base;
    int bits;
  };
  struct IpMatch {
    net::IP ip;
    std::string port;
  };
  struct Domain {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_host;     // the name itself too, not only its subdomains
  };

  void ParseNoProxy(const std::string& list) {
    if (Trim(list) == "*") {
      all_ = true;
      return;
    }
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string p = Lower(Trim(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos
                                                                                                  : comma - start)));
      start = comma == std::string::npos ? list.size() + 1 : comma + 1;
      if (p.empty()) continue;
      if (size_t slash = p.find('/'); slash != std::string::npos) {
        auto ip = net::GetIP(p.substr(0, slash));
        const std::string b = p.substr(slash + 1);
        if (ip && !b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == std::string::npos) {
          int bits = std::stoi(b);
          if (bits <= static_cast<int>(ip->size() * 8)) cidrs_.push_back({*ip, bits});
        }
        continue;
      }
      std::string host = p, port;
      if (!SplitPort(p, host, port)) {
        host = p;
        port.clear();
      }
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      if (host.empty()) continue;
      if (auto ip = net::GetIP(host)) {
        ips_.push_back({*ip, port});
        continue;
      }
      if (host.starts_with("*.")) host = host.substr(1);
      bool match_host = host.front() != '.';
      if (match_host) host = "." + host;
      domains_.push_back({host, port, match_host});
    }
  }

  bool UseProxy(const std::string& host, const std::string& port) const {
    if (host == "localhost" || host.ends_with(".localhost")) return false;
    std::optional<net::IP> ip = net::GetIP(host);
    if (ip) {
      static const net::IP kLoop4 = {127, 0, 0, 0}, kLink4 = {169, 254, 0, 0};
      static const net::IP kLoop6 = *net::GetIP("::1"), kLink6 = *net::GetIP("fe80::"),
                           kAwsLocal6 = *net::GetIP("fd00:ec2::");
      if (InRange(kLoop4, 8, *ip) || InRange(kLink4, 16, *ip) || *ip == kLoop6 || InRange(kLink6, 10, *ip) ||
          InRange(kAwsLocal6, 32, *ip))
        return false;
    }
    if (all_) return false;
    if (ip) {
      for (const auto& c : cidrs_)
        if (InRange(c.base, c.bits, *ip)) return false;
      for (const auto& m : ips_)
        if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
      return true;
    }
    for (const auto& d : domains_) {
      if (host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
        if (d.port.empty() || d.port == port) return false;
      }
    }
    return true;
  }

  std::string http_, https_;
  bool all_ = false;
  std::vector<Cidr> cidrs_;
  std::vector<IpMatch> ips_;
  std::vector<Domain> domains_;
};

}  // namespace

http::RouteChooser EnvironmentProxyRoutes(const Env& env) {
  auto proxy = std::make_shared<const EnvProxy>(env);
  return [proxy](const http::Destination& d) { return proxy->Route(d); };
}

http::Doer EnvironmentProxyDoer(const Env& env) {
  http::TransportSettings s;
  http::ApplyPlatformRootsFromEnvironment(s);
  s.route = EnvironmentProxyRoutes(env);
  auto transport = std::make_shared<http::Transport>(std::move(s));
  return [transport](const http::Request& req) { return transport->Do(req); };
}

}  // namespace bp::aws
