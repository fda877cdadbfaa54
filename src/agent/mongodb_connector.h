#pragma once
// The shared database command runner and the privilege check. `MongoDBConnector` runs command
// documents on a named or the default database ("admin") over a client pool, so the survey, the
// explainer and the size tasks can use it at the same time. `DefaultConnector` is the runner of
// the last successful session dial; it is replaced only by the connection task, before the
// other users start, and read by any task afterwards.
#include <memory>
#include <string>
#include <vector>

#include "agent/credentials.h"
#include "core/error.h"
#include "platform/mongo/client.h"
#include "platform/mongo/value.h"

namespace bp::agent {

// The two operations the current-operations survey needs.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `cmd` on `db` and stores the server's reply in `result` (untouched on an error).
  virtual Error RunCommand(const std::string& db, const mongo::Value& cmd, mongo::Value* result) = 0;
  virtual Error RunCommandDefaultDB(const mongo::Value& cmd, mongo::Value* result) = 0;
};

class MongoDBConnector : public CommandRunner {
 public:
  // A runner for the endpoint and login of `creds` (direct connection, "admin" as the
  // authentication database, the same TLS settings as the session). Connects on first use.
  static Result<std::shared_ptr<MongoDBConnector>> New(const Credentials& creds);

  Error RunCommand(const std::string& db, const mongo::Value& cmd, mongo::Value* result) override;
  Error RunCommandDefaultDB(const mongo::Value& cmd, mongo::Value* result) override;

  // Runs and decodes into a record: `Error Decode(const mongo::Value&, T*)`, found by lookup.
  template <class T>
  Error RunCommandInto(const std::string& db, const mongo::Value& cmd, T* out) {
    mongo::Value reply;
    if (Error e = RunCommand(db, cmd, &reply)) return e;
    return Decode(reply, out);
  }

  // The driver's client pool, for listings (databases, collections, indexes). Thread-safe.
  mongo::Pool& Client() { return *client_; }
  const std::string& defaultDB() const { return default_db_; }

 private:
  explicit MongoDBConnector(std::unique_ptr<mongo::Pool> pool) : client_(std::move(pool)) {}
  std::unique_ptr<mongo::Pool> client_;
  std::string default_db_ = "admin";
};

// The process-wide runner (null before the first successful dial). Thread-safe.
std::shared_ptr<MongoDBConnector> DefaultConnector();
void SetDefaultConnector(std::shared_ptr<MongoDBConnector> c);

// Driver settings for a set of credentials: "host", "port", "user", "pass"; TLS when
// "sslEnabled" is exactly "true", with the client certificate and key of "sslKey".
mongo::ConnSettings SettingsFor(const Credentials& creds);

struct AuthUsersData {
  std::string User;
  std::string Db;
};
struct AuthUserRolesData {
  std::string Role;
  std::string Db;
};
struct AuthInfoData {
  std::vector<AuthUsersData> AuthUsers;
  std::vector<AuthUserRolesData> AuthUserRoles;
};
struct ConnStatusData {
  double Ok = 0;
  AuthInfoData AuthInfo;
};
Error Decode(const mongo::Value& reply, ConnStatusData* out);
// The single-line dump of the log line: AuthInfoData{AuthUsers: []AuthUsersData{...}, ...}.
std::string PrettyPrint(const AuthInfoData& a);

struct Role {
  std::string role;
  std::string db;
};
struct RoleList {
  std::vector<Role> roles;
  // Every required role name is among the granted ones; databases are not compared.
  bool SubsetOf(const std::vector<AuthUserRolesData>& granted) const;
};

// The roles the agent needs: clusterMonitor and readAnyDatabase on admin.
const RoleList& RequiredRoles();

// The privilege check, run on one runner.
class privileges {
 public:
  explicit privileges(CommandRunner& runner) : runner_(runner) {}
  Result<AuthInfoData> Get();
  Error Verify(const RoleList& required);
  void Log();

 private:
  CommandRunner& runner_;
};

}  // namespace bp::agent
