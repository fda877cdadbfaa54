#pragma once
// The process-wide HTTP transport set-up: proxy mode, trusted roots and certificate checks,
// decided once at start-up before any request and before other tasks start. Afterwards every
// HTTPS call of the process (the service API, the gateway, AWS) goes through the transport it
// installs as the process default.
#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/http/curl_transport.h"
#include "service/transport/proxy_dialer.h"

namespace bp::transport {

// The process logger at WARN and DEBUG level.
void ProcessWarn(const std::string& line);
void ProcessDebug(const std::string& line);

struct NetSetupHooks {
  transport::Getenv getenv = transport::ProcessGetenv;  // the environment "auto" and the roots read
  http::LogSink warn = ProcessWarn;             // request cancellations
  http::LogSink debug = ProcessDebug;           // failed connections
  // Transport limits; tests shorten them.
  std::chrono::milliseconds connect_timeout{45000};
  std::chrono::milliseconds response_header_timeout{30000};
};

// proxy_uri: "" (no proxy, the environment is not read), "auto" (SOCKS_SERVER / ALL_PROXY, else
// HTTPS_PROXY and friends per request), or an http, https, socks5 or socks URL. An error (a URL
// that does not read, a SOCKS URL refused, "unknown scheme <s>") installs nothing; its text never
// holds a proxy password.
Error NetSetup(const std::string& proxy_uri, bool override_os_certs, bool skip_certs, const NetSetupHooks& hooks = {});

// The route chooser that a proxy URI gives, without installing anything.
Result<http::RouteChooser> ProxyRouteFor(const std::string& proxy_uri, const transport::Getenv& getenv);

}  // namespace bp::transport
