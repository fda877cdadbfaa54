#pragma once
// The few URL rules the proxy settings need, read as Go's net/url and net read them: a URL with
// scheme, user information and host; splitting "host:port"; hiding a password before a URL
// text appears in an error or a log line. Pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace bp::transport {

struct Url {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:rest" without "//"
  bool has_user = false;
  std::string user;  // unescaped
  bool has_password = false;
  std::string password;  // unescaped
  std::string host;      // "host", "host:port", "[v6]:port" (brackets kept, as Go's URL.Host)
  std::string path;
};

// Errors read "parse \"<text>\": <reason>" with any password in the text replaced by "xxxxx".
Result<Url> ParseUrl(std::string_view raw);

// The text with the password of its user information replaced by "xxxxx" ("http://u:xxxxx@h").
std::string RedactPassword(std::string_view raw);

// net.SplitHostPort: "h:p", "[v6]:p"; the error texts of Go ("missing port in address", ...).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace bp::transport
