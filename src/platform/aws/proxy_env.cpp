/*
 * Chooses, for one destination at a time, between a direct connection and the proxy named by the
 * environment. EnvProxy copies the variables at construction, and Route then works on that
 * immutable copy. A proxy address is parsed when a request is about to use it, so a malformed one
 * fails that request and not the set-up.
 */
#include "platform/aws/proxy_env.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "core/redact.h"
#include "core/text/ascii.h"
#include "platform/http/no_proxy.h"
#include "platform/net/ip_port.h"

namespace bp::aws {
namespace {

// The hex check comes first so that stoi cannot throw. "p%40ss" gives "p@ss"; an incomplete or
// non-hex escape such as "%4" stays as written.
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

Result<http::ProxyRoute> ParseProxy(const std::string& raw) {
  std::string text = raw.find("://") == std::string::npos ? "http://" + raw : raw;
  // Error texts use this redacted form, because the raw address may carry a password.
  const std::string shown = RedactURLPasswords(text);
  size_t sep = text.find("://");
  std::string scheme = text::LowerAscii(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  http::ProxyRoute r;
  // The last "@" ends the user info, so "u:p@ss@host:80" still gives host:80. The first ":" then
  // splits user from password, which may itself contain colons.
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
  if (!net::SplitHostPort(authority, host, port)) {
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

// Loopback and the instance-local AWS addresses (metadata, container credentials) never take
// a proxy, whatever the variables say.
const http::NoProxy& AlwaysDirect() {
  static const http::NoProxy kList("localhost, 127.0.0.0/8, ::1, 169.254.0.0/16, fe80::/10, fd00:ec2::/32");
  return kList;
}

class EnvProxy {
 public:
  explicit EnvProxy(const Env& env) {
    // An upper-case variable set to the empty string counts as unset, and the lower-case one is
    // used.
    auto first = [&](const char* a, const char* b) {
      std::string v = Getenv(env, a);
      return v.empty() ? Getenv(env, b) : v;
    };
    http_ = first("HTTP_PROXY", "http_proxy");
    https_ = first("HTTPS_PROXY", "https_proxy");
    if (!Getenv(env, "REQUEST_METHOD").empty()) http_.clear();
    no_proxy_ = http::NoProxy(first("NO_PROXY", "no_proxy"));
  }

  Result<http::ProxyRoute> Route(const http::Destination& d) const {
    const std::string& proxy = d.scheme == "https" ? https_ : http_;
    // The fixed direct list is tested apart from NO_PROXY, so no setting of the variables can send
    // metadata or credential requests through a proxy.
    if (proxy.empty() || AlwaysDirect().Matches(d.host, d.port) || no_proxy_.Matches(d.host, d.port))
      return http::ProxyRoute::Direct();
    return ParseProxy(proxy);
  }

 private:
  std::string http_, https_;
  http::NoProxy no_proxy_;
};

}  // namespace

http::RouteChooser EnvironmentProxyRoutes(const Env& env) {
  // Copies of the returned function share this one object, which is const and so needs no lock.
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
