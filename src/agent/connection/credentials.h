#pragma once
// Database credentials: a map from text to text ("host", "port", "user", "pass", "db",
// "sslEnabled", "sslKey", "root", "source", "source_db", and any other key a file carries).
// An absent key reads as the empty text. Plain values: copy freely, share only read-only.
#include <map>
#include <string>
#include <string_view>

namespace bp::connection {

using Credentials = std::map<std::string, std::string, std::less<>>;

// The value of `key`, or the empty text when absent.
inline const std::string& Cred(const Credentials& c, std::string_view key) {
  static const std::string kEmpty;
  auto it = c.find(key);
  return it == c.end() ? kEmpty : it->second;
}

}  // namespace bp::connection
