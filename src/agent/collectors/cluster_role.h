#pragma once
// Whether the connected instance is its cluster's primary or a replica, asked once after the
// connection, and its report to the service (host configuration and a description for a host
// that has none). Runs on the entry's task, on a copy of the session; service failures are
// logged and never retried.
#include <cstdint>
#include <string>

#include "agent/connection/session.h"
#include "core/error.h"
#include "service/api/client.h"

namespace bp::collectors {

struct ClusterRole {
  int value = 0;  // 1 primary, 2 replica, 0 unknown
  std::string String() const;
  bool Known() const { return value > 0; }
};

// The reply's "ismaster" of {"isMaster": 1} against "admin".
Result<bool> IsPrimary(const connection::Session& session);
// 1 or 2; on an error the warning "Error in GetClusterRole, getting isPrimary:" and 0.
ClusterRole GetClusterRole(const connection::Session& session);
// "DocumentDB %s instance %s".
std::string HostDescription(const ClusterRole& role, const std::string& host);

// Gives the host the description of its role when the service holds none for it; a description
// a user set is never replaced. With `dry_run` nothing is asked of the service.
void updateHostDescription(api::Client& client, uint64_t host_id, bool dry_run, const ClusterRole& role,
                           const std::string& host);

// With a known role: the host configuration {"role": ...} (its outcome is not looked at), then
// the description. An unknown role does neither.
void ReportClusterRole(api::Client& client, uint64_t host_id, bool dry_run, const ClusterRole& role,
                       const std::string& host);

}  // namespace bp::collectors
