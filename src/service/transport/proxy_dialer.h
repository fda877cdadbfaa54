#pragma once
// The dialers through which the process transport reaches the network when a SOCKS proxy is
// configured: a SOCKS5 client built from a URL or from the environment, and a per-host dialer
// that sends listed destinations direct (the NO_PROXY rules). libcurl runs the SOCKS5 exchange
// itself, so a dialer here chooses the route of one connection (direct, or which SOCKS5 proxy
// with which login) and checks what can be checked before any byte is sent. Dialers are
// immutable once built and safe from any thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/http/curl_transport.h"
#include "platform/net/ip_port.h"

namespace bp::transport {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The route of a connection to address ("host:port") over network ("tcp").
  virtual Result<http::ProxyRoute> Dial(const std::string& network, const std::string& address) const = 0;
};

// The package-wide direct dialer.
std::shared_ptr<const Dialer> Direct();

class Socks5 : public Dialer {
 public:
  Socks5(std::string addr, std::string user, std::string password, std::shared_ptr<const Dialer> forward);
  Result<http::ProxyRoute> Dial(const std::string& network, const std::string& address) const override;
  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<const Dialer> forward_;  // reaches the proxy; the transport dials it directly
};

class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass);
  Result<http::ProxyRoute> Dial(const std::string& network, const std::string& address) const override;
  // Which dialer a host goes to; exposed so the choice can be checked without dialling.
  const Dialer& DialerForHost(const std::string& host) const;

  void AddFromString(const std::string& list);
  void AddIP(net::IP ip);
  void AddNetwork(net::IP base, int prefix_len);
  void AddZone(std::string zone);
  void AddHost(std::string host);

 private:
  struct Network {
    net::IP base;
    int prefix_len;
  };
  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<Network> bypass_networks_;
  std::vector<net::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

// A SOCKS5 dialer for a "socks5://" or "socks://" URL ("user:password@host:port"; port 1080 when
// none is given).
Result<std::shared_ptr<const Dialer>> FromURL(const std::string& url, std::shared_ptr<const Dialer> forward);

using Getenv = std::function<std::string(const char*)>;
std::string ProcessGetenv(const char* name);
// SOCKS_SERVER, ALL_PROXY or all_proxy (the first that yields a dialer), wrapped in a PerHost
// when NO_PROXY or no_proxy lists exceptions; the direct dialer when none yields one.
std::shared_ptr<const Dialer> FromEnvironment(const Getenv& getenv = ProcessGetenv);

}  // namespace bp::transport
