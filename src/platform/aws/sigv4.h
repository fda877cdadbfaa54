#pragma once
// AWS Signature Version 4 request signing (Authorization header form). Pure functions of their
// inputs: thread-safe, no I/O. Secrets go in and only the signature comes out; nothing here logs.
#include <string>
#include <string_view>

#include "core/clock.h"
#include "platform/http/http.h"

namespace bp::aws {

// RFC 3986 percent-encoding with upper-case hex: letters, digits and "-._~" stay; a "/" stays
// only when keep_slash is set. Used for the canonical URI and query and for form bodies.
std::string UriEncode(std::string_view s, bool keep_slash);

// Lower-case hex of SHA-256 and raw HMAC-SHA256, as the signature needs them.
std::string HexSha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);

// "20150830T123600Z" for the signing time.
std::string AmzDate(SysTime t);

struct SigningKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

struct SigningOptions {
  std::string region;
  std::string service;  // the signing name ("ssm", "monitoring", ...)
  SysTime time;
  bool normalize_path = true;       // resolve "." and ".." and collapse repeated slashes
  bool sign_body_header = false;    // add and sign x-amz-content-sha256
  bool omit_session_token = false;  // add the token only after signing
};

// Everything the signer derived, so tests can check every intermediate step.
struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;  // the Authorization header value
  http::Headers added;        // headers the signer adds to the request, Authorization last
};

// Signs a request given as method, the path and query as they go on the wire, its headers
// (which must include Host exactly as sent, port included) and its body. Every given header
// is signed except User-Agent, Authorization, Expect and X-Amzn-Trace-Id.
Signed SignRequest(std::string_view method, std::string_view path, std::string_view query,
                   const http::Headers& headers, std::string_view body, const SigningKeys& keys,
                   const SigningOptions& opts);

// Splits an http(s) URL into authority ("host[:port]" as the Host header carries it, the port
// dropped when it is the scheme's default), path (at least "/") and query (without "?").
struct UrlParts {
  std::string scheme;
  std::string host;  // the Host header value
  std::string path;
  std::string query;
};
bool SplitUrl(std::string_view url, UrlParts& out);

// Signs an outgoing request in place: adds Host when missing, X-Amz-Date, the security token
// and Authorization.
void SignHttpRequest(http::Request& req, const SigningKeys& keys, const std::string& region,
                     const std::string& service, SysTime t);

}  // namespace bp::aws
