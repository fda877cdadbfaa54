#pragma once
// The connection loop's view of the running agent: the options "fetch-config",
// "credentials-file" and "binding", the service's credentials and assertion calls for this host,
// the process uptime, and the reports of the loop (task "connectToDB", feature "DB Connection",
// the one check-in after the first success). Used from the entry's task only, while the loop
// runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/task.h"
#include "agent/connection/connect_to_db.h"
#include "service/api/client.h"

namespace bp::connection {

// The options the loop reads, as the start-up left them: a copy, so the loop never sees them
// change under it.
struct ConnectOptions {
  bool fetch_config = true;      // "fetch-config"
  std::string credentials_file;  // "credentials-file"
  std::string binding;           // "binding"
};

// Where the loop's status reports go: the task table and the feature registry. Any member left
// empty drops its reports.
struct ConnectReports {
  // "Started" at the call, "Unfinished" from the second round, "OK" on success.
  std::function<void(const std::string& status)> task_status;
  std::function<void()> exit_task;
  std::function<void(int state, int severity, const std::string& text)> feature;
  // Sends one check-in; called on a task of its own.
  std::function<void()> check_in;
};

class AgentConnectEnv : public ConnectEnv {
 public:
  AgentConnectEnv(std::shared_ptr<api::Client> client, uint64_t host_id, ConnectOptions options,
                  ConnectReports reports);
  // Waits for the check-in task, when one was started.
  ~AgentConnectEnv() override;
  AgentConnectEnv(const AgentConnectEnv&) = delete;
  AgentConnectEnv& operator=(const AgentConnectEnv&) = delete;

  bool FetchConfig() const override { return options_.fetch_config; }
  std::string CredentialsFile() const override { return options_.credentials_file; }
  std::string Binding() const override { return options_.binding; }
  CredentialsAnswer GetCredentials(const std::string& host_type) override;
  StoreAnswer SetCredentials(const std::string& host_type, const Credentials& creds) override;
  Error PostAssert(const ConnAssert& a) override;
  void SetTaskStatus(const std::string& status) override;
  void ExitTask() override;
  void SetFeature(int state, int severity, const std::string& text) override;
  void CheckInNow() override;
  uint32_t UptimeSeconds() const override;

 private:
  std::shared_ptr<api::Client> client_;
  uint64_t host_id_;
  ConnectOptions options_;
  ConnectReports reports_;
  Task check_in_task_;
};

}  // namespace bp::connection
