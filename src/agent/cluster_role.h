#pragma once
// Whether the connected instance is its cluster's primary or a replica, asked once after the
// connection. Runs on the caller's task, on a copy of the session.
#include <string>

#include "agent/db_session.h"
#include "core/error.h"

namespace bp::agent {

struct ClusterRole {
  int value = 0;  // 1 primary, 2 replica, 0 unknown
  std::string String() const;
  bool Known() const { return value > 0; }
};

// The reply's "ismaster" of {"isMaster": 1} against "admin".
Result<bool> IsPrimary(const Session& session);
// 1 or 2; on an error the warning "Error in GetClusterRole, getting isPrimary:" and 0.
ClusterRole GetClusterRole(const Session& session);
// "DocumentDB %s instance %s".
std::string HostDescription(const ClusterRole& role, const std::string& host);

}  // namespace bp::agent
