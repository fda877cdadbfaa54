#include "agent/connection/connect_env.h"

#include "core/ts.h"
#include "core/uptime.h"

namespace bp::connection {

AgentConnectEnv::AgentConnectEnv(std::shared_ptr<api::Client> client, uint64_t host_id, ConnectOptions options,
                                 ConnectReports reports)
    : client_(std::move(client)), host_id_(host_id), options_(std::move(options)), reports_(std::move(reports)) {}

AgentConnectEnv::~AgentConnectEnv() {
  if (check_in_task_.joinable()) check_in_task_.join();
}

CredentialsAnswer AgentConnectEnv::GetCredentials(const std::string& host_type) {
  auto r = client_->Hosts.GetCredentials(host_id_, host_type);
  CredentialsAnswer a;
  if (r.response) {
    a.status = r.response->StatusCode();
    auto meta = r.response->Meta();
    if (auto it = meta.find("Credential-Type"); it != meta.end()) a.kind = it->second;
  }
  // A failed call's partial decode is no set of credentials.
  if (!r.err) a.creds = Credentials(r.value().begin(), r.value().end());
  a.err = std::move(r.err);
  return a;
}

StoreAnswer AgentConnectEnv::SetCredentials(const std::string& host_type, const Credentials& creds) {
  auto r = client_->Hosts.SetCredentials(host_id_, host_type, api::StringMap(creds.begin(), creds.end()));
  return {r.response ? r.response->StatusCode() : 0, std::move(r.err)};
}

Error AgentConnectEnv::PostAssert(const ConnAssert& a) {
  api::Assert rec;
  rec.Host = host_id_;
  rec.CheckTs = Ts::Now().seconds();
  rec.Condition = "agent.db.connection";
  rec.Message = a.message;
  rec.Severity = a.severity;
  rec.Passed = a.passed;
  return client_->Asserts.Create({rec}).err;
}

void AgentConnectEnv::SetTaskStatus(const std::string& status) {
  if (reports_.task_status) reports_.task_status(status);
}

void AgentConnectEnv::ExitTask() {
  if (reports_.exit_task) reports_.exit_task();
}

void AgentConnectEnv::SetFeature(int state, int severity, const std::string& text) {
  if (reports_.feature) reports_.feature(state, severity, text);
}

// A started task stays joinable until the destructor joins it, so a second call starts nothing.
void AgentConnectEnv::CheckInNow() {
  // The entry must not wait for the service here: the collectors start right after.
  if (reports_.check_in && !check_in_task_.joinable()) check_in_task_ = StartTask("checkInNow", reports_.check_in);
}

uint32_t AgentConnectEnv::UptimeSeconds() const { return GetUptimeSeconds(); }

}  // namespace bp::connection
