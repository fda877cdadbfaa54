/*
 * Fits the API client to the needs of the start-up and the connection loop. Replies are flattened
 * into plain status codes, errors and string maps, so the loop does not handle response objects.
 * Calls that concern credentials, assertions and configuration go to the service, while task and
 * feature updates end in the debug log.
 */
#include "agent/service_links.h"

#include "core/clock.h"
#include "core/uptime.h"
#include "runtime/log.h"
#include "service/records.h"

namespace bp::agent {

Error ReportCurrentConfig(api::Client& client, uint64_t host, const std::string& agent, const CurrentOptions& current) {
  ConfigData data;
  data.Elems.emplace();
  for (const auto& [name, opt] : current) {
    ConfigElem e;
    e.Value = opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    (*data.Elems)[name] = std::move(e);
  }
  return client.Agents.ReportConfig(host, agent, data).err;
}

CredentialsAnswer ServiceConnectEnv::GetCredentials(const std::string& host_type) {
  api::ReplyOf<api::StringMap> r = client_->Hosts.GetCredentials(host_, host_type);
  CredentialsAnswer a;
  a.err = r.err;
  // A reply may come without a response; status and kind then keep their initial values, and only
  // err tells what happened.
  if (r.response) {
    a.status = r.response->StatusCode();
    auto meta = r.response->Meta();
    if (auto it = meta.find("Credential-Type"); it != meta.end()) a.kind = it->second;
  }
  // Copied whatever err and status say, so the values mean something only after the caller has
  // looked at those two.
  for (const auto& [k, v] : r.value) a.creds[k] = v;
  return a;
}

std::pair<int, Error> ServiceConnectEnv::SetCredentials(const std::string& host_type, const Credentials& creds) {
  api::StringMap m(creds.begin(), creds.end());
  api::Reply r = client_->Hosts.SetCredentials(host_, host_type, m);
  // Status 0 stands for "no response", which keeps it apart from a code the service sent.
  return {r.response ? r.response->StatusCode() : 0, r.err};
}

Error ServiceConnectEnv::PostAssert(const ConnAssert& a) {
  Assert as;
  as.Host = host_;
  as.CheckTs = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
  as.Condition = "agent.db.connection";
  as.Message = a.message;
  as.Severity = a.severity;
  as.Passed = a.passed;
  return client_->Asserts.Create({as}).err;
}

void ServiceConnectEnv::SetTaskStatus(const std::string& status) { log::Debugf("connectToDB: %s", status); }

void ServiceConnectEnv::ExitTask() { log::Debug("connectToDB: Exited"); }

void ServiceConnectEnv::SetFeature(int state, int severity, const std::string& text) {
  log::Debugf("DB Connection: state %d severity %d %s", state, severity, text);
}

uint32_t ServiceConnectEnv::UptimeSeconds() const { return GetUptimeSeconds(); }

}  // namespace bp::agent
