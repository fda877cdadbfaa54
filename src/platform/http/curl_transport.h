#pragma once
// The process's HTTP/1.1 transport over libcurl: a mutex-guarded pool of reusable easy handles
// (each keeps its connections alive between requests; a handle whose exchange failed is dropped
// with its connections, so no request ever goes over a connection whose reply was not read to
// its end), every option set on every request so libcurl never reads proxy variables or other
// defaults of its own, http and https only.
// A Transport is safe for parallel requests from any thread; its settings never change after
// construction (a new set-up makes a new Transport and installs it as the process default).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/http/http.h"

namespace bp::http {

// Where a request's connection is opened: directly, through an HTTP(S) CONNECT proxy, or through
// a SOCKS5 proxy that resolves the destination name itself.
struct ProxyRoute {
  enum class Kind { kDirect, kHttp, kSocks5 };
  Kind kind = Kind::kDirect;
  std::string scheme;    // kHttp: "http" or "https"
  std::string address;   // "host:port" of the proxy ("[::1]:1080" for IPv6)
  std::string user;      // kHttp: basic proxy auth; kSocks5: RFC 1929 when 1..255 bytes
  std::string password;  // kSocks5: sent only with a user and when at most 255 bytes

  static ProxyRoute Direct() { return {}; }
};

// The destination a route is chosen for; host without brackets, port always filled in.
struct Destination {
  std::string scheme;
  std::string host;
  std::string port;
};

// Chooses the route of one request; an error fails that request before anything is sent.
using RouteChooser = std::function<Result<ProxyRoute>(const Destination&)>;
using LogSink = std::function<void(const std::string&)>;

struct TransportSettings {
  RouteChooser route;                        // empty: every request goes direct
  std::shared_ptr<const std::string> roots;  // a PEM bundle: then the only trusted roots
  bool skip_verify = false;                  // accept any certificate and any host name
  std::string ca_file;                       // platform roots override (SSL_CERT_FILE)
  std::string ca_path;                       // platform roots override (SSL_CERT_DIR)
  // TCP connect, proxy handshake and TLS handshake together (a 30 s dial plus a 15 s handshake).
  std::chrono::milliseconds connect_timeout{45000};
  // From the end of sending the request until the status line has arrived.
  std::chrono::milliseconds response_header_timeout{30000};
  std::chrono::seconds idle_timeout{180};
  LogSink warn;   // cancellation of a request whose time-out ran out
  LogSink debug;  // failed connections
};

// The platform's own roots, honouring SSL_CERT_FILE and SSL_CERT_DIR (libcurl ignores them).
void ApplyPlatformRootsFromEnvironment(TransportSettings& settings);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(TransportSettings settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. A reply of any status is a value; an error is a failure to get a reply (its
  // text starts with the method and the quoted URL, as "Post \"https://h/p\": ...").
  Result<Response> Do(const Request& req);

  // Counts of connections opened and of requests performed, for keep-alive checks.
  uint64_t connections_opened() const;

  const TransportSettings& settings() const { return settings_; }

 private:
  void* Checkout();
  void Return(void* handle);

  TransportSettings settings_;
  mutable std::mutex mu_;
  std::vector<void*> idle_;  // guarded by mu_: CURL* handles, most recently used last
  uint64_t connections_ = 0;  // guarded by mu_
};

// The process-wide default transport: a direct one with the platform roots until the network
// set-up installs its own. Safe from any thread.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);
// A Doer that sends each request through whatever the default transport is at that moment.
Doer DefaultDoer();

// The orderly stop's cancel: ends every request in flight and fails every later one before it
// is sent, with the error "<Method> \"<url>\": context canceled", so that a task waiting on a
// reply cannot hold the stop up for its time-out. A request in flight notices within about a
// second (the transfer's progress callback runs that often while idle). Requests made on a
// thread inside a KeepRequestsThroughCancel scope (the stages the stop drains last: the
// shutdown event, the pending events, the last sample upload) are left alone, but end by
// `drain_deadline` at the latest (the stop's time limit), with "context deadline exceeded".
// Never undone; safe from any thread.
void CancelRequests(std::chrono::steady_clock::time_point drain_deadline);
bool RequestsCancelled();

// While alive, requests made on this thread are not cancelled by CancelRequests; after it, they
// end by its drain deadline at the latest. Scopes nest.
class KeepRequestsThroughCancel {
 public:
  KeepRequestsThroughCancel();
  ~KeepRequestsThroughCancel();
  KeepRequestsThroughCancel(const KeepRequestsThroughCancel&) = delete;
  KeepRequestsThroughCancel& operator=(const KeepRequestsThroughCancel&) = delete;

 private:
  bool outer_;
};

// Test seam: requests are no longer cancelled.
void ResetRequestCancelForTesting();

// "GET" -> "Get", as Go names methods in its client errors.
std::string MethodTitle(const std::string& method);

}  // namespace bp::http
