#pragma once
// The agent operations of the monitoring service (one agent of one host). Thin wrappers over
// the client's request engine; safe from any thread, as the client is.
#include <cstdint>
#include <string>

#include "service/api/types.h"
#include "service/api/json.h"

namespace bp::api {

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}

  struct AgentListResult {
    std::vector<Agent> agents;
    int64_t expires = 0;
  };
  ReplyOf<AgentListResult> List(uint64_t host, const std::string& bin_set);
  ReplyOf<StringMap> Put(uint64_t host, const std::vector<Agent>& agents);
  Reply CheckIn(uint64_t host, const std::string& agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host, const std::string& agent, const std::vector<AgentFeature>& features);
  ReplyOf<std::vector<Command>> ListCommands(uint64_t host, const std::string& agent);
  Reply UpdateCommand(uint64_t host, const std::string& agent, const Command& command);
  // Reports a copy of the configuration in which no secret is readable: the value of every
  // "secret-" option and every sensitive option is "secret", and the password of a URL-valued
  // option is masked. The caller's record is not changed.
  ReplyOf<StringMap> ReportConfig(uint64_t host, const std::string& agent, const ConfigData& config);
  ReplyOf<StringMap> SetConfig(uint64_t host, const std::string& agent, const StringMap& config);
  ReplyOf<StringMap> GetConfig(uint64_t host, const std::string& agent);
  ReplyOf<StringMap> GetCurrentConfig(uint64_t host, const std::string& agent);
  Reply SendLog(uint64_t host, const std::string& agent, int64_t log_id, std::string bytes);
  Reply SendProfile(uint64_t host, const std::string& agent, const std::string& profile, std::string_view bytes);
  ReplyOf<std::string> GetStorageValue(uint64_t host, const std::string& agent, const std::string& key);
  Reply SetStorageValue(uint64_t host, const std::string& agent, const std::string& key, std::string bytes,
                        uint32_t expiry_seconds);
  Reply DeleteStorageValue(uint64_t host, const std::string& agent, const std::string& key);

 private:
  Client* c_;
};

}  // namespace bp::api
