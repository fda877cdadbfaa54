/*
 * Asks the server whether it is the primary and turns the answer into a role and a host
 * description. GetClusterRole relies on IsPrimary and maps its failure to the unknown role, so
 * callers get a role in every case.
 */
#include "agent/cluster_role.h"

#include "core/gotext.h"
#include "runtime/log.h"

namespace bp::agent {

std::string ClusterRole::String() const {
  switch (value) {
    case 1: return "primary";
    case 2: return "replica";
    default: return "uknown";
  }
}

Result<bool> IsPrimary(const Session& session) {
  auto copy = session.Copy();
  if (!copy.ok()) return copy.error();
  // The reply is examined only after the copy is closed, so a failed command releases it too.
  auto reply = (*copy)->Run(mongo::Value::Doc({{"isMaster", mongo::Value::Int32(1)}}));
  (*copy)->Close();
  if (!reply.ok()) return reply.error();
  return mongo::ReadBool(*reply, "ismaster");
}

ClusterRole GetClusterRole(const Session& session) {
  auto primary = IsPrimary(session);
  if (!primary.ok()) {
    log::Warnln("Error in GetClusterRole, getting isPrimary:", primary.error());
    return {0};
  }
  return {*primary ? 1 : 2};
}

std::string HostDescription(const ClusterRole& role, const std::string& host) {
  return go::Sprintf("DocumentDB %s instance %s", role.String(), host);
}

}  // namespace bp::agent
