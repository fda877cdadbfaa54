#pragma once
// The agent's parts that talk to the monitoring service on behalf of the start-up and the
// connection loop: the configuration report and the connection loop's view of the service.
// Safe from any task, as the API client is.
#include <cstdint>
#include <memory>
#include <string>

#include "agent/connect_to_db.h"
#include "agent/options.h"
#include "core/error.h"
#include "runtime/config.h"
#include "service/api_client.h"

namespace bp::agent {

// Every entry of the current configuration as one element (value, source, sensitive) of the
// report; the service layer masks the secrets before anything is sent.
Error ReportCurrentConfig(api::Client& client, uint64_t host, const std::string& agent, const CurrentOptions& current);

// The connection loop's service calls for one host. The task table and the feature registry are
// not part of this build: their updates are logged at DEBUG level only.
class ServiceConnectEnv : public ConnectEnv {
 public:
  ServiceConnectEnv(std::shared_ptr<api::Client> client, uint64_t host, const AgentOptions& o)
      : client_(std::move(client)), host_(host), o_(o) {}

  bool FetchConfig() const override { return o_.fetch_config; }
  std::string CredentialsFile() const override { return o_.credentials_file; }
  std::string Binding() const override { return o_.binding; }
  CredentialsAnswer GetCredentials(const std::string& host_type) override;
  std::pair<int, Error> SetCredentials(const std::string& host_type, const Credentials& creds) override;
  Error PostAssert(const ConnAssert& a) override;
  void SetTaskStatus(const std::string& status) override;
  void ExitTask() override;
  void SetFeature(int state, int severity, const std::string& text) override;
  void CheckInNow() override {}
  uint32_t UptimeSeconds() const override;

 private:
  std::shared_ptr<api::Client> client_;
  uint64_t host_;
  const AgentOptions& o_;
};

}  // namespace bp::agent
