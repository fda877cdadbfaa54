#pragma once
// The proxy choice of AWS calls made before the network set-up has installed the process
// transport (the Parameter Store read during option parsing): the standard proxy variables as
// a platform's default HTTP client reads them. Our curl transport never lets libcurl read them
// itself (it always sets its own proxy), so they are read here:
//   https destinations: HTTPS_PROXY, else https_proxy; http: HTTP_PROXY, else http_proxy (left
//   out under CGI, where HTTP_PROXY may come from a request header);
//   NO_PROXY, else no_proxy, read as http::NoProxy reads it.
// Loopback destinations and the instance-local AWS addresses (169.254.0.0/16, fe80::/10 and
// fd00:ec2::/32: instance metadata, container credentials) always go direct.
// The variables are read once, when the chooser is made; the chooser is safe from any thread.
#include "platform/aws/environment.h"
#include "platform/http/curl_transport.h"
#include "platform/http/http.h"

namespace bp::aws {

http::RouteChooser EnvironmentProxyRoutes(const Env& env);

// A transport with the platform roots (SSL_CERT_FILE, SSL_CERT_DIR) whose requests follow
// EnvironmentProxyRoutes(env). The transport lives as long as the returned Doer.
http::Doer EnvironmentProxyDoer(const Env& env);

}  // namespace bp::aws
