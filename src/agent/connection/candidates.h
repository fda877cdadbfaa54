#pragma once
// The ranked list of connection candidates tried for one set of credentials: the credentials as
// given first, then variations of host, port, user and password ordered by how close each is to
// what was given and to the database process's bindings; pruning after a failure; and the log
// lines of each attempt, always with the password masked. Pure functions except the log lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/connection/credentials.h"
#include "core/error.h"

namespace bp::connection {

// One endpoint named by the "binding" option.
struct BindingHostPort {
  std::string host;
  std::string port;
};

struct endpoint {
  Credentials creds;
  uint32_t score = 0;
};

std::vector<std::string> hostVariations(const std::string& host);
Credentials Variation(const Credentials& base, const Credentials& overrides);
// The host and port of each piece of "binding" that ends in a colon and digits; other pieces
// are skipped.
std::vector<BindingHostPort> BindingHostPorts(const std::string& bindings);

std::vector<Credentials> EndpointVariations(const Credentials& given, const std::string& bindings);
std::vector<Credentials> credentialVariations(const Credentials& candidate, const std::vector<std::string>& users,
                                              const std::vector<std::string>& passwords);

uint32_t endpointScoreAPI(const Credentials& given, const Credentials& candidate);
// (host matches, port matches and is valid, one binding matched both).
std::tuple<bool, bool, bool> hostPortMatchesBinding(const std::string& bindings, const std::string& host,
                                                    const std::string& port);
uint32_t endpointScoreBinding(const std::string& bindings, const Credentials& candidate);

// The candidates in the order to try them. A dropped candidate later becomes an empty map.
std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& given, const std::string& bindings,
                                                       const std::vector<std::string>& users,
                                                       const std::vector<std::string>& passwords);

// After candidate `failed` failed with `err`: drops later candidates that the error has ruled
// out (a name-resolution failure: the same host; a refused connection: the same host and port).
void PruneEndpoints(std::vector<Credentials>& candidates, size_t failed, const Error& err);
// Drops every candidate after `failed` with its host and port.
void DropSameHostPort(std::vector<Credentials>& candidates, size_t failed);

// A copy with "pass" (when present) shown as "****", or "***" when it is empty.
Credentials MaskPass(const Credentials& c);
// "user:****@host:port/db".
std::string LoggingDSN(const Credentials& c);

void LogConnSuccess(const Credentials& candidate, size_t index, const std::string& expected_db,
                    const std::string& suffix);
void LogConnFailure(const std::string& prefix, const std::string& suffix, const Credentials& candidate,
                    const Error& err);

}  // namespace bp::connection
