#include "service/transport/net_setup.h"

#include <algorithm>

#include "core/text/ascii.h"
#include "platform/http/embedded_roots.h"
#include "platform/http/no_proxy.h"
#include "platform/net/ip_port.h"
#include "runtime/log/log.h"
#include "service/transport/url_text.h"

namespace bp::transport {
namespace {

std::string WithDefaultPort(const Url& u) {
  // A successful split means that a port is present. Otherwise the scheme decides: an https proxy
  // given as "proxy" becomes "proxy:443", a socks5 one "proxy:1080".
  if (SplitHostPort(u.host).ok()) return u.host;
  return u.host + (u.scheme == "https" ? ":443" : u.scheme == "socks5" ? ":1080" : ":80");
}

http::ProxyRoute RouteFromProxyUrl(const Url& u) {
  http::ProxyRoute r;
  r.kind = u.scheme == "socks5" ? http::ProxyRoute::Kind::kSocks5 : http::ProxyRoute::Kind::kHttp;
  r.scheme = u.scheme;
  r.address = WithDefaultPort(u);
  r.user = u.user;
  r.password = u.password;
  return r;
}

// The standard proxy variables as Go's net/http reads them, fixed at set-up time.
class EnvProxy {
 public:
  explicit EnvProxy(const transport::Getenv& getenv) {
    // The upper-case name wins; the lower-case one is read only if the first is unset or empty.
    auto first = [&](const char* a, const char* b) {
      std::string v = getenv(a);
      return v.empty() ? getenv(b) : v;
    };
    http_ = first("HTTP_PROXY", "http_proxy");
    https_ = first("HTTPS_PROXY", "https_proxy");
    // Under CGI the HTTP_PROXY variable may come from the client's "Proxy:" header.
    if (!getenv("REQUEST_METHOD").empty()) http_.clear();
    no_proxy_ = http::NoProxy(first("NO_PROXY", "no_proxy"));
  }

  Result<http::ProxyRoute> Route(const http::Destination& d) const {
    const std::string& proxy = d.scheme == "https" ? https_ : http_;
    if (proxy.empty() || !UseProxy(text::LowerAscii(d.host), d.port)) return http::ProxyRoute::Direct();
    auto u = ParseUrl(proxy);
    if (!u.ok() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
      auto again = ParseUrl("http://" + proxy);
      if (again.ok()) u = again;
    }
    if (!u.ok()) return Error::New("invalid proxy address " + RedactPassword(proxy) + ": " + u.error().message());
    return RouteFromProxyUrl(*u);
  }

 private:
  // Loopback never takes the proxy; other destinations unless the NO_PROXY list names them.
  bool UseProxy(const std::string& host, const std::string& port) const {
    if (host == "localhost") return false;
    auto ip = net::GetIP(host);
    // Loopback means the whole 127 range for a 4-byte address, but the single address ::1 for a
    // 16-byte one.
    if (ip && ((ip->size() == 4 && (*ip)[0] == 127) || (ip->size() == 16 && *ip == net::IP{0, 0, 0, 0, 0, 0, 0, 0,
                                                                                             0, 0, 0, 0, 0, 0, 0, 1}))) {
      return false;
    }
    return !no_proxy_.Matches(host, port);
  }

  std::string http_, https_;
  http::NoProxy no_proxy_;
};

http::RouteChooser ThroughDialer(std::shared_ptr<const transport::Dialer> dialer) {
  return [dialer](const http::Destination& d) -> Result<http::ProxyRoute> {
    // An IPv6 host contains colons and needs brackets, or the dialer could not split the port off
    // again: "::1" and 443 become "[::1]:443".
    std::string addr = d.host.find(':') != std::string::npos ? "[" + d.host + "]:" + d.port : d.host + ":" + d.port;
    return dialer->Dial("tcp", addr);
  };
}

}  // namespace

void ProcessWarn(const std::string& line) { log::Warn(line); }
void ProcessDebug(const std::string& line) { log::Debug(line); }

Result<http::RouteChooser> ProxyRouteFor(const std::string& proxy_uri, const transport::Getenv& getenv) {
  // The empty chooser stands for having no proxy.
  if (proxy_uri.empty()) return http::RouteChooser();
  if (proxy_uri == "auto") {
    auto dialer = transport::FromEnvironment(getenv);
    // Comparing pointers works because Direct() hands out one shared instance, which
    // FromEnvironment returns when no SOCKS variable is usable. A usable one takes precedence, and
    // HTTP_PROXY and HTTPS_PROXY are then not consulted.
    if (dialer == transport::Direct()) {
      auto env = std::make_shared<const EnvProxy>(getenv);
      // The chooser owns the parsed variables jointly with its copies, so they live as long as
      // requests may need them.
      return http::RouteChooser([env](const http::Destination& d) { return env->Route(d); });
    }
    return ThroughDialer(std::move(dialer));
  }
  auto u = ParseUrl(proxy_uri);
  if (!u.ok()) return u.error();
  if (u->scheme == "http" || u->scheme == "https") {
    http::ProxyRoute route = RouteFromProxyUrl(*u);
    return http::RouteChooser([route](const http::Destination& d) -> Result<http::ProxyRoute> {
      // The instance metadata service is never reached through a proxy.
      if (d.host.starts_with("169.254.")) return http::ProxyRoute::Direct();
      return route;
    });
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    // The URL is checked here, so a bad SOCKS address fails at set-up rather than on the first
    // request.
    auto socks = transport::FromURL(proxy_uri, transport::Direct());
    if (!socks.ok()) return socks.error();
    return ThroughDialer(*socks);
  }
  return Error::New("unknown scheme " + u->scheme);
}

Error NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs, const NetSetupHooks& hooks) {
  http::TransportSettings s;
  s.skip_verify = skip_certs;
  s.warn = hooks.warn;
  s.debug = hooks.debug;
  s.connect_timeout = hooks.connect_timeout;
  s.response_header_timeout = hooks.response_header_timeout;
  if (std::string f = hooks.getenv("SSL_CERT_FILE"); !f.empty()) s.ca_file = f;
  if (std::string d = hooks.getenv("SSL_CERT_DIR"); !d.empty()) s.ca_path = d;
  // Resolved before anything is installed, so an error leaves the current default transport in
  // place.
  auto route = ProxyRouteFor(proxy_uri, hooks.getenv);
  if (!route.ok()) return route.error();
  s.route = std::move(*route);
  if (override_os_certs) s.roots = http::EmbeddedRootPool();
  http::SetDefaultTransport(std::make_shared<http::Transport>(std::move(s)));
  return {};
}

}  // namespace bp::transport
