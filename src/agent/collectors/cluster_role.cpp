/*
 * Asks the server whether it is a primary, turns the answer into a role and passes that role to
 * the service. A failed query becomes role 0, which ReportClusterRole drops, so neither a
 * configuration nor a description is written from it. Failures of the service calls do not reach
 * the caller.
 */
#include "agent/collectors/cluster_role.h"

#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "runtime/log/log.h"

namespace bp::collectors {

std::string ClusterRole::String() const {
  switch (value) {
    case 1: return "primary";
    case 2: return "replica";
    default: return "uknown";
  }
}

Result<bool> IsPrimary(const connection::Session& session) {
  // The command runs on a copy that is closed before the reply is examined, so the error path and
  // the success path both leave it closed.
  auto copy = session.Copy();
  if (!copy.ok()) return copy.error();
  auto reply = (*copy)->Run(mongo::Value::Doc({{"isMaster", mongo::Value::Int32(1)}}));
  (*copy)->Close();
  if (!reply.ok()) return reply.error();
  return mongo::ReadBool(*reply, "ismaster");
}

ClusterRole GetClusterRole(const connection::Session& session) {
  auto primary = IsPrimary(session);
  if (!primary.ok()) {
    log::Warnln("Error in GetClusterRole, getting isPrimary:", text::ForLog(primary.error()));
    return {0};
  }
  return {*primary ? 1 : 2};
}

std::string HostDescription(const ClusterRole& role, const std::string& host) {
  return text::Sprintf("DocumentDB %s instance %s", role.String(), host);
}

void updateHostDescription(api::Client& client, uint64_t host_id, bool dry_run, const ClusterRole& role,
                           const std::string& host) {
  const std::string text = HostDescription(role, host);
  log::Debugln("updating host description to:", text);
  // The dry-run exit comes after the debug line, so the text still shows in the log.
  if (dry_run) return;
  auto hosts = client.Hosts.List({nlohmann::json{{"id", host_id}}});
  if (hosts.err) {
    log::Debugf("updateHostDescription error: can't get host %d from API: %v", host_id, text::ForLog(hosts.err));
    return;
  }
  // Without a response object the status is 0, and the test below then rests on the listed host
  // alone. The ID must match in either case before anything is modified.
  const int status = hosts.response ? hosts.response->StatusCode() : 0;
  const std::vector<api::Host>& listed = hosts.value();
  if ((status == 200 || !hosts.response) && !listed.empty() && listed.front().ID == host_id) {
    // A description already present ends the update, so running this again after a successful one
    // changes nothing.
    if (!listed.front().Description.empty()) return;
    auto r = client.Hosts.ModifyProperties(host_id, nlohmann::json{{"Description", text}});
    if (r.err) {
      log::Debugln("can't update host description:", text::ForLog(r.err));
    } else if (int s = r.response ? r.response->StatusCode() : 0; s != 200) {
      log::Debugln("can't update host description: http status code", s);
    } else {
      log::Println("updated host's description");
    }
    return;
  }
  log::Debugf("updateHostDescription error: can't get host %d from API: %d", host_id, status);
}

void ReportClusterRole(api::Client& client, uint64_t host_id, bool dry_run, const ClusterRole& role,
                       const std::string& host) {
  if (!role.Known()) return;
  (void)client.Hosts.PutConfig(host_id, {{"role", role.String()}});  // its outcome is not checked
  updateHostDescription(client, host_id, dry_run, role, host);
}

}  // namespace bp::collectors
