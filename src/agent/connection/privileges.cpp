#include "agent/connection/privileges.h"

#include <algorithm>

#include "core/text/gotext.h"
#include "core/text/outside_text.h"
#include "platform/mongo/field_reader.h"
#include "runtime/log/log.h"

namespace bp::connection {

namespace {

const mongo::Value& PrivilegeCommand() {
  // Built once and reused by every Get. With showPrivileges at 0 the server leaves out the long
  // privilege list; users and roles are all that Decode reads.
  static const mongo::Value cmd =
      mongo::Value::Doc({{"connectionStatus", mongo::Value::Int32(1)}, {"showPrivileges", mongo::Value::Int32(0)}});
  return cmd;
}

using Reader = mongo::FieldReader;
constexpr Reader::Naming kArticle = Reader::Naming::kArticle;

template <class T>
Error ReadList(const mongo::Value& doc, std::string_view key, std::string_view a, std::string_view b,
               std::vector<T>* out, std::string T::*fa, std::string T::*fb) {
  mongo::Value list;
  if (Error e = Reader(doc, kArticle).Array(key, list).error()) return e;
  for (const auto& item : list.items()) {
    if (item.kind() != mongo::Kind::Document) return mongo::WrongKind(item, "a document", key);
    T t;
    if (Error e = Reader(item, kArticle).Str(a, t.*fa).Str(b, t.*fb).error()) return e;
    out->push_back(std::move(t));
  }
  return {};
}

}  // namespace

mongo::ConnSettings SettingsFor(const Credentials& creds) {
  mongo::ConnSettings s;
  s.host = Cred(creds, "host");
  s.port = Cred(creds, "port");
  s.user = Cred(creds, "user");
  s.pass = Cred(creds, "pass");
  s.tls = Cred(creds, "sslEnabled") == "true";
  // "sslKey" is ignored while TLS is off, and "True" or "1" in "sslEnabled" leaves it off.
  if (s.tls) s.tls_key_file = Cred(creds, "sslKey");
  return s;
}

Error Decode(const mongo::Value& reply, ConnStatusData* out) {
  mongo::Value info;
  if (Error e = Reader(reply, kArticle).Double("ok", out->Ok).Sub("authInfo", info).error()) return e;
  if (Error e = ReadList(info, "authenticatedUsers", "user", "db", &out->AuthInfo.AuthUsers, &AuthUsersData::User,
                         &AuthUsersData::Db))
    return e;
  return ReadList(info, "authenticatedUserRoles", "role", "db", &out->AuthInfo.AuthUserRoles,
                  &AuthUserRolesData::Role, &AuthUserRolesData::Db);
}

std::string PrettyPrint(const AuthInfoData& a) {
  std::string s = "AuthInfoData{AuthUsers: []AuthUsersData{";
  for (size_t i = 0; i < a.AuthUsers.size(); ++i) {
    if (i) s += ", ";
    s += "AuthUsersData{User: " + text::Quote(a.AuthUsers[i].User) + ", Db: " + text::Quote(a.AuthUsers[i].Db) + "}";
  }
  s += "}, AuthUserRoles: []AuthUserRolesData{";
  for (size_t i = 0; i < a.AuthUserRoles.size(); ++i) {
    if (i) s += ", ";
    s += "AuthUserRolesData{Role: " + text::Quote(a.AuthUserRoles[i].Role) +
         ", Db: " + text::Quote(a.AuthUserRoles[i].Db) + "}";
  }
  return s + "}}";
}

// An empty required list passes. A user granted only "root" fails against RequiredRoles, because
// names are compared as they stand and no role implies another.
bool RoleList::SubsetOf(const std::vector<AuthUserRolesData>& granted) const {
  return std::all_of(roles.begin(), roles.end(), [&](const Role& r) {
    return std::any_of(granted.begin(), granted.end(), [&](const AuthUserRolesData& g) { return g.Role == r.role; });
  });
}

const RoleList& RequiredRoles() {
  static const RoleList kRoles{{{"clusterMonitor", "admin"}, {"readAnyDatabase", "admin"}}};
  return kRoles;
}

Result<AuthInfoData> privileges::Get() {
  mongo::Value reply;
  if (Error e = runner_.RunCommandDefaultDB(PrivilegeCommand(), &reply)) return e;
  ConnStatusData status;
  if (Error e = Decode(reply, &status)) return e;
  if (status.Ok != 1) return Error::New("status not ok");
  return status.AuthInfo;
}

Error privileges::Verify(const RoleList& required) {
  auto info = Get();
  if (!info.ok()) return info.error();
  if (!required.SubsetOf(info->AuthUserRoles)) return Error::New("did not find the expected privileges");
  return {};
}

void privileges::Log() {
  auto info = Get();
  if (!info.ok()) {
    log::Warnln("connectionStatus failed:", text::ForLog(info.error()));
    return;
  }
  log::Println("privileges:", PrettyPrint(*info));
}

}  // namespace bp::connection
