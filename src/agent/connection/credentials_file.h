#pragma once
// The operator's local credentials file: one set for any endpoint (flat form) or sets keyed by
// "host:port" with '*' as a wildcard on either side. Loaded once per connection call; read-only
// afterwards, so look-ups may come from any thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/credentials.h"
#include "core/error.h"

namespace bp::connection {

struct HostPort {
  std::string host;
  std::string port;
  // Lower is better: 0 exact, 1 one side through '*', 2 both through '*'; -1 no match.
  int Match(const HostPort& wanted) const;
};

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // A copy of the best entry's set for that endpoint, or an empty map when none matches. The
  // empty host and port ask for the catch-all entry.
  virtual Credentials GetCredsForHostPort(const std::string& host, const std::string& port) const = 0;
  virtual size_t Len() const = 0;
  virtual std::string String() const = 0;
};

// The container read from the credentials file: its entries, each keyed by its host:port pattern.
class FileCredsContainer : public CredsContainer {
 public:
  Credentials GetCredsForHostPort(const std::string& host, const std::string& port) const override;
  size_t Len() const override { return credentials.size(); }
  std::string String() const override;

  std::vector<std::pair<HostPort, Credentials>> credentials;  // in the file's order
};

// The file's entries (none for the empty path), or the error that stopped the load. With an
// error, `before_error` (when given) gets a container of what was stored before it: nothing, but
// for an invalid key, which leaves the entries read before it; the connection loop still asks
// those for the endpoint the service names.
Result<std::unique_ptr<CredsContainer>> newCredsContainer(const std::string& path,
                                                         std::unique_ptr<CredsContainer>* before_error = nullptr);

// (host, port) of a "host:port" key, or the errors "unexpected ','", "extra spaces", "expected ':'".
Result<HostPort> GetHostPortFromBinding(const std::string& text);

// "(db,host,pass,port,sslKey*,user)": the keys, '*' behind those with an empty value. No value.
std::string KeySummary(const Credentials& c);

}  // namespace bp::connection
