#pragma once
// The variables sampler: every "update-variables" seconds runs "buildInfo" and
// "replSetGetStatus" on its own session copy and sends the host's variables (version, word
// size, largest document, own member name) to the variables reporter; on a primary it also
// gathers the replica-set variables, reported for the replica set's own host only when the
// cluster cache knows its ID. One task; it owns its copy. The cache is locked.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/connection/session.h"
#include "core/chan.h"
#include "core/clock.h"
#include "platform/mongo/value.h"
#include "service/api/hosts.h"

namespace bp::collectors {

using Variables = std::map<std::string, std::string>;

struct BuildInfo {
  std::string Version;
  std::vector<int64_t> VersionArray;
  int64_t Bits = 0;
  int64_t MaxBsonObjectSize = 0;
  int64_t Ok = 0;
  void LoadToMap(Variables& m) const;
};

struct ReplSetStatusMember {
  int64_t ID = 0;
  std::string Name;
  int64_t Health = 0, State = 0;
  std::string StateStr;
  int64_t Uptime = 0;
  bool Self = false;
};

struct ReplSetStatus {
  std::string Set;
  int64_t Date = 0;  // milliseconds; not in the JSON form
  int64_t MyState = 0, Term = 0, HeartbeatIntervalMillis = 0;
  std::vector<ReplSetStatusMember> Members;
  int64_t Ok = 0;
  Result<std::string> Json() const;
  // "repl_set_status" (left out, with a warning, when it cannot be written) and "repl_set_name".
  void LoadToMap(Variables& m) const;
};

struct ReplSetConfigMember {
  int64_t ID = 0;
  std::string Host;
  bool ArbiterOnly = false, BuildIndexes = false, Hidden = false;
  int64_t Priority = 0;
  mongo::Value Tags = mongo::Value::Doc();
  int64_t SlaveDelay = 0, Votes = 0;
};

struct ReplSetConfigSettings {
  bool ChainingAllowed = false;
  int64_t HeartbeatIntervalMillis = 0, HeartbeatTimeoutSecs = 0, ElectionTimeoutMillis = 0, CatchUpTimeoutMillis = 0;
  mongo::Value GetLastErrorModes = mongo::Value::Doc(), GetLastErrorDefaults = mongo::Value::Doc();
  std::string ReplicaSetId;  // object ID, hex
};

struct ReplSetConfig {
  std::string ID;
  int64_t Version = 0, ProtocolVersion = 0;
  bool WriteConcernMajorityJournalDefault = false, Configsvr = false;
  std::vector<ReplSetConfigMember> Members;
  ReplSetConfigSettings Settings;
  Result<std::string> Json() const;
  // "repl_set_members_count", "repl_set_config" and each member's "_is_cname" key.
  void LoadToMap(Variables& m, const std::function<Result<bool>(const std::string&)>& is_cname) const;
};

// Replica-set name to the host ID of that replica set. Nothing in this agent adds entries.
class ClusterNameIDCache {
 public:
  std::optional<uint64_t> GetID(const std::string& name) const;
  void Set(const std::string& name, uint64_t id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> ids_;  // guarded by mu_
};

// False for an IP address; otherwise whether the host's canonical name (trailing dots removed)
// differs from it, with the look-up error beside.
Result<bool> isCNAME(const std::string& host);

struct VariableReaders {
  std::function<Result<BuildInfo>(connection::Session&)> ReadBuildInfo;
  std::function<Result<ReplSetConfig>(connection::Session&)> ReadReplSetConfig;
  std::function<Result<ReplSetStatus>(connection::Session&)> ReadReplSetStatus;
};
// The readers over the real commands; a reply whose "ok" is not 1 is "error running <cmd>, ok=%d".
VariableReaders DefaultVariableReaders();

struct VariablesResult {
  Variables vars;
  std::optional<Variables> replset;  // only on a primary
};
Result<VariablesResult> doGetVariables(const VariableReaders& readers, connection::Session& session,
                                       const std::function<Result<bool>(const std::string&)>& is_cname);

struct VariablesSettings {
  int64_t period = 15;  // seconds; 0 or below counts as 1, the schedule divides by it
  ClusterNameIDCache* cache = nullptr;
  api::HostsService* hosts = nullptr;  // for the replica-set report
  VariableReaders readers = DefaultVariableReaders();
  std::function<Result<bool>(const std::string&)> is_cname = isCNAME;
};

// The sampler loop; returns when `ticks` is closed. The send on `out` waits while it is full.
void getVariables(Chan<Variables>& out, const connection::Session& session, Chan<SysTime>& ticks,
                  const VariablesSettings& settings);

}  // namespace bp::collectors
