#pragma once
// The monitoring user's privilege check, run on the command runner of a new dial, and the driver
// settings of a set of credentials.
#include <memory>
#include <string>
#include <vector>

#include "agent/connection/credentials.h"
#include "core/error.h"
#include "platform/mongo/client.h"
#include "platform/mongo/connector.h"
#include "platform/mongo/value.h"

namespace bp::connection {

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
  explicit privileges(mongo::CommandRunner& runner) : runner_(runner) {}
  Result<AuthInfoData> Get();
  Error Verify(const RoleList& required);
  void Log();

 private:
  mongo::CommandRunner& runner_;
};

}  // namespace bp::connection
