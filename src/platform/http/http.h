#pragma once
// One HTTP exchange as the agent's transports see it. The process-wide transport (proxies,
// trusted roots, keep-alive pool) implements Doer; the service client, the gateway client and
// the AWS layer all send through a Doer, so proxies and roots apply to every call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace bp::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{60000};
  bool follow_redirects = false;  // only the AWS calls follow (at most 10, http/https only)
};

struct Response {
  int status = 0;           // 200
  std::string status_text;  // "200 OK", as the status line gives it
  Headers headers;          // in arrival order, names as sent
  std::string body;
  std::string redirect_url;  // Location resolved against the request URL, when present
  // The reply's declared Content-Length; -1 when undeclared (also when the transport decoded a
  // gzip reply, whose declared length no longer describes the body).
  int64_t content_length = -1;

  // The first value of a header, names compared case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
};

using Doer = std::function<Result<Response>(const Request&)>;

}  // namespace bp::http
